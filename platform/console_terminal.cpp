// The host terminal side of the console: bytes through the code page to standard output,
// the 80 x 25 screen drawn with ANSI sequences, raw mode, and putting the terminal back.
#include <iconv.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/bda.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/terminal.h"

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

}  // namespace

void EnterRawMode(Machine& m, bool keep_signals) {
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

namespace {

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

// Set by SIGWINCH: the terminal changed its size, and what it shows has moved.
volatile sig_atomic_t terminal_resized = 0;
void OnTerminalResized(int) { terminal_resized = 1; }

void ReadTerminalSize(Console& c) {
  struct winsize ws {};
  bool known = ioctl(c.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0;
  c.terminal_rows = known ? ws.ws_row : 0;
  c.terminal_columns = known ? ws.ws_col : 0;
}

void Draw(Machine& m) {
  Console& c = m.console;
  ScreenGeometry g = Geometry(m);
  size_t cells = static_cast<size_t>(g.rows) * g.columns;
  std::string out;
  bool resized = terminal_resized != 0;
  terminal_resized = 0;
  if (!c.drawn_once || resized) ReadTerminalSize(c);
  // A terminal smaller than the screen shows its top left corner, cut to fit, and a notice on
  // its last row: nothing is written past its edges, where it would wrap or scroll.
  bool fits =
      c.terminal_rows == 0 || (c.terminal_rows >= g.rows && c.terminal_columns >= g.columns);
  int rows_shown = fits ? g.rows : c.terminal_rows - 1;
  int columns_shown = fits ? g.columns : std::min(g.columns, c.terminal_columns);
  if (!c.drawn_once || c.shown.size() != cells || resized) {
    if (!c.drawn_once) {
      // Scroll what the terminal shows into its history, then draw from the top.
      out.append(c.terminal_rows > 0 ? c.terminal_rows : 25, '\n');
    }
    // After a resize the terminal's old picture has moved: all of it goes, and all is drawn.
    out += resized ? "\x1b[H\x1b[0m\x1b[2J" : "\x1b[H\x1b[0m\x1b[J";
    if (!fits) {
      std::string notice = std::to_string(g.columns) + "x" + std::to_string(g.rows) + " needed, " +
                           std::to_string(c.terminal_columns) + "x" +
                           std::to_string(c.terminal_rows) + " here";
      notice.resize(std::min<size_t>(notice.size(), c.terminal_columns));
      out += "\x1b[" + std::to_string(c.terminal_rows) + ";1H" + notice;
    }
    c.shown.assign(cells, 0xFFFF);
    c.shown_cursor = -2;  // placed again
    c.drawn_once = true;
  }
  int last_attribute = -1;
  size_t next = cells;  // where the terminal cursor stands after the last glyph
  for (size_t i = 0; i < cells; ++i) {
    if (static_cast<int>(i / g.columns) >= rows_shown ||
        static_cast<int>(i % g.columns) >= columns_shown)
      continue;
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
  if (cursor >= 0 && (cursor / g.columns >= rows_shown || cursor % g.columns >= columns_shown))
    cursor = -1;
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

namespace {

// Writes all of a buffer to the host output; a host output that fails is given up silently.
void WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // output nobody reads any more: the work goes on without it
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void ConsoleFlush(Machine& m) {
  std::string& out = m.console.out_buffer;
  WriteAll(m.console.out_fd, out.data(), out.size());
  out.clear();  // keeps its capacity: no allocation
}

// Runs from signal handlers too: nothing here allocates.
void ConsoleRestore(Machine& m) {
  Console& c = m.console;
  ConsoleFlush(m);
  if (c.draw && c.drawn_once) {
    // Colours off, cursor shown, and the prompt on a line of its own below the screen.
    char text[32] = "\x1b[0m\x1b[?25h\x1b[";
    size_t n = std::strlen(text);
    int rows = Geometry(m).rows;
    if (rows >= 10) text[n++] = static_cast<char>('0' + rows / 10);
    text[n++] = static_cast<char>('0' + rows % 10);
    for (char ch : {';', '1', 'H', '\r', '\n'}) text[n++] = ch;
    WriteAll(c.out_fd, text, n);
    c.drawn_once = false;
    c.draw = false;
  }
  if (c.raw_mode) {
    RestoreTerminal();
    c.raw_mode = false;
  }
}

bool ConsoleIsStream(const Machine& m) { return m.console.stream; }

void ConsoleSetCodepage(Machine& m, int codepage) {
  Console& c = m.console;
  if (c.codepage == codepage) return;
  c.codepage = codepage;
  // Cells drawn in the old code page are drawn again.
  std::fill(c.shown.begin(), c.shown.end(), 0xFFFF);
}

void ConsoleUseScreen(Machine& m) {
  Console& c = m.console;
  c.stream = false;
  c.draw = c.capture == nullptr && isatty(c.out_fd) != 0;
  if (!c.draw) return;
  EnterRawMode(m, true);
  // A resized terminal is drawn afresh at the next drawing; reads go on where they were.
  struct sigaction resized {};
  resized.sa_handler = OnTerminalResized;
  resized.sa_flags = SA_RESTART;
  sigemptyset(&resized.sa_mask);
  sigaction(SIGWINCH, &resized, nullptr);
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
