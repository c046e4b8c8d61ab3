#include "common/runtime/text_screen.h"

#include <gtest/gtest.h>

#include "platform/bios.h"
#include "platform/console.h"

namespace {

// Reads a row's characters from page 0 at segment B800, with trailing blanks cut; an all-blank row
// gives "", since npos + 1 is 0.
std::string Row(Machine& m, int row) {
  std::string text;
  for (int col = 0; col < 80; ++col)
    text += static_cast<char>(PeekByte(m, 0xB800, static_cast<uint16_t>((row * 80 + col) * 2)));
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

uint8_t AttributeAt(Machine& m, int row, int column) {
  return PeekByte(m, 0xB800, static_cast<uint16_t>((row * 80 + column) * 2 + 1));
}

TEST(TextScreen, AWindowScrollsOnItsOwn) {
  Machine m;
  m.console.stream = false;
  TextScreen t(m);
  TextWriteLine(t, "outside");
  // Columns 11 to 20 and rows 3 to 5 become 0-based columns 10 to 19 and rows 2 to 4, ten cells
  // wide.
  TextWindow(t, 11, 3, 20, 5);
  TextColor(t, 14);
  TextBackground(t, 1);
  // The LF after "three" scrolls at the bottom row; "four, five" then fills all ten cells, so the
  // wrap scrolls once more and leaves the cursor at window row 3, column 1.
  TextWrite(t, "one\r\ntwo\r\nthree\r\nfour, five");
  EXPECT_EQ(Row(m, 0), "outside");
  // A full window row goes on to the next, which scrolls the window once more.
  EXPECT_EQ(Row(m, 2), std::string(10, ' ') + "three");
  EXPECT_EQ(Row(m, 3), std::string(10, ' ') + "four, five");
  EXPECT_EQ(Row(m, 4), "");
  EXPECT_EQ(TextWhereY(t), 3);
  EXPECT_EQ(TextWhereX(t), 1);
  // Background 1 and foreground 14 give 0x1E.
  EXPECT_EQ(AttributeAt(m, 3, 10), 0x1E);
  EXPECT_EQ(AttributeAt(m, 4, 19), 0x1E);  // the row scrolled in is blank in the attribute
  EXPECT_EQ(AttributeAt(m, 4, 20), 0x07);
}

TEST(TextScreen, PlacesOutsideTheWindowAreIgnored) {
  Machine m;
  TextScreen t(m);
  // Fifty-seven columns and 23 rows, so x 58, y 24 and any x below 1 lie outside.
  TextWindow(t, 23, 3, 79, 25);
  TextGotoXY(t, 15, 4);
  struct Case {
    int x, y;
  } outside[] = {{0, 1}, {58, 1}, {1, 24}, {-3, 2}};
  for (const Case& c : outside) {
    TextGotoXY(t, c.x, c.y);
    EXPECT_EQ(TextWhereX(t), 15);
    EXPECT_EQ(TextWhereY(t), 4);
  }
  // Column 81 is past the screen's 80.
  TextWindow(t, 10, 10, 81, 12);  // not a window on this screen
  EXPECT_EQ(TextWhereX(t), 15);
}

TEST(TextScreen, ClearingKeepsToTheWindow) {
  Machine m;
  TextScreen t(m);
  for (int row = 0; row < 25; ++row) {
    BiosSetCursor(m, row, 0);
    BiosWriteCell(m, 'x', 0x07, 80);
  }
  // Columns 5 to 10 and rows 2 to 3 become 0-based columns 4 to 9 and rows 1 to 2; (3, 2) is
  // screen column 6 of row 2, and clearing blanks columns 6 to 9 there.
  TextWindow(t, 5, 2, 10, 3);
  TextBackground(t, 4);
  TextGotoXY(t, 3, 2);
  TextClearEol(t);
  EXPECT_EQ(Row(m, 2),
            "xxxxxx    xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(AttributeAt(m, 2, 6), 0x47);
  EXPECT_EQ(TextWhereX(t), 3);
  TextClearScreen(t);
  EXPECT_EQ(Row(m, 1),
            "xxxx      xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(Row(m, 3), std::string(80, 'x'));
  EXPECT_EQ(TextWhereX(t), 1);
  EXPECT_EQ(TextWhereY(t), 1);
}

}  // namespace
