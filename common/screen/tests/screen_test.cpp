/*
 * Unit tests of the screen layer on a TestMachine. Each test builds a Screen, either on the
 * fixture's machine or on a fresh one with its adapter set or keys queued, and calls ScreenInit
 * before any other layer call. It then checks the effect where the machine keeps it: the words of
 * video memory, the BIOS cursor, display controller registers, speaker state or the DOS heap. Cell
 * and RowText read video memory directly, assuming 80 columns.
 */
#include "common/screen/screen.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/runtime/heap.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos_memory.h"
#include "platform/exec.h"
#include "platform/program.h"
#include "tests/support/test_support.h"

namespace {

// Reads the word at a 0-based row and column: low byte is the character, high byte the attribute.
// Row 2, column 3 lies at offset (2*80+3)*2 = 326.
uint16_t Cell(Machine& m, int row, int column, uint16_t segment = 0xB800) {
  return PeekWord(m, segment, static_cast<uint16_t>((row * 80 + column) * 2));
}

std::string RowText(Machine& m, int row, uint16_t segment = 0xB800) {
  std::string text;
  for (int col = 0; col < 80; ++col) text += static_cast<char>(Cell(m, row, col, segment) & 0xFF);
  // Trailing blanks are dropped; for an all-blank row find_last_not_of gives npos, and npos+1
  // wraps to 0, so the result is empty.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Declaration order matters: members are built in this order, and s holds a reference to t.m, so t
// must come before it.
struct ScreenFixture : ::testing::Test {
  TempDir dir;
  TestMachine t{dir.path().string()};
  Screen s{t.m};
};

TEST_F(ScreenFixture, SetForegroundKeepsBackgroundAndTurnsHighValuesIntoBlink) {
  struct Case {
    uint8_t attribute, colour, expected;
  } cases[] = {{0x1F, 14, 0x1E}, {0x1F, 30, 0x9E}, {0x9F, 2, 0x12}, {0x07, 0xFF, 0x8F}};
  ScreenInit(s);
  // Colours 16 and up set the blink bit: 30 is 16+14, so 0x1F becomes 0x9E. A colour below 16
  // clears it: 0x9F with 2 gives 0x12.
  for (const Case& c : cases) {
    s.attribute = c.attribute;
    SetForeground(s, c.colour);
    EXPECT_EQ(s.attribute, c.expected) << int(c.attribute) << " " << int(c.colour);
  }
  s.attribute = 0x9E;
  // The background takes the whole high nibble, so the blink bit of 0x9E is replaced by the top
  // bit of 0x0C.
  SetBackground(s, 0x0C);
  EXPECT_EQ(s.attribute, 0xCE);
}

TEST_F(ScreenFixture, MapAttributeFollowsTheModeOfTheScreen) {
  struct Case {
    Adapter adapter;
    uint8_t mode, attribute, expected;
  } cases[] = {
      {Adapter::kMda, 7, 0x4E, 0x70}, {Adapter::kMda, 7, 0x30, 0x70},
      {Adapter::kMda, 7, 0x0F, 0x0F}, {Adapter::kMda, 7, 0x00, 0x00},
      {Adapter::kMda, 7, 0x01, 0x01}, {Adapter::kMda, 7, 0x8F, 0x8F},
      {Adapter::kMda, 7, 0xCF, 0xF0}, {Adapter::kCga, 2, 0x9E, 0x9F},
      {Adapter::kCga, 2, 0x4E, 0x7F}, {Adapter::kCga, 2, 0x12, 0x17},
      {Adapter::kVga, 3, 0x4E, 0x4E},
  };
  // Adapter and mode are set before each Screen is built, so that ScreenInit sees them.
  for (const Case& c : cases) {
    SetAdapter(t.m, c.adapter);
    BiosSetMode(t.m, c.mode);
    Screen screen(t.m);
    ScreenInit(screen);
    EXPECT_EQ(MapAttribute(screen, c.attribute), c.expected)
        << int(c.mode) << " " << int(c.attribute);
  }
  SetAdapter(t.m, Adapter::kVga);
  ScreenInit(s);
  // On a VGA in mode 3, every attribute maps to itself.
  for (int a = 0; a < 256; ++a) EXPECT_EQ(MapAttribute(s, static_cast<uint8_t>(a)), a);
}

TEST_F(ScreenFixture, DetectsEachAdapterFromTheBiosAnswers) {
  struct Case {
    Adapter adapter;
    uint16_t segment;
    bool retrace_wait;
  } cases[] = {{Adapter::kVga, 0xB800, false},
               {Adapter::kEga, 0xB800, false},
               {Adapter::kMcga, 0xB800, false},
               {Adapter::kCga, 0xB800, true},
               {Adapter::kMda, 0xB000, false}};
  // Only the CGA case waits for retrace; the MDA case uses segment 0xB000.
  for (const Case& c : cases) {
    SetAdapter(t.m, c.adapter);
    Screen screen(t.m);
    ScreenInit(screen);
    EXPECT_EQ(screen.adapter, c.adapter);
    EXPECT_EQ(screen.segment, c.segment);
    EXPECT_EQ(screen.retrace_wait, c.retrace_wait);
  }
}

TEST_F(ScreenFixture, RetraceFreeMachinesWriteWithoutWaiting) {
  struct Case {
    uint16_t segment, offset;
    const char* text;
    bool waits;
  } cases[] = {{0xFFFE, 0x000A, "COMPAQ", false},
               {0xFB00, 0x0000, "Zenith", false},
               {0xFFFE, 0x000A, "COMPAX", true}};
  // Each case pokes its marker text into a fresh machine, so nothing carries over. One letter off
  // in the text is enough to make the layer wait again.
  for (const Case& c : cases) {
    TestMachine machine(dir.path().string());
    SetAdapter(machine.m, Adapter::kCga);
    for (size_t i = 0; i < std::strlen(c.text); ++i)
      PokeByte(machine.m, c.segment, static_cast<uint16_t>(c.offset + i), c.text[i]);
    Screen screen(machine.m);
    ScreenInit(screen);
    // The count is reset after ScreenInit, so only the two writes below are counted.
    machine.m.video.status_reads = 0;
    ScreenWrite(screen, "snow");
    WriteCells(screen, "free", 5, 1, 0x07);
    EXPECT_EQ(machine.m.video.status_reads > 0, c.waits) << c.text;
    EXPECT_EQ(RowText(machine.m, 0), "snow");
    EXPECT_EQ(RowText(machine.m, 4), "free");
  }
}

TEST_F(ScreenFixture, MoveCursorOutsideTheWindowLeavesTheCursor) {
  ScreenInit(s);
  MoveCursor(s, 10, 5);
  // Column 81 lies outside the 80-column window and is ignored.
  MoveCursor(s, 81, 1);
  EXPECT_EQ(CursorX(s), 10);
  EXPECT_EQ(CursorY(s), 5);
  SetWindow(s, 23, 3, 79, 25);
  MoveCursor(s, 15, 2);
  // With the window's left at 23, window column 15 is 0-based screen column 22+14 = 36. Window row
  // 2 is 0-based screen row 3.
  EXPECT_EQ(BiosReadCursor(t.m).column, 36);
  EXPECT_EQ(BiosReadCursor(t.m).row, 3);
  // The window is 79-23+1 = 57 columns wide, so column 58 is refused.
  MoveCursor(s, 58, 1);
  EXPECT_EQ(BiosReadCursor(t.m).column, 36);
  // The display controller shows the cursor where the layer put it.
  EXPECT_EQ(t.m.video.crtc[0x0E] << 8 | t.m.video.crtc[0x0F], 3 * 80 + 36);
}

TEST_F(ScreenFixture, WritingTheBottomRightCellScrollsTheWindow) {
  ScreenInit(s);
  ScreenWrite(s, "top line");
  PlaceCursor(s, 80, 25);
  s.attribute = 0x1E;
  // Writing the last cell scrolls the window up a row. The X ends on row 23 and "top line" is
  // gone. The new bottom row holds blanks in attribute 0x1E, and the cursor goes to column 1 of
  // row 25.
  ScreenWrite(s, "X");
  EXPECT_EQ(Cell(t.m, 23, 79), 0x1E00 | 'X');
  EXPECT_EQ(RowText(t.m, 0), "");
  EXPECT_EQ(RowText(t.m, 24), "");
  EXPECT_EQ(Cell(t.m, 24, 0), 0x1E20);
  EXPECT_EQ(CursorX(s), 1);
  EXPECT_EQ(CursorY(s), 25);
}

TEST_F(ScreenFixture, OutputKeepsToTheWindow) {
  ScreenInit(s);
  SetWindow(s, 23, 3, 79, 25);
  ScreenWriteLine(s);
  // The \r returns to window column 1, B overwrites A, \b steps back, and C overwrites B. That
  // leaves "C.EXE" at screen column 23.
  ScreenWrite(s, "A.EXE\rB\bC");
  EXPECT_EQ(RowText(t.m, 3), std::string(22, ' ') + "C.EXE");
  EXPECT_EQ(CursorX(s), 2);
  EXPECT_EQ(CursorY(s), 2);
  // A full window line wraps to the window's left column.
  ScreenWrite(s, "\r" + std::string(57, 'w') + "z");
  EXPECT_EQ(RowText(t.m, 4), std::string(22, ' ') + "z");
}

TEST_F(ScreenFixture, GetKeyGivesZeroThenTheScanCodeOfAnExtendedKey) {
  struct Case {
    const char* keys;
    std::vector<uint8_t> expected;
  } cases[] = {{"\x1b[A", {0, 0x48}},
               {"\x1bOB", {0, 0x50}},
               {"\x1b[5~q", {0, 0x49, 'q'}},
               {"\x1bOP\r", {0, 0x3B, 13}},
               {"\x1b[H\x1b[4~", {0, 0x47, 0, 0x4F}}};
  for (const Case& c : cases) {
    TestMachine machine(dir.path().string(), c.keys);
    Screen screen(machine.m);
    ScreenInit(screen);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // A key also counts as waiting between the zero and its scan code.
      EXPECT_TRUE(KeyWaiting(screen));
      got.push_back(GetKey(screen));
    }
    EXPECT_EQ(got, c.expected) << c.keys;
    EXPECT_FALSE(KeyWaiting(screen));
  }
}

TEST_F(ScreenFixture, ToneBelowNineteenHertzLeavesTheSpeakerAlone) {
  ScreenInit(s);
  uint8_t before = t.m.speaker.port61;
  // At 18 Hz nothing is written; from 20 Hz the divisor is 1193180/hz (59659 for 20) and both low
  // bits of port 61 are set.
  ToneOn(s, 18);
  EXPECT_EQ(t.m.speaker.port61, before);
  EXPECT_EQ(t.m.speaker.divisor, 0);
  ToneOn(s, 20);
  EXPECT_EQ(t.m.speaker.divisor, 1193180 / 20);
  EXPECT_EQ(t.m.speaker.port61 & 3, 3);
  ToneOn(s, 440);
  EXPECT_EQ(t.m.speaker.divisor, 1193180 / 440);
  ToneOff(s);
  EXPECT_EQ(t.m.speaker.port61 & 3, 0);
}

TEST_F(ScreenFixture, InitTakesTheAttributeUnderTheCursorAndFixesTheCursorType) {
  // A character with attribute 0x9E sits under the cursor; ScreenInit takes 0x1E, without the
  // blink bit. The BIOS cursor type 0x0067 is rewritten as 0x0607.
  PokeWord(t.m, 0xB800, 0, 0x9E41);
  PokeWord(t.m, 0x40, 0x60, 0x0067);
  ScreenInit(s);
  EXPECT_EQ(s.attribute, 0x1E);
  EXPECT_EQ(PeekWord(t.m, 0x40, 0x60), 0x0607);
  EXPECT_EQ(s.delay_count, 998);  // 55-unit steps in one 54,925 us tick
}

TEST_F(ScreenFixture, SavedRectanglesTakeTheProgramsDosHeap) {
  InitDosMemory(t.m);
  t.m.process = *DosLoadProgram(t.m, {.dos_name = "P.EXE"}, HostEnvironment(t.m), "");
  ScreenInit(s);
  uint32_t before = HeapMaxAvail(t.m);
  RectBuffer saved;
  ASSERT_TRUE(SaveRect(s, 1, 1, 80, 25, true, saved));
  // 80 by 25 cells of two bytes each make 4000 bytes.
  EXPECT_EQ(HeapMaxAvail(t.m), before - 4000);
  RestoreRect(s, 1, 1, 80, 25, true, saved);
  EXPECT_EQ(HeapMaxAvail(t.m), before);
  // A heap too short for the rectangle refuses it.
  ASSERT_TRUE(HeapAllocate(t.m, before - 100));
  EXPECT_FALSE(SaveRect(s, 1, 1, 80, 25, true, saved));
}

TEST_F(ScreenFixture, RectanglesComeBackAsTheyWere) {
  ScreenInit(s);
  WriteCells(s, "abcdef", 2, 3, 0x1F);
  RectBuffer saved;
  // Columns 3 to 6 of row 2 hold "abcd" of the six letters written; row 3 is blank.
  ASSERT_TRUE(SaveRect(s, 3, 2, 6, 3, true, saved));
  ClearWindow(s);
  EXPECT_EQ(RowText(t.m, 1), "");
  RestoreRect(s, 3, 2, 6, 3, true, saved);
  EXPECT_EQ(RowText(t.m, 1), "  abcd");
  EXPECT_EQ(Cell(t.m, 1, 2), 0x1F61);
  // Restoring with release empties the buffer.
  EXPECT_TRUE(saved.empty());
  s.heap_free = 10;
  EXPECT_FALSE(SaveRect(s, 1, 1, 80, 25, true, saved));
  EXPECT_TRUE(saved.empty());
  // Rectangles off the screen, and buffers too small for them, are refused.
  s.heap_free = 1 << 20;
  EXPECT_FALSE(SaveRect(s, 1, 1, 300, 300, true, saved));
  ASSERT_TRUE(SaveRect(s, 1, 1, 2, 1, true, saved));
  WriteCells(s, "zz", 1, 1, 0x07);
  // The two-cell buffer is too small for a full-screen restore, so the restore is refused and "zz"
  // stays.
  RestoreRect(s, 1, 1, 80, 25, false, saved);
  EXPECT_EQ(RowText(t.m, 0), "zz");
}

TEST_F(ScreenFixture, FramesCarryTheirHeaderInTheMiddle) {
  ScreenInit(s);
  DrawFrame(s, 1, 1, 10, 3, 0x1F, 0x1E, "Menu");
  // Ten columns leave eight inside the frame; the four-letter header takes the middle, with two
  // frame characters on each side.
  EXPECT_EQ(RowText(t.m, 0),
            "\xD5\xCD\xCD"
            "Menu"
            "\xCD\xCD\xB8");
  EXPECT_EQ(RowText(t.m, 1), "\xB3        \xB3");
  EXPECT_EQ(RowText(t.m, 2), "\xD4" + std::string(8, '\xCD') + "\xBE");
  EXPECT_EQ(Cell(t.m, 0, 3) >> 8, 0x1E);
  EXPECT_EQ(Cell(t.m, 0, 0) >> 8, 0x1F);
  SetFrameChars(s, "++++-|");
  DrawFrame(s, 1, 5, 4, 6, 0x07, 0x07, "Too long");
  // The header is cut to the two inner columns.
  EXPECT_EQ(RowText(t.m, 4), "+To+");
  SetFrameChars(s, "\xD5\xD4\xB8\xBE\xCD\xB3");
  DrawFrame(s, 1, 10, 4, 10, 0x07, 0x07, "");  // one row high: the bottom line is drawn last
  EXPECT_EQ(RowText(t.m, 9), "\xD4\xCD\xCD\xBE");
}

TEST_F(ScreenFixture, LineInputEditsWithTheEditorKeys) {
  struct Case {
    const char* keys;
    std::vector<std::string> lines;
  } cases[] = {{"abc\bd\r", {"abd"}},
               {"abc\x1b"
                "xy\r",
                {"xy"}},
               {"hello\r\x04\x04\x06!\r", {"hello", "hello!"}},
               {"a\x1a\x1b[Ab\r", {"ab"}}};
  for (const Case& c : cases) {
    TestMachine machine(dir.path().string(), c.keys);
    Screen screen(machine.m);
    ScreenInit(screen);
    for (const std::string& expected : c.lines) EXPECT_EQ(ScreenReadLine(screen), expected);
    // The last line read is left on the row where it was typed.
    EXPECT_EQ(RowText(machine.m, static_cast<int>(c.lines.size()) - 1), c.lines.back());
  }
}

int BreakingProgram(Machine& m, std::span<const std::string>) {
  Screen s(m);
  ScreenInit(s);
  ScreenWrite(s, "waiting");
  GetKey(s);
  ScreenWrite(s, "never");
  return 7;
}

// The queued Ctrl-C ends BreakingProgram inside GetKey. "never" is not written and the status is
// 0, not 7. ^C is echoed after "waiting", and vector 0x1B and the host routines are as before.
TEST_F(ScreenFixture, CtrlBreakEndsTheProgramAndPutsTheVectorBack) {
  TestMachine machine(dir.path().string(), "\x03");
  FarPointer before = DosGetVector(machine.m, 0x1B);
  EXPECT_EQ(RunProgram(machine.m, {.entry = BreakingProgram}, {}), 0);
  EXPECT_EQ(RowText(machine.m, 0), "waiting^C");
  EXPECT_EQ(DosGetVector(machine.m, 0x1B), before);
  EXPECT_TRUE(machine.m.host_routines.empty());
}

}  // namespace
