#include "platform/console.h"

#include <iconv.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/bda.h"
#include "platform/bios.h"

namespace {

// Code page tables built once through iconv: byte -> UTF-8 text.
struct GlyphTable {
  std::array<std::string, 256> glyphs;
  explicit GlyphTable(const char* codepage) {
    iconv_t cd = iconv_open("UTF-8", codepage);
    for (int b = 0; b < 256; ++b) {
      if (b < 0x80 || cd == reinterpret_cast<iconv_t>(-1)) {
        glyphs[b] = std::string(1, static_cast<char>(b));
        continue;
      }
      char in = static_cast<char>(b);
      char out[8];
      char* inp = &in;
      char* outp = out;
      size_t inleft = 1, outleft = sizeof out;
      if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) {
        glyphs[b] = "?";
      } else {
        glyphs[b] = std::string(out, outp - out);
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

const GlyphTable& Table(int codepage) {
  static const GlyphTable cp437("IBM437");
  static const GlyphTable cp866("IBM866");
  return codepage == 866 ? cp866 : cp437;
}

struct termios saved_termios;
bool termios_saved = false;

void RestoreTerminal() {
  if (termios_saved) tcsetattr(0, TCSAFLUSH, &saved_termios);
}

bool raw_keeps_signals = false;

// Keys one by one without echo. A screen program is in this mode from its start so that
// typing does not disturb the screen; Ctrl-C stays a signal until the program reads keys.
void EnterRawMode(Machine& m, bool keep_signals = false) {
  if (!m.console.in_is_tty) return;
  if (m.console.raw_mode && (keep_signals || !raw_keeps_signals)) return;
  if (!termios_saved) {
    if (tcgetattr(m.console.in_fd, &saved_termios) != 0) return;
    termios_saved = true;
    std::atexit(RestoreTerminal);
  }
  struct termios raw = saved_termios;
  raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  if (keep_signals) raw.c_lflag |= ISIG;
  raw_keeps_signals = keep_signals;
  raw.c_iflag &= ~(IXON | ICRNL | INLCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(m.console.in_fd, TCSANOW, &raw);
  m.console.raw_mode = true;
}

// Reads what the host has for us; waits up to timeout_ms (-1: until something or the end).
void Fill(Machine& m, int timeout_ms) {
  Console& c = m.console;
  if (c.in_eof || c.in_fd < 0) {
    c.in_eof = true;
    return;
  }
  EnterRawMode(m);
  struct pollfd p {
    c.in_fd, POLLIN, 0
  };
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(c.in_fd, buf, sizeof buf);
  if (n <= 0) {
    c.in_eof = true;
    return;
  }
  c.pending.append(buf, n);
}

constexpr uint8_t kScanOfAscii[128] = {
    // 00-1F: control keys (Ctrl+letter carries the letter's scan code)
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x0E, 0x0F, 0x24, 0x25, 0x26, 0x1C, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x01, 0x2B, 0x1B, 0x07, 0x0C,
    // 20-3F
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    // 40-5F
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    // 60-7F
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29, 0x0E};

struct Sequence {
  const char* text;  // after ESC
  uint16_t key;
};
constexpr Sequence kSequences[] = {
    {"[A", kKeyUp},   {"[B", kKeyDown},  {"[C", kKeyRight}, {"[D", kKeyLeft},  {"OA", kKeyUp},
    {"OB", kKeyDown}, {"OC", kKeyRight}, {"OD", kKeyLeft},  {"[H", kKeyHome},  {"[F", kKeyEnd},
    {"OH", kKeyHome}, {"OF", kKeyEnd},   {"[1~", kKeyHome}, {"[4~", kKeyEnd},  {"[7~", kKeyHome},
    {"[8~", kKeyEnd}, {"[2~", kKeyIns},  {"[3~", kKeyDel},  {"[5~", kKeyPgUp}, {"[6~", kKeyPgDn},
    {"OP", 0x3B00},   {"OQ", 0x3C00},    {"OR", 0x3D00},    {"OS", 0x3E00},    {"[11~", 0x3B00},
    {"[12~", 0x3C00}, {"[13~", 0x3D00},  {"[14~", 0x3E00},  {"[15~", 0x3F00},  {"[17~", 0x4000},
    {"[18~", 0x4100}, {"[19~", 0x4200},  {"[20~", 0x4300},  {"[21~", 0x4400},  {"[[A", 0x3B00},
    {"[[B", 0x3C00},  {"[[C", 0x3D00},   {"[[D", 0x3E00},   {"[[E", 0x3F00},
};

// Decodes one key from the front of the pending bytes; false when more bytes are needed.
bool DecodeOne(Console& c, bool more_may_come) {
  if (c.pending.empty()) return false;
  unsigned char b = c.pending[0];
  if (b == 0x1B) {
    std::string_view rest = std::string_view(c.pending).substr(1);
    bool prefix_of_some = false;
    for (const auto& s : kSequences) {
      std::string_view t = s.text;
      if (rest.substr(0, t.size()) == t) {
        c.keys.push_back(s.key);
        c.pending.erase(0, 1 + t.size());
        return true;
      }
      if (t.substr(0, rest.size()) == rest) prefix_of_some = true;
    }
    if (prefix_of_some && more_may_come) return false;
    if (!rest.empty() && rest[0] == '[') {
      // Another control sequence: with Shift, Ctrl or Alt ("ESC [ 1 ; 5 A") it is the key
      // without them; one that names no key of the PC keyboard is dropped whole.
      size_t end = 1;
      while (end < rest.size() && rest[end] >= 0x30 && rest[end] <= 0x3F) ++end;
      if (end == rest.size()) {
        if (more_may_come) return false;
      } else if (rest[end] >= 0x40 && rest[end] <= 0x7E) {
        std::string_view params = rest.substr(1, end - 1);
        std::string base = "[";
        std::string_view first = params.substr(0, params.find(';'));
        if (rest[end] == '~' || first != "1") base += first;
        base += rest[end];
        for (const auto& q : kSequences)
          if (base == q.text) c.keys.push_back(q.key);
        c.pending.erase(0, 2 + end);
        return true;
      }
    }
    c.keys.push_back(kKeyEsc);
    c.pending.erase(0, 1);
    return true;
  }
  c.pending.erase(0, 1);
  if (b == '\n' || b == '\r') {
    c.keys.push_back(kKeyEnter);
  } else if (b == 0x7F || b == 0x08) {
    c.keys.push_back(kKeyBackspace);
  } else if (b == 0x03) {
    c.keys.push_back(kKeyCtrlBreak);  // Ctrl-C on the terminal is Ctrl-Break
  } else if (b < 0x80) {
    c.keys.push_back(kScanOfAscii[b] << 8 | b);
  } else {
    c.keys.push_back(b);  // a byte of the code page, typed through Alt and the keypad
  }
  return true;
}

// Decodes what is pending; on a terminal an Esc waits a moment for the rest of a sequence.
void Decode(Machine& m) {
  Console& c = m.console;
  while (!c.pending.empty()) {
    bool more = !c.in_eof && c.in_fd >= 0;
    if (DecodeOne(c, more)) continue;
    if (!more) break;
    size_t before = c.pending.size();
    Fill(m, c.in_is_tty ? 50 : -1);
    if (c.pending.size() == before) {
      // Nothing followed the Esc in time: it is Esc alone.
      DecodeOne(c, false);
    }
  }
}

[[noreturn]] void KeysRanOut(Machine& m) {
  ConsoleFlush(m);
  fprintf(stderr, "\nno more keys: standard input ended while the program waited for a key\n");
  throw ProgramExit{static_cast<uint8_t>(kKeysRanOutStatus)};
}

// The video font shows the control bytes as pictures, in both code pages.
constexpr const char* kControlGlyphs[32] = {" ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙",
                                            "♂", "♀", "♪", "♫", "☼", "►", "◄", "↕", "‼", "¶", "§",
                                            "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};

std::string_view ScreenGlyph(int codepage, uint8_t byte) {
  if (byte < 0x20) return kControlGlyphs[byte];
  if (byte == 0x7F) return "⌂";
  return Table(codepage).glyphs[byte];
}

int64_t NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

struct ScreenGeometry {
  int rows, columns;
  uint16_t segment;
};

ScreenGeometry Geometry(Machine& m) {
  int rows = PeekByte(m, kBda, kBdaRows) + 1;
  int columns = PeekByte(m, kBda, kBdaColumns);
  if (columns == 0 || columns > 132) columns = 80;
  if (rows < 25 || rows > 50) rows = 25;
  return {rows, columns, VideoSegment(m)};
}

// The terminal colours of a text attribute: the PC's colour order differs from ANSI's.
std::string Sgr(Machine& m, uint8_t attribute) {
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::string s = "\x1b[0";
  int fg = attribute & 0x0F, bg = attribute >> 4 & 7;
  if (PeekByte(m, kBda, kBdaMode) == 7) {
    // Monochrome: normal, bright, underlined or reverse video.
    if ((attribute & 0x77) == 0x70) {
      s += ";30;47";
    } else if ((attribute & 0x77) == 0) {
      s += ";30;40";
    } else {
      s += fg & 8 ? ";97" : ";37";
      if ((fg & 7) == 1) s += ";4";
      s += ";40";
    }
  } else {
    s += ";" + std::to_string((fg & 8 ? 90 : 30) + kAnsi[fg & 7]);
    s += ";" + std::to_string(40 + kAnsi[bg]);
  }
  if (attribute & 0x80) s += ";5";
  return s + "m";
}

// The cell that the display controller shows the cursor in, or -1 when it is hidden.
int CursorCell(Machine& m, const ScreenGeometry& g) {
  if (m.video.crtc[0x0A] & 0x20) return -1;
  int at = (m.video.crtc[0x0E] << 8 | m.video.crtc[0x0F]) - PeekWord(m, kBda, kBdaPageStart) / 2;
  if (PeekByte(m, kBda, kBdaMode) == 7) at = m.video.crtc[0x0E] << 8 | m.video.crtc[0x0F];
  return at >= 0 && at < g.rows * g.columns ? at : -1;
}

void Draw(Machine& m) {
  Console& c = m.console;
  ScreenGeometry g = Geometry(m);
  size_t cells = static_cast<size_t>(g.rows) * g.columns;
  std::string out;
  if (!c.drawn_once || c.shown.size() != cells) {
    if (!c.drawn_once) {
      // Scroll what the terminal shows into its history, then draw from the top.
      struct winsize ws {};
      int lines = ioctl(c.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 25;
      out.append(lines, '\n');
    }
    out += "\x1b[H\x1b[0m\x1b[J";
    c.shown.assign(cells, 0xFFFF);
    c.drawn_once = true;
  }
  int last_attribute = -1;
  size_t next = cells;  // where the terminal cursor stands after the last glyph
  for (size_t i = 0; i < cells; ++i) {
    uint16_t cell = PeekWord(m, g.segment, static_cast<uint16_t>(i * 2));
    if (cell == c.shown[i]) continue;
    c.shown[i] = cell;
    if (i != next)
      out += "\x1b[" + std::to_string(i / g.columns + 1) + ";" + std::to_string(i % g.columns + 1) +
             "H";
    if ((cell >> 8) != last_attribute) {
      last_attribute = cell >> 8;
      out += Sgr(m, static_cast<uint8_t>(last_attribute));
    }
    out += ScreenGlyph(c.codepage, cell & 0xFF);
    next = (i + 1) % g.columns == 0 ? cells : i + 1;  // no reliance on the terminal's wrap
  }
  int cursor = CursorCell(m, g);
  if (!out.empty() || cursor != c.shown_cursor) {
    if (cursor >= 0) {
      out += "\x1b[" + std::to_string(cursor / g.columns + 1) + ";" +
             std::to_string(cursor % g.columns + 1) + "H\x1b[?25h";
    } else {
      out += "\x1b[?25l";
    }
    c.shown_cursor = cursor;
  }
  c.last_draw_ms = NowMs();
  if (out.empty()) return;
  c.out_buffer += out;
  ConsoleFlush(m);
}

}  // namespace

std::string_view CodePageGlyph(int codepage, uint8_t byte) { return Table(codepage).glyphs[byte]; }

void ConsoleAttachHost(Machine& m) {
  m.console.out_fd = 1;
  m.console.in_fd = 0;
  m.console.in_is_tty = isatty(0) != 0;
}

void ConsoleScriptKeys(Machine& m, std::string_view bytes) {
  m.console.in_fd = -1;
  m.console.in_eof = true;
  m.console.pending.append(bytes);
  Decode(m);
}

void ConsoleWriteHost(Machine& m, std::string_view bytes) {
  const GlyphTable& t = Table(m.console.codepage);
  std::string& out = m.console.capture != nullptr ? *m.console.capture : m.console.out_buffer;
  // As the BIOS teletype shows them: bell, backspace, line feed and carriage return act, every
  // other control byte is its picture, never a control of the host terminal.
  for (unsigned char b : bytes) {
    bool acts = b == 0x07 || b == 0x08 || b == 0x0A || b == 0x0D;
    out += (b < 0x20 && !acts) || b == 0x7F ? ScreenGlyph(m.console.codepage, b) : t.glyphs[b];
  }
  if (m.console.capture == nullptr && (out.size() > 8192 || isatty(m.console.out_fd)))
    ConsoleFlush(m);
}

void ConsoleFlush(Machine& m) {
  std::string& out = m.console.out_buffer;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(m.console.out_fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // output nobody reads any more: the work goes on without it
    done += n;
  }
  out.clear();
}

void ConsoleRestore(Machine& m) {
  Console& c = m.console;
  if (c.draw && c.drawn_once) {
    // Colours off, cursor shown, and the prompt on a line of its own below the screen.
    c.out_buffer += "\x1b[0m\x1b[?25h\x1b[" + std::to_string(Geometry(m).rows) + ";1H\r\n";
    c.drawn_once = false;
    c.draw = false;
  }
  ConsoleFlush(m);
  if (c.raw_mode) {
    RestoreTerminal();
    c.raw_mode = false;
  }
}

void ConsoleUseScreen(Machine& m) {
  Console& c = m.console;
  c.stream = false;
  c.draw = c.capture == nullptr && isatty(c.out_fd) != 0;
  if (c.draw) EnterRawMode(m, true);
}

void ConsoleScreenChanged(Machine& m) {
  Console& c = m.console;
  if (c.draw && NowMs() - c.last_draw_ms >= 40) Draw(m);
}

void ConsoleSync(Machine& m) {
  if (m.console.draw) Draw(m);
}

std::string ScreenText(Machine& m) {
  ScreenGeometry g = Geometry(m);
  std::string text;
  for (int row = 0; row < g.rows; ++row) {
    std::string line;
    size_t kept = 0;
    for (int col = 0; col < g.columns; ++col) {
      uint8_t b = PeekByte(m, g.segment, static_cast<uint16_t>((row * g.columns + col) * 2));
      line += ScreenGlyph(m.console.codepage, b);
      if (b != ' ' && b != 0) kept = line.size();
    }
    line.resize(kept);
    text += line + "\n";
  }
  return text;
}

void ConsoleFinishScreen(Machine& m) {
  Console& c = m.console;
  if (c.stream) return;
  if (c.draw) {
    Draw(m);
    return;
  }
  std::string& out = c.capture != nullptr ? *c.capture : c.out_buffer;
  out += ScreenText(m);
  ConsoleFlush(m);
}

void ConsoleBell(Machine& m) {
  if (!m.console.draw) return;
  m.console.out_buffer += "\a";
  ConsoleFlush(m);
}

void ConsoleIdle(Machine& m) {
  Console& c = m.console;
  ConsoleSync(m);
  Decode(m);
  if (!c.keys.empty()) return;
  if (c.in_eof || c.in_fd < 0) KeysRanOut(m);
  Fill(m, c.in_is_tty ? 20 : -1);
  Decode(m);
}

bool ConsoleKeyWaiting(Machine& m) {
  Console& c = m.console;
  ConsoleScreenChanged(m);
  if (!c.keys.empty()) return true;
  if (!c.in_eof && c.in_fd >= 0) {
    // Piped keys wait as long as bytes remain; a terminal has a key when one was typed.
    Fill(m, c.in_is_tty ? 0 : -1);
    Decode(m);
  }
  return !c.keys.empty();
}

uint16_t ConsoleReadKey(Machine& m) {
  Console& c = m.console;
  ConsoleSync(m);
  ConsoleFlush(m);
  while (c.keys.empty()) {
    if (c.in_eof || c.in_fd < 0) {
      Decode(m);
      if (!c.keys.empty()) break;
      KeysRanOut(m);
    }
    Fill(m, -1);
    Decode(m);
  }
  uint16_t key = c.keys.front();
  c.keys.pop_front();
  return key;
}
