/*
 * Implements the screen layer: a Screen holds the video mode, adapter, page, video segment,
 * window, attribute and input state, which ScreenInit fills in and hooks Ctrl-Break with before
 * any other routine relies on them. Text output writes straight into video memory in text modes
 * with direct video, else through the BIOS; on snowing adapters every cell access waits for a
 * retrace. GetKey hands out an extended key's scan code on the next call through pending_scan, and
 * the hooked break routine only sets break_flag, which CheckBreak acts on after output and key
 * reads. Rectangle buffers are charged to the program heap, or to the heap_free count when there
 * is no program.
 */
#include "common/screen/screen.h"

#include <algorithm>
#include <cstring>

#include "common/runtime/heap.h"
#include "platform/bda.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/ports.h"

namespace {

// Indexed by a 4-bit colour in MapAttribute; the background takes only an entry's low three bits.
constexpr uint8_t kColourMap[16] = {0, 1, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 15, 15};

// Only with retrace waiting on and a segment from B800 to B8FF.
bool SnowGuard(Screen& s) { return s.retrace_wait && (s.segment & 0xFF00) == 0xB800; }

// One access to a cell of a snowing adapter: during the vertical retrace at once, else
// at the start of the next horizontal retrace.
void WaitCellRetrace(Screen& s) {
  // Bit 3 of status port 0x3DA is set during vertical retrace, and bit 0 while the display is off
  // during any retrace.
  if (PortIn(s.m, 0x3DA) & 0x08) return;
  // The retrace in progress is waited out, then the start of the next one, so the access gets a
  // whole retrace interval.
  while (PortIn(s.m, 0x3DA) & 0x01) {
  }
  while (!(PortIn(s.m, 0x3DA) & 0x01)) {
  }
}

// Rectangle copies wait for each horizontal retrace to begin.
void WaitRectRetrace(Screen& s) {
  while (PortIn(s.m, 0x3DA) & 0x01) {
  }
  while (!(PortIn(s.m, 0x3DA) & 0x01)) {
  }
}

uint16_t CellOffset(Screen& s, int row, int column) {
  // With 80 columns, row 2, column 5 is at (165) * 2 = 330.
  return static_cast<uint16_t>((row * s.columns + column) * 2);
}

void PutCell(Screen& s, int row, int column, uint8_t c, uint8_t attribute) {
  if (SnowGuard(s)) WaitCellRetrace(s);
  // Character in the low byte, attribute in the high.
  PokeWord(s.m, s.segment, CellOffset(s, row, column), c | attribute << 8);
}

// The cells of a run from (row, column) on, one after the other as PutCell writes them.
void PutCells(Screen& s, int row, int column, std::string_view run, uint8_t attribute) {
  uint16_t offset = CellOffset(s, row, column);
  // Under the snow guard each cell waits on its own; otherwise the whole run is a single PokeCells
  // call.
  if (SnowGuard(s)) {
    for (unsigned char c : run) {
      WaitCellRetrace(s);
      PokeWord(s.m, s.segment, offset, c | attribute << 8);
      offset = static_cast<uint16_t>(offset + 2);
    }
    return;
  }
  PokeCells(s.m, s.segment, offset, run, attribute);
}

void GetPlace(Screen& s, int& row, int& column) {
  if (s.direct_video) {
    // The BDA keeps two bytes per page, column first, then row.
    column = PeekByte(s.m, kBda, kBdaCursors + s.page * 2);
    row = PeekByte(s.m, kBda, kBdaCursors + 1 + s.page * 2);
  } else {
    uint8_t r, c;
    BiosGetCursor(s.m, r, c, s.page);
    row = r;
    column = c;
  }
}

// With direct video the layer keeps the BIOS's place and sets the display controller.
void SetPlace(Screen& s, int row, int column) {
  if (!s.direct_video) {
    BiosSetCursor(s.m, static_cast<uint8_t>(row), static_cast<uint8_t>(column), s.page);
    return;
  }
  PokeByte(s.m, kBda, kBdaCursors + s.page * 2, static_cast<uint8_t>(column));
  PokeByte(s.m, kBda, kBdaCursors + 1 + s.page * 2, static_cast<uint8_t>(row));
  // The controller port comes from the BDA, and the place adds the page start in cells: with a
  // page start of 0x1000, row 1, column 0 and 80 columns give 80 + 2048 = 2128.
  uint16_t port = PeekWord(s.m, kBda, kBdaCrtcPort);
  uint16_t at =
      static_cast<uint16_t>(row * s.columns + column + PeekWord(s.m, kBda, kBdaPageStart) / 2);
  // Registers 0x0E and 0x0F take the high and low bytes of the cursor location.
  PortOut(s.m, port, 0x0E);
  PortOut(s.m, port + 1, at >> 8);
  PortOut(s.m, port, 0x0F);
  PortOut(s.m, port + 1, at & 0xFF);
}

void Output(Screen& s, std::string_view text) {
  // Graphics modes always go through the BIOS, even with direct video.
  if (s.direct_video && s.text_mode) {
    int row, column;
    GetPlace(s, row, column);
    WindowOutput(s.m, s.window, s.attribute, text, row, column,
                 [&](int r, int c, std::string_view run) { PutCells(s, r, c, run, s.attribute); });
    SetPlace(s, row, column);
  } else {
    BiosWindowWrite(s.m, s.window, s.attribute, text, s.page);
  }
  if (ConsoleIsStream(s.m)) ConsoleWriteHost(s.m, text);
  ConsoleScreenChanged(s.m);
}

// Compares memory at segment:offset with the text up to its terminating NUL.
bool HasText(Machine& m, uint16_t segment, uint16_t offset, const char* text) {
  for (size_t i = 0; text[i] != '\0'; ++i)
    if (PeekByte(m, segment, static_cast<uint16_t>(offset + i)) != static_cast<uint8_t>(text[i]))
      return false;
  return true;
}

uint16_t Ticks(Machine& m) { return PeekWord(m, kBda, kBdaTicks); }

// The delay loop's count: how many of its 55-unit steps one timer tick holds. The count is
// measured from a tick's edge, so the program first waits for the timer to tick (a run
// therefore never begins and reads the clock within the tick that the run before it read).
// This machine's spin step is a fixed time, so the count then follows from the timer's rate
// instead of counting through another whole tick.
void CalibrateDelay(Screen& s) {
  // Microseconds per timer tick, from 65536 timer counts a tick.
  constexpr uint64_t kTickUs = 65536ull * 1'000'000 / kTimerClock;
  constexpr uint64_t kStep = 55;
  uint16_t start = Ticks(s.m);
  while (Ticks(s.m) == start) MachineSpin(s.m, kStep);
  s.delay_count = static_cast<uint16_t>(kTickUs / kStep);
}

}  // namespace

// Only a Screen that ScreenInit hooked gives back vector 0x1B and removes its host routine.
Screen::~Screen() {
  if (hooked) {
    DosSetVector(m, 0x1B, saved_break_vector);
    RemoveHostRoutine(m, break_routine);
  }
}

void DetectMode(Screen& s) {
  VideoMode v = BiosGetMode(s.m);
  // Bit 7 of the mode is dropped.
  s.mode = v.mode & 0x7F;
  s.columns = v.columns;
  s.page = v.page;
  // Mode 7 uses B000; other modes use B800 plus the page start in paragraphs, so a page start of
  // 0x1000 gives B900.
  s.segment = s.mode == 7 ? 0xB000 : 0xB800 + (PeekWord(s.m, kBda, kBdaPageStart) >> 4);
  s.text_mode = s.mode <= 3 || s.mode == 7;
  s.last_row = 24;
  s.line_mode = false;
  s.adapter = Adapter::kVga;
  // A reply other than 0x1C rules out VGA; an addressing reply of 0x12 then means MCGA, which
  // returns at once, else EGA is tried.
  if (BiosVideoStateSize(s.m, 0x00, 0xFFFF) != 0x1C) {
    s.adapter = Adapter::kMcga;
    if (BiosVideoAddressing(s.m, 0x00) == 0x12) return;
    s.adapter = Adapter::kEga;
  }
  EgaInformation e = BiosEgaInformation(s.m, 0x0010, 0xFFFF);
  bool mono = s.mode == 7;
  // No EGA information (CX unchanged) or a monitor type that does not fit the mode drops a
  // supposed EGA to MDA or CGA; VGA stays, with 25 rows.
  if (e.cx == 0xFFFF || e.bh > 1 || (e.bh == 1 && !mono) || (e.bh == 0 && mono)) {
    if (s.adapter == Adapter::kEga) s.adapter = mono ? Adapter::kMda : Adapter::kCga;
    return;
  }
  s.last_row = PeekByte(s.m, kBda, kBdaRows);
  // Only a last row of 42 or 49 counts as line mode.
  if (s.last_row != 24) s.line_mode = s.last_row == 42 || s.last_row == 49;
}

void ScreenInit(Screen& s) {
  s.check_break = true;
  s.check_eof = false;
  s.direct_video = true;
  // Either ROM signature string at its fixed address marks an adapter that needs no retrace waits.
  s.retrace_free = HasText(s.m, 0xFFFE, 0x000A, "COMPAQ") || HasText(s.m, 0xFB00, 0, "Zenith");
  s.pending_scan = -1;
  s.break_flag = false;
  s.columns = 80;
  DetectMode(s);
  // Retrace waits are needed only on CGA without such a signature.
  s.retrace_wait = s.adapter == Adapter::kCga && !s.retrace_free;
  s.window = {0, 0, static_cast<uint8_t>(s.columns - 1), static_cast<uint8_t>(s.last_row)};
  s.attribute = (BiosReadCell(s.m, s.page) >> 8) & 0x7F;
  // The vector is saved and hooked once, so a later ScreenInit keeps the original; the routine
  // holds a pointer to this Screen, which the destructor unhooks.
  if (!s.hooked) {
    s.saved_break_vector = DosGetVector(s.m, 0x1B);
    Screen* self = &s;
    s.break_routine = InstallHostRoutine(s.m, [self] {
      // Sets the flag only; CheckBreak does the rest later.
      if (self->check_break) self->break_flag = true;
    });
    DosSetVector(s.m, 0x1B, s.break_routine);
    s.hooked = true;
  }
  CalibrateDelay(s);
  // The BDA cursor type is rewritten in two cases: 0x0607 in mode 7 becomes 0x0B0C, and 0x0067
  // becomes 0x0607.
  uint16_t type = PeekWord(s.m, kBda, kBdaCursorType);
  if (type == 0x0607 && s.mode == 7)
    PokeWord(s.m, kBda, kBdaCursorType, 0x0B0C);
  else if (type == 0x0067)
    PokeWord(s.m, kBda, kBdaCursorType, 0x0607);
}

void SetCursorShape(Screen& s, uint8_t start, uint8_t end) { BiosSetCursorShape(s.m, start, end); }

// A start line of 32 sets the bit that turns the cursor off.
void HideCursor(Screen& s) { SetCursorShape(s, 32, 0); }

void NormalCursor(Screen& s) {
  // The mode is detected again first, so line_mode and mode are current.
  DetectMode(s);
  if (s.line_mode)
    SetCursorShape(s, 5, 7);
  else if (s.mode == 7)
    SetCursorShape(s, 12, 13);
  else
    SetCursorShape(s, 6, 7);
}

CursorPlace SaveCursor(Screen& s) {
  CursorState c = BiosReadCursor(s.m, s.page);
  // Screen places, 1-based and not relative to the window, so RestoreCursor sets them with
  // PlaceCursor.
  return {static_cast<uint8_t>(c.column + 1), static_cast<uint8_t>(c.row + 1), c.start, c.end};
}

void RestoreCursor(Screen& s, const CursorPlace& place) {
  SetCursorShape(s, place.start, place.end);
  PlaceCursor(s, place.column, place.row);
}

void MoveCursor(Screen& s, int x, int y) {
  int row, column;
  if (WindowPlace(s.window, x, y, row, column)) SetPlace(s, row, column);
}

// Screen coordinates with no window check.
void PlaceCursor(Screen& s, int x, int y) { SetPlace(s, y - 1, x - 1); }

int CursorX(Screen& s) {
  int row, column;
  GetPlace(s, row, column);
  return column - s.window.left + 1;
}

int CursorY(Screen& s) {
  int row, column;
  GetPlace(s, row, column);
  return row - s.window.top + 1;
}

void SetWindow(Screen& s, int left, int top, int right, int bottom) {
  if (auto w = MakeWindow(s.m, left, top, right, bottom)) {
    s.window = *w;
    SetPlace(s, s.window.top, s.window.left);
  }
}

void SetForeground(Screen& s, uint8_t colour) { s.attribute = WithForeground(s.attribute, colour); }

void SetBackground(Screen& s, uint8_t colour) { s.attribute = WithBackground(s.attribute, colour); }

void ClearWindow(Screen& s) {
  BiosScrollUp(s.m, 0, s.window.top, s.window.left, s.window.bottom, s.window.right, s.attribute);
  SetPlace(s, s.window.top, s.window.left);
  ConsoleScreenChanged(s.m);
}

void DeleteLine(Screen& s) {
  int row, column;
  GetPlace(s, row, column);
  // Rows from the cursor's row to the window bottom move up one, and the bottom row is blanked in
  // the attribute; the cursor stays.
  BiosScrollUp(s.m, 1, static_cast<uint8_t>(row), s.window.left, s.window.bottom, s.window.right,
               s.attribute);
  ConsoleScreenChanged(s.m);
}

void Pause(Screen& s, uint16_t ms) {
  // Each millisecond spins delay_count steps.
  for (uint16_t i = 0; i < ms; ++i) MachineSpin(s.m, s.delay_count);
}

void ToneOn(Screen& s, uint16_t hz) {
  // Frequencies below 19 Hz change nothing.
  if (hz < 19) return;
  uint8_t speaker = PortIn(s.m, kSpeakerPort);
  // The speaker bits and channel 2's mode are set only when the speaker was off; later calls just
  // change the divisor.
  if ((speaker & kSpeakerBits) == 0) {
    PortOut(s.m, kSpeakerPort, speaker | kSpeakerBits);
    TimerChannel2Mode(s.m);
  }
  TimerChannel2Divisor(s.m, static_cast<uint16_t>(kTimerClock / hz));
}

void ToneOff(Screen& s) { PortOut(s.m, kSpeakerPort, PortIn(s.m, kSpeakerPort) & ~kSpeakerBits); }

// A held scan code counts as a waiting key.
bool KeyWaiting(Screen& s) { return s.pending_scan >= 0 || BiosKeyWaiting(s.m); }

uint8_t GetKey(Screen& s) {
  if (s.pending_scan >= 0) {
    uint8_t scan = static_cast<uint8_t>(s.pending_scan);
    s.pending_scan = -1;
    return scan;
  }
  while (!BiosKeyWaiting(s.m)) DosIdle(s.m);
  uint16_t key = BiosReadKey(s.m);
  uint8_t c = key & 0xFF;
  // A key word of zero comes back as 3; a zero character marks an extended key, whose scan code
  // the next call returns.
  if (key == 0)
    c = 3;
  else if (c == 0)
    s.pending_scan = key >> 8;
  // Every read checks for a break, which may end the program.
  CheckBreak(s);
  return c;
}

void WriteCells(Screen& s, std::string_view text, int row, int column, uint8_t attribute) {
  // Absolute 1-based screen place; text wraps at the screen's width, not the window's, stops past
  // last_row and leaves the cursor where it was.
  int r = row - 1, c = column - 1;
  for (unsigned char ch : text) {
    if (r > s.last_row) break;
    PutCell(s, r, c, ch, attribute);
    if (++c >= s.columns) {
      c = 0;
      ++r;
    }
  }
  ConsoleScreenChanged(s.m);
}

namespace {

// A rectangle wholly on the screen, and the bytes its cells take.
bool RectOnScreen(const Screen& s, int left, int top, int right, int bottom, size_t& size) {
  if (left < 1 || top < 1 || right < left || bottom < top || right > s.columns ||
      bottom > s.last_row + 1)
    return false;
  // A rectangle 10 wide and 3 high takes 60 bytes.
  size = static_cast<size_t>(right - left + 1) * (bottom - top + 1) * 2;
  return true;
}

}  // namespace

std::optional<uint32_t> TakeHeap(Screen& s, size_t bytes) {
  // With no program, the address is always 0 and only the heap_free count is charged.
  if (s.m.process.psp != 0) return HeapAllocate(s.m, static_cast<uint32_t>(bytes));
  if (s.heap_free < bytes) return std::nullopt;
  s.heap_free -= bytes;
  return 0;
}

void GiveHeap(Screen& s, uint32_t at, size_t bytes) {
  if (s.m.process.psp != 0)
    HeapFree(s.m, at, static_cast<uint32_t>(bytes));
  else
    s.heap_free += bytes;
}

bool SaveRect(Screen& s, int left, int top, int right, int bottom, bool allocate,
              RectBuffer& buffer) {
  size_t size;
  if (!RectOnScreen(s, left, top, right, bottom, size)) return false;
  if (allocate) {
    auto block = TakeHeap(s, size);
    if (!block) return false;
    // A fresh buffer has exactly the rectangle's size; a buffer that is not allocated here must
    // already be large enough.
    buffer.cells.assign(size, 0);
    buffer.heap_block = *block;
  }
  if (buffer.size() < size) return false;
  size_t at = 0;
  for (int row = top - 1; row < bottom; ++row) {
    for (int col = left - 1; col < right; ++col) {
      if (SnowGuard(s)) WaitRectRetrace(s);
      uint16_t cell = PeekWord(s.m, s.segment, CellOffset(s, row, col));
      // Two bytes a cell, character then attribute, row by row.
      buffer.cells[at++] = cell & 0xFF;
      buffer.cells[at++] = cell >> 8;
    }
  }
  return true;
}

void RestoreRect(Screen& s, int left, int top, int right, int bottom, bool release,
                 RectBuffer& buffer) {
  size_t size;
  // A rectangle off the screen or a buffer that is too small leaves the screen as it was.
  if (!RectOnScreen(s, left, top, right, bottom, size) || buffer.size() < size) return;
  size_t at = 0;
  for (int row = top - 1; row < bottom; ++row) {
    for (int col = left - 1; col < right; ++col) {
      if (SnowGuard(s)) WaitRectRetrace(s);
      PokeWord(s.m, s.segment, CellOffset(s, row, col),
               buffer.cells[at] | buffer.cells[at + 1] << 8);
      at += 2;
    }
  }
  if (release) {
    // Gives back buffer.size() bytes, then empties the buffer.
    GiveHeap(s, buffer.heap_block, buffer.size());
    buffer = RectBuffer();
  }
  ConsoleScreenChanged(s.m);
}

void SetFrameChars(Screen& s, std::string_view six) {
  // Copies up to six bytes in the order of DrawFrame's enum: top left, bottom left, top right,
  // bottom right, horizontal, vertical.
  for (size_t i = 0; i < s.frame.size() && i < six.size(); ++i)
    s.frame[i] = static_cast<uint8_t>(six[i]);
}

void DrawFrame(Screen& s, int left, int top, int right, int bottom, uint8_t frame_attribute,
               uint8_t header_attribute, std::string_view header) {
  enum { kTopLeft, kBottomLeft, kTopRight, kBottomRight, kHorizontal, kVertical };
  int width = right - left + 1;
  // Frames narrower than 2 or with bottom above top draw nothing.
  if (width < 2 || bottom < top) return;
  auto line = [&](uint8_t first, uint8_t last) {
    std::string text(1, static_cast<char>(first));
    text.append(width - 2, static_cast<char>(s.frame[kHorizontal]));
    text += static_cast<char>(last);
    return text;
  };
  WriteCells(s, line(s.frame[kTopLeft], s.frame[kTopRight]), top, left, frame_attribute);
  std::string side(1, static_cast<char>(s.frame[kVertical]));
  for (int row = top + 1; row < bottom; ++row) {
    WriteCells(s, side, row, left, frame_attribute);
    WriteCells(s, side, row, right, frame_attribute);
  }
  // The bottom line comes last, so a frame one row high shows the bottom corners.
  WriteCells(s, line(s.frame[kBottomLeft], s.frame[kBottomRight]), bottom, left, frame_attribute);
  if (!header.empty()) {
    // The header is cut to width - 2 and centred: width 20 and a 6-byte header start at left + 7.
    std::string_view cut = header.substr(0, width - 2);
    WriteCells(s, cut, top, left + (width - static_cast<int>(cut.size())) / 2, header_attribute);
  }
}

uint8_t MapAttribute(Screen& s, uint8_t a) {
  // Attributes are mapped only with map_colours on and in modes 0, 2 and 7.
  if (!s.map_colours) return a;
  if (s.mode != 0 && s.mode != 2 && s.mode != 7) return a;
  // The blink bit is no background colour: it stays as it is, in every mapped mode.
  uint8_t f = kColourMap[a & 0x0F];
  uint8_t g = kColourMap[a >> 4 & 7] & 7;
  // In mode 7, unless both colours are 0, a black foreground or a background of 7 becomes 0 on 7;
  // anything else keeps its foreground on background 0.
  if (s.mode == 7 && (f != 0 || g != 0)) {
    if (f == 0 || g == 7) {
      f = 0;
      g = 7;
    } else {
      g = 0;
    }
  }
  return static_cast<uint8_t>(g << 4 | f | (a & 0x80));
}

void ScreenWrite(Screen& s, std::string_view text) {
  Output(s, text);
  CheckBreak(s);
}

void ScreenWriteLine(Screen& s, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  ScreenWrite(s, line);
}

std::string ScreenReadLine(Screen& s) {
  std::string line;
  // Backspace, space, backspace erases the echoed character.
  auto erase_one = [&] {
    line.pop_back();
    Output(s, "\b \b");
  };
  auto take = [&](char c) {
    // Characters past input_limit are dropped unechoed.
    if (line.size() >= s.input_limit) return;
    line += c;
    Output(s, std::string_view(&c, 1));
  };
  while (true) {
    uint8_t c = GetKey(s);
    if (c == 0) {
      GetKey(s);  // the scan code of an extended key: the editor has no use for it
      continue;
    }
    if (c == '\r') {
      Output(s, "\r\n");
      // Only a line ended by Enter becomes the previous line for 0x04 and 0x06.
      s.previous_line = line;
      return line;
    }
    // 0x08 and 0x13 erase one character, 0x1B, 0x01 and 0x7F erase the whole line, 0x04 copies one
    // character of the previous line, and 0x06 copies the rest of it.
    if (c == 0x08 || c == 0x13) {
      if (!line.empty()) erase_one();
    } else if (c == 0x1B || c == 0x01 || c == 0x7F) {
      while (!line.empty()) erase_one();
    } else if (c == 0x04) {
      if (line.size() < s.previous_line.size()) take(s.previous_line[line.size()]);
    } else if (c == 0x06) {
      while (line.size() < s.previous_line.size() && line.size() < s.input_limit)
        take(s.previous_line[line.size()]);
    } else if (c == 0x1A && s.check_eof) {
      Output(s, "\r\n");
      return line;
    } else if (c >= 0x20) {
      take(static_cast<char>(c));
    }
  }
}

void CheckBreak(Screen& s) {
  // The BIOS is polled for Ctrl-Break before the flag is read.
  BiosPollBreak(s.m);
  if (!s.check_break || !s.break_flag) return;
  s.break_flag = false;
  // The flag is cleared, typed-ahead keys and any held scan code are dropped, and "^C" is echoed
  // before DosCtrlC.
  BiosFlushKeyboard(s.m);
  s.pending_scan = -1;
  Output(s, "^C\r\n");
  DosCtrlC(s.m);
}
