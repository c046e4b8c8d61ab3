/*
 * Emulates BIOS video and keyboard services on top of the BIOS data area, which holds every piece
 * of video state: mode, columns, rows, page size and start, and each page's cursor. Calls
 * therefore read their values there rather than keeping copies. Setting the mode, the cursor or
 * its shape writes the data area, then programs the display controller through the port the data
 * area names. Scrolling, cell access and teletype poke text cells, two bytes each, straight into
 * video memory. Keyboard reads come from the console queue, and a Ctrl-Break key raises interrupt
 * 1Bh once.
 */
#include "platform/bios.h"

#include "platform/bda.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/ports.h"

namespace {

uint8_t Columns(Machine& m) {
  uint8_t columns = PeekByte(m, kBda, kBdaColumns);
  // A zero column count is read as 80.
  return columns == 0 ? 80 : columns;
}
// The data area stores rows - 1, so the 24 set by SetAdapter gives 25.
uint8_t Rows(Machine& m) { return PeekByte(m, kBda, kBdaRows) + 1; }

// Video memory of a page: B000h in mode 7, else B800h; pages follow one another.
uint16_t PageSegment(Machine& m, uint8_t page) {
  if (PeekByte(m, kBda, kBdaMode) == 7) return 0xB000;
  // The page size in bytes shifted right by 4 gives paragraphs; with 4096-byte pages, page 1 is at
  // B900h.
  return 0xB800 + page * (PeekWord(m, kBda, kBdaPageSize) >> 4);
}

uint16_t CellOffset(Machine& m, uint8_t row, uint8_t column) {
  // Each cell is a character byte plus an attribute byte: row 1, column 0 at 80 columns is offset
  // 160.
  return (row * Columns(m) + column) * 2;
}

void SetCrtc(Machine& m, uint8_t index, uint8_t value) {
  uint16_t port = PeekWord(m, kBda, kBdaCrtcPort);
  PortOut(m, port, index);
  PortOut(m, port + 1, value);
}

// The display controller shows the cursor of the active page.
void ShowCursor(Machine& m) {
  uint8_t page = PeekByte(m, kBda, kBdaPage);
  uint8_t column = PeekByte(m, kBda, kBdaCursors + page * 2);
  uint8_t row = PeekByte(m, kBda, kBdaCursors + page * 2 + 1);
  // The controller counts cells, not bytes, so the page start is halved; row 2, column 5 at 80
  // columns with page start 0 gives 165.
  uint16_t at = row * Columns(m) + column + PeekWord(m, kBda, kBdaPageStart) / 2;
  SetCrtc(m, 0x0E, at >> 8);
  SetCrtc(m, 0x0F, at & 0xFF);
}

void MoveRow(Machine& m, uint16_t seg, uint8_t from, uint8_t to, uint8_t left, uint8_t right) {
  for (uint8_t col = left; col <= right; ++col)
    PokeWord(m, seg, CellOffset(m, to, col), PeekWord(m, seg, CellOffset(m, from, col)));
}

void BlankRow(Machine& m, uint16_t seg, uint8_t row, uint8_t left, uint8_t right,
              uint8_t attribute) {
  for (uint8_t col = left; col <= right; ++col)
    PokeWord(m, seg, CellOffset(m, row, col), 0x20 | attribute << 8);
}

// Limits a rectangle to the screen; false when nothing of it is left.
bool ClipRectangle(Machine& m, uint8_t& top, uint8_t& left, uint8_t& bottom, uint8_t& right) {
  // Only bottom and right are clipped; a top or left beyond them leaves nothing to draw.
  if (bottom >= Rows(m)) bottom = Rows(m) - 1;
  if (right >= Columns(m)) right = Columns(m) - 1;
  return top <= bottom && left <= right;
}

}  // namespace

void SetAdapter(Machine& m, Adapter adapter) {
  m.video.adapter = adapter;
  bool mono = adapter == Adapter::kMda;
  uint16_t equipment = PeekWord(m, kBda, kBdaEquipment) & ~0x30;
  // Equipment bits 4-5 become 11b for monochrome and 10b for 80-column colour.
  PokeWord(m, kBda, kBdaEquipment, equipment | (mono ? 0x30 : 0x20));
  PokeWord(m, kBda, kBdaCrtcPort, mono ? 0x3B4 : 0x3D4);
  // Rows are set before the mode, since BiosSetMode clears columns times rows cells.
  PokeByte(m, kBda, kBdaRows, 24);
  BiosSetMode(m, mono ? 7 : 3);
}

uint16_t VideoSegment(Machine& m) {
  if (PeekByte(m, kBda, kBdaMode) == 7) return 0xB000;
  // Unlike PageSegment, this uses the active page's byte offset.
  return 0xB800 + (PeekWord(m, kBda, kBdaPageStart) >> 4);
}

void BiosSetMode(Machine& m, uint8_t mode) {
  // Bit 7 is dropped, so 83h sets mode 3 and the screen is still cleared.
  mode &= 0x7F;
  PokeByte(m, kBda, kBdaMode, mode);
  uint8_t columns = mode <= 1 ? 40 : 80;
  PokeWord(m, kBda, kBdaColumns, columns);
  PokeWord(m, kBda, kBdaPageSize, mode <= 1 ? 2048 : 4096);
  PokeWord(m, kBda, kBdaPageStart, 0);
  PokeByte(m, kBda, kBdaPage, 0);
  for (int page = 0; page < 8; ++page) PokeWord(m, kBda, kBdaCursors + page * 2, 0);
  uint16_t seg = mode == 7 ? 0xB000 : 0xB800;
  for (uint32_t cell = 0; cell < uint32_t{columns} * Rows(m); ++cell)
    PokeWord(m, seg, cell * 2, 0x0720);
  if (mode == 7)
    BiosSetCursorShape(m, 0x0B, 0x0C);
  else
    BiosSetCursorShape(m, 0x06, 0x07);
  ShowCursor(m);
}

void BiosSetCursorShape(Machine& m, uint8_t start, uint8_t end) {
  PokeWord(m, kBda, kBdaCursorType, start << 8 | end);
  SetCrtc(m, 0x0A, start);
  SetCrtc(m, 0x0B, end);
}

void BiosSetCursor(Machine& m, uint8_t row, uint8_t column, uint8_t page) {
  PokeByte(m, kBda, kBdaCursors + (page & 7) * 2, column);
  PokeByte(m, kBda, kBdaCursors + (page & 7) * 2 + 1, row);
  // The hardware cursor moves only when the page is the active one; page & 7 keeps the index
  // within the eight cursor words.
  if ((page & 7) == PeekByte(m, kBda, kBdaPage)) ShowCursor(m);
}

void BiosGetCursor(Machine& m, uint8_t& row, uint8_t& column, uint8_t page) {
  column = PeekByte(m, kBda, kBdaCursors + (page & 7) * 2);
  row = PeekByte(m, kBda, kBdaCursors + (page & 7) * 2 + 1);
}

CursorState BiosReadCursor(Machine& m, uint8_t page) {
  CursorState s{};
  BiosGetCursor(m, s.row, s.column, page);
  uint16_t type = PeekWord(m, kBda, kBdaCursorType);
  s.start = type >> 8;
  s.end = type & 0xFF;
  return s;
}

void BiosScrollUp(Machine& m, uint8_t lines, uint8_t top, uint8_t left, uint8_t bottom,
                  uint8_t right, uint8_t attribute) {
  if (!ClipRectangle(m, top, left, bottom, right)) return;
  uint16_t seg = VideoSegment(m);
  uint8_t height = bottom - top + 1;
  // Zero lines, or more lines than the window holds, blank the whole window. With top 0, bottom 24
  // and one line, rows 1-24 move up and row 24 is blanked.
  if (lines == 0 || lines > height) lines = height;
  for (uint8_t row = top; row + lines <= bottom; ++row)
    MoveRow(m, seg, row + lines, row, left, right);
  for (uint8_t row = bottom - lines + 1; row <= bottom; ++row)
    BlankRow(m, seg, row, left, right, attribute);
}

void BiosScrollDown(Machine& m, uint8_t lines, uint8_t top, uint8_t left, uint8_t bottom,
                    uint8_t right, uint8_t attribute) {
  if (!ClipRectangle(m, top, left, bottom, right)) return;
  uint16_t seg = VideoSegment(m);
  uint8_t height = bottom - top + 1;
  if (lines == 0 || lines > height) lines = height;
  // row is an int so that row - lines >= top does not wrap when top is 0.
  for (int row = bottom; row - lines >= top; --row) MoveRow(m, seg, row - lines, row, left, right);
  for (uint8_t row = top; row < top + lines; ++row) BlankRow(m, seg, row, left, right, attribute);
}

uint16_t BiosReadCell(Machine& m, uint8_t page) {
  uint8_t row, column;
  BiosGetCursor(m, row, column, page);
  return PeekWord(m, PageSegment(m, page), CellOffset(m, row, column));
}

void BiosWriteCell(Machine& m, uint8_t c, uint8_t attribute, uint16_t count, uint8_t page) {
  uint8_t row, column;
  BiosGetCursor(m, row, column, page);
  uint16_t seg = PageSegment(m, page);
  uint32_t at = row * Columns(m) + column;
  uint32_t end = uint32_t{Columns(m)} * Rows(m);
  // Writes count cells from the cursor, running on across rows and stopping at the end of the
  // screen; the cursor does not move.
  for (uint16_t i = 0; i < count && at < end; ++i, ++at)
    PokeWord(m, seg, at * 2, c | attribute << 8);
}

void BiosTeletype(Machine& m, uint8_t c) {
  uint8_t columns = Columns(m);
  uint8_t rows = Rows(m);
  uint8_t page = PeekByte(m, kBda, kBdaPage);
  uint8_t row, col;
  BiosGetCursor(m, row, col, page);
  uint16_t seg = VideoSegment(m);
  switch (c) {
    // A bell leaves the cursor in place and reports no screen change.
    case 0x07:
      ConsoleBell(m);
      return;
    case 0x08:
      if (col > 0) --col;
      break;
    case 0x0D:
      col = 0;
      break;
    case 0x0A:
      ++row;
      break;
    default:
      // Only the character byte is written; the cell keeps its attribute.
      PokeByte(m, seg, CellOffset(m, row, col), c);
      if (++col >= columns) {
        col = 0;
        ++row;
      }
  }
  if (row >= rows) {
    // The new bottom row takes the attribute of the cell under the cursor.
    uint8_t attribute = PeekByte(m, seg, CellOffset(m, rows - 1, col) + 1);
    BiosScrollUp(m, 1, 0, 0, rows - 1, columns - 1, attribute);
    row = rows - 1;
  }
  BiosSetCursor(m, row, col, page);
  ConsoleScreenChanged(m);
}

VideoMode BiosGetMode(Machine& m) {
  return {PeekByte(m, kBda, kBdaMode), Columns(m), PeekByte(m, kBda, kBdaPage)};
}

EgaInformation BiosEgaInformation(Machine& m, uint16_t bx, uint16_t cx) {
  Adapter a = m.video.adapter;
  // Anything but BL = 10h on an EGA or VGA returns BX and CX as they came.
  if ((bx & 0xFF) != 0x10 || (a != Adapter::kEga && a != Adapter::kVga))
    return {static_cast<uint8_t>(bx >> 8), static_cast<uint8_t>(bx & 0xFF), cx};
  bool mono = PeekByte(m, kBda, kBdaMode) == 7;
  return {static_cast<uint8_t>(mono ? 1 : 0), 3, 0x0009};  // 256 KB, switches of a colour display
}

uint8_t BiosVideoAddressing(Machine& m, uint8_t al) {
  Adapter a = m.video.adapter;
  // AL = 12h on MCGA or VGA; other adapters get AL back unchanged.
  return a == Adapter::kMcga || a == Adapter::kVga ? 0x12 : al;
}

DisplayCombination BiosDisplayCombination(Machine& m, uint8_t al) {
  bool mono = PeekByte(m, kBda, kBdaMode) == 7;
  switch (m.video.adapter) {
    case Adapter::kVga:
      // AL = 1Ah; BL holds the active display code, which depends on mode 7.
      return {0x1A, static_cast<uint8_t>(mono ? 0x07 : 0x08), 0};
    case Adapter::kMcga:
      return {0x1A, static_cast<uint8_t>(mono ? 0x0B : 0x0C), 0};
    default:
      return {al, 0, 0};
  }
}

uint8_t BiosVideoStateSize(Machine& m, uint8_t al, uint16_t) {
  return m.video.adapter == Adapter::kVga ? 0x1C : al;
}

namespace {

// A Ctrl-Break key raises interrupt 1Bh once, when it reaches the front of the buffer.
void RaiseBreakAtFront(Machine& m) {
  Console& c = m.console;
  // break_raised stops a key that is peeked repeatedly from raising the interrupt more than once.
  if (!c.keys.empty() && c.keys.front() == kKeyCtrlBreak && !c.break_raised) {
    c.break_raised = true;
    RaiseInterrupt(m, 0x1B);
  }
}

}  // namespace

uint16_t BiosReadKey(Machine& m) {
  if (BiosKeyWaiting(m)) RaiseBreakAtFront(m);
  uint16_t key = ConsoleReadKey(m);
  // Covers a Ctrl-Break that arrived during the wait, which was never seen at the front. Clearing
  // the flag afterwards lets the next Ctrl-Break raise again.
  if (key == kKeyCtrlBreak && !m.console.break_raised) RaiseInterrupt(m, 0x1B);
  m.console.break_raised = false;
  return key;
}

bool BiosKeyWaiting(Machine& m) {
  bool waiting = ConsoleKeyWaiting(m);
  if (waiting) RaiseBreakAtFront(m);
  return waiting;
}

void BiosPollBreak(Machine& m) {
  // Peeks only when input is a terminal, so a pending Ctrl-Break is raised.
  if (m.console.in_is_tty) BiosKeyWaiting(m);
}

void BiosFlushKeyboard(Machine& m) {
  m.console.keys.clear();
  // Clearing the flag keeps a flushed Ctrl-Break from suppressing the next one.
  m.console.break_raised = false;
}

uint16_t BiosMemorySize(Machine& m) { return PeekWord(m, kBda, kBdaMemorySize); }
