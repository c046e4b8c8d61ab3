/*
 * Tests the emulated display and keyboard: window scrolling, teletype output, cells and cursor,
 * each adapter's BIOS answers, terminal sequences turned into BIOS key words, and video memory
 * drawn to a terminal. Each case starts from a fresh Machine, acts through the BIOS or by poking
 * video memory, and reads back cells, cursor, ports or the bytes the console wrote down a pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/ports.h"
#include "tests/support/test_support.h"

namespace {

// Characters only, at even offsets; trailing blanks are dropped, and an all-blank row gives an
// empty string because npos + 1 wraps to 0.
std::string RowText(Machine& m, int row, uint16_t segment = 0xB800) {
  std::string text;
  for (int col = 0; col < 80; ++col)
    text += static_cast<char>(PeekByte(m, segment, static_cast<uint16_t>((row * 80 + col) * 2)));
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Row 0 holds 'A' through row 24 'Y', attribute 07h, so a line that moved shows where it came from
// by its letter.
void Fill(Machine& m) {
  for (int row = 0; row < 25; ++row)
    for (int col = 0; col < 80; ++col)
      PokeWord(m, 0xB800, (row * 80 + col) * 2, 0x0700 | ('A' + row));
}

TEST(Video, ScrollingMovesTheRectangleOnly) {
  struct Case {
    bool up;
    uint8_t lines;
    std::string row2, row3, row4;
  } cases[] = {
      {true, 1, "CCDDDDDCCC", "DDEEEEEDDD", "EE     EEE"},
      {true, 0, "CC     CCC", "DD     DDD", "EE     EEE"},
      {false, 1, "CC     CCC", "DDCCCCCDDD", "EEDDDDDEEE"},
      {false, 9, "CC     CCC", "DD     DDD", "EE     EEE"},
  };
  // The expectations show a window of rows 2 to 4, columns 2 to 6; cells outside it, row 5
  // included, keep their letters. A count of 0, or one above the window's three rows, blanks the
  // whole window.
  for (const Case& c : cases) {
    Machine m;
    Fill(m);
    if (c.up)
      BiosScrollUp(m, c.lines, 2, 2, 4, 6, 0x1E);
    else
      BiosScrollDown(m, c.lines, 2, 2, 4, 6, 0x1E);
    EXPECT_EQ(RowText(m, 2).substr(0, 10), c.row2);
    EXPECT_EQ(RowText(m, 3).substr(0, 10), c.row3);
    EXPECT_EQ(RowText(m, 4).substr(0, 10), c.row4);
    EXPECT_EQ(RowText(m, 5).substr(0, 10), "FFFFFFFFFF");
  }
}

TEST(Video, TeletypeWrapsScrollsAndRingsWithoutACell) {
  Machine m;
  BiosSetCursor(m, 24, 78);
  PokeByte(m, 0xB800, (24 * 80 + 0) * 2 + 1, 0x4F);
  // x and y fill columns 78 and 79 and the wrap scrolls; the bell writes no cell; z lands at
  // column 0, backspace and carriage return both leave column 0, and q overwrites z, ending at
  // column 1.
  for (char c : std::string("xy\az\b\rq")) BiosTeletype(m, static_cast<uint8_t>(c));
  EXPECT_EQ(RowText(m, 23), std::string(78, ' ') + "xy");
  EXPECT_EQ(RowText(m, 24), "q");
  EXPECT_EQ(PeekByte(m, 0xB800, 24 * 80 * 2 + 1), 0x4F);  // the new row takes that attribute
  uint8_t row, column;
  BiosGetCursor(m, row, column);
  EXPECT_EQ(row, 24);
  EXPECT_EQ(column, 1);
}

TEST(Video, CellsAndCursorThroughTheBios) {
  Machine m;
  BiosSetCursor(m, 3, 10);
  BiosWriteCell(m, '*', 0x2A, 3);
  EXPECT_EQ(RowText(m, 3), std::string(10, ' ') + "***");
  // Attribute in the high byte, character in the low; writing the cells did not move the cursor.
  EXPECT_EQ(BiosReadCell(m), 0x2A2A);
  BiosSetCursorShape(m, 0x20, 0x00);
  CursorState c = BiosReadCursor(m);
  EXPECT_EQ(c.row, 3);
  EXPECT_EQ(c.column, 10);
  EXPECT_EQ(c.start, 0x20);
  // The display controller holds the place and the shape, readable through its ports.
  PortOut(m, 0x3D4, 0x0F);
  // CRTC register 0Fh holds the low byte of the cursor's cell index: 3 × 80 + 10 = 250.
  EXPECT_EQ(PortIn(m, 0x3D5), 3 * 80 + 10);
  EXPECT_EQ(m.video.crtc[0x0A], 0x20);
}

TEST(Video, ModeSevenLivesAtB000) {
  Machine m;
  SetAdapter(m, Adapter::kMda);
  VideoMode v = BiosGetMode(m);
  EXPECT_EQ(v.mode, 7);
  EXPECT_EQ(v.columns, 80);
  EXPECT_EQ(VideoSegment(m), 0xB000);
  EXPECT_EQ(PeekWord(m, 0x40, 0x60), 0x0B0C);
  EXPECT_EQ(PeekWord(m, 0x40, 0x63), 0x3B4);
  BiosTeletype(m, 'M');
  EXPECT_EQ(RowText(m, 0, 0xB000), "M");
}

TEST(Video, EachAdapterAnswersAsItsBiosDoes) {
  struct Case {
    Adapter adapter;
    uint8_t state_size, addressing, combination;
    uint16_t ega_cx;
  } cases[] = {{Adapter::kVga, 0x1C, 0x12, 0x1A, 0x0009},
               {Adapter::kMcga, 0x00, 0x12, 0x1A, 0xFFFF},
               {Adapter::kEga, 0x00, 0x00, 0x00, 0x0009},
               {Adapter::kCga, 0x00, 0x00, 0x00, 0xFFFF},
               {Adapter::kMda, 0x00, 0x00, 0x00, 0xFFFF}};
  for (const Case& c : cases) {
    Machine m;
    SetAdapter(m, c.adapter);
    // A supported function answers with its own number in AL (1Ch, 12h, 1Ah), else 0; where the
    // EGA query is absent, the caller's FFFFh stays in CX.
    EXPECT_EQ(BiosVideoStateSize(m, 0x00, 0xFFFF), c.state_size);
    EXPECT_EQ(BiosVideoAddressing(m, 0x00), c.addressing);
    EXPECT_EQ(BiosDisplayCombination(m, 0x00).al, c.combination);
    EXPECT_EQ(BiosEgaInformation(m, 0x0010, 0xFFFF).cx, c.ega_cx);
  }
}

TEST(Keyboard, TerminalSequencesBecomeBiosKeys) {
  struct Case {
    const char* bytes;
    std::vector<uint16_t> keys;
  } cases[] = {
      {"\x1b[A\x1bOA\x1b[B\x1bOD", {kKeyUp, kKeyUp, kKeyDown, kKeyLeft}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {kKeyHome, kKeyEnd, kKeyHome, kKeyEnd}},
      {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {kKeyPgUp, kKeyPgDn, kKeyIns, kKeyDel}},
      {"\x1bOP\x1bOS\x1b[15~\x1b[21~", {0x3B00, 0x3E00, 0x3F00, 0x4400}},
      {"a\n\x1b", {0x1E61, kKeyEnter, kKeyEsc}},
      {"\x1b\x1b[C", {kKeyEsc, kKeyRight}},
      {"\x1b[1;5A\x1b[1;2F\x1b[5;3~\x1b[200~x", {kKeyUp, kKeyEnd, kKeyPgUp, 0x2D78}},
  };
  // Function keys come as the scan code over 0 (F1 is 3B00h), printable keys with both bytes;
  // modifier parameters like ;5 are ignored, a lone ESC before a sequence is its own key, and
  // ESC[200~ gives no key.
  for (const Case& c : cases) {
    Machine m;
    ConsoleScriptKeys(m, c.bytes);
    std::vector<uint16_t> got;
    while (BiosKeyWaiting(m)) got.push_back(BiosReadKey(m));
    EXPECT_EQ(got, c.keys) << c.bytes;
  }
}

TEST(Keyboard, CtrlBreakRaisesInterrupt1BOnce) {
  Machine m;
  int raised = 0;
  DosSetVector(m, 0x1B, InstallHostRoutine(m, [&] { ++raised; }));
  ConsoleScriptKeys(m, "\x03x");
  // Vector 1Bh runs once, when Ctrl-C is first seen; later checks and reads do not run it again.
  EXPECT_TRUE(BiosKeyWaiting(m));
  EXPECT_TRUE(BiosKeyWaiting(m));
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(BiosReadKey(m), kKeyCtrlBreak);
  EXPECT_EQ(BiosReadKey(m), 0x2D78);
  EXPECT_EQ(raised, 1);
}

std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

TEST(Terminal, OnlyChangedCellsAreDrawn) {
  Machine m;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  m.console.out_fd = fds[1];
  m.console.stream = false;
  m.console.draw = true;
  PokeWord(m, 0xB800, (1 * 80 + 2) * 2, 0x1E41);
  BiosSetCursorShape(m, 0x20, 0);
  ConsoleSync(m);
  std::string first = Drain(fds[0]);
  // A first sync draws the whole screen after 25 newlines; 1Eh shows as 93;44 between default 07h
  // cells (37;40), and the 20h shape hides the cursor.
  EXPECT_EQ(first.substr(0, 25), std::string(25, '\n'));
  EXPECT_NE(first.find("  \x1b[0;93;44mA\x1b[0;37;40m "), std::string::npos);
  EXPECT_NE(first.find("\x1b[?25l"), std::string::npos);

  ConsoleSync(m);
  EXPECT_EQ(Drain(fds[0]), "");
  PokeWord(m, 0xB800, (24 * 80 + 79) * 2, 0x8FB0);
  BiosSetCursorShape(m, 6, 7);
  ConsoleSync(m);
  // Only the changed cell and the cursor go out: 1-based position 25;80, 8Fh as 97;40 with blink
  // (5), then the cursor home at 1;1 and shown for shape 6 to 7.
  EXPECT_EQ(Drain(fds[0]), "\x1b[25;80H\x1b[0;97;40;5m░\x1b[1;1H\x1b[?25h");

  ConsoleRestore(m);
  EXPECT_EQ(Drain(fds[0]), "\x1b[0m\x1b[?25h\x1b[25;1H\r\n");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
