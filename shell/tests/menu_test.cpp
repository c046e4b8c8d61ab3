#include "shell/menu.h"

#include <gtest/gtest.h>

#include "platform/bios.h"
#include "platform/console.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kDouble = "\xC9\xC8\xBB\xBC\xCD\xBA";
constexpr const char* kNoFrame = "\xFF\xFF\xFF\xFF\xFF\xFF";
// Frame, header, text, highlight, hot letter, hint.
constexpr MenuColours kColours = {0x6B, 0x30, 0x0F, 0x4E, 0x0C, 0x0E};

constexpr const char* kUp = "\x1b[A";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kRight = "\x1b[C";
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kHome = "\x1b[H";
constexpr const char* kEnd = "\x1b[F";
constexpr const char* kEsc = "\x1b";

// The screen below row 25: nothing may be written there.
constexpr uint16_t kBeyondScreen = 80 * 25 * 2;

// A machine with a screen and a menu engine, the screen filled with a pattern so that what
// the menus leave behind shows.
struct Rig {
  explicit Rig(const std::string& dir, const std::string& keys = "") : t(dir, keys), s(t.m), e(s) {
    for (int at = 0; at < 80 * 25; ++at)
      PokeWord(t.m, 0xB800, static_cast<uint16_t>(at * 2), 0x0700 | ('a' + at % 26));
    for (uint16_t at = kBeyondScreen; at < kBeyondScreen + 200; at += 2)
      PokeWord(t.m, 0xB800, at, 0x5A5A);
    ScreenInit(s);
  }
  TestMachine t;
  Screen s;
  MenuEngine e;
};

uint16_t Cell(Machine& m, int column, int row, uint16_t segment = 0xB800) {
  return PeekWord(m, segment, static_cast<uint16_t>(((row - 1) * 80 + column - 1) * 2));
}
uint8_t Attr(Machine& m, int column, int row) { return Cell(m, column, row) >> 8; }

// The characters of a screen row from a column on.
std::string Text(Machine& m, int row, int column = 1, int length = 80, uint16_t segment = 0xB800) {
  std::string text;
  for (int c = column; c < column + length && c <= 80; ++c)
    text += static_cast<char>(Cell(m, c, row, segment) & 0xFF);
  return text;
}

std::vector<uint16_t> Cells(Machine& m) {
  std::vector<uint16_t> cells;
  for (uint16_t at = 0; at < kBeyondScreen + 200; at += 2) cells.push_back(PeekWord(m, 0xB800, at));
  return cells;
}

bool BeyondUntouched(Machine& m) {
  for (uint16_t at = kBeyondScreen; at < kBeyondScreen + 200; at += 2)
    if (PeekWord(m, 0xB800, at) != 0x5A5A) return false;
  return true;
}

// A main window at column 27, row 5 with three entries and a hint row, no children.
MenuTree* BuildMain(MenuEngine& e) {
  MenuTree* tree = CreateMenuTree(e, "0", nullptr);
  OpenWindowLevel(e, 27, 5, 25, kVertical, kDouble, kColours, " Main ");
  AddEntry(e, "Drive", 1, 1, 1, "Choose the drive");
  AddEntry(e, "Info", 2, 1, 2, "About");
  AddEntry(e, "Exit", 3, 2, 3, "");
  CloseWindowLevel(e);
  ResetHighlights(e, tree);
  return tree;
}

struct MenuTest : ::testing::Test {
  TempDir dir;
};

TEST_F(MenuTest, DrawsTheWindowAsItsCornersAndEntriesSay) {
  Rig r(dir.path().string(), "\r");
  MenuTree* tree = BuildMain(r.e);
  MenuWindow& w = *tree->root;
  EXPECT_EQ(w.right, 35);  // left + length 5 + 4 - 1
  EXPECT_EQ(w.bottom, 9);  // top + 1 + three entries
  CursorPlace before = SaveCursor(r.s);
  uint8_t key = 99;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 1);
  EXPECT_EQ(key, 13);
  Machine& m = r.t.m;
  EXPECT_EQ(Text(m, 5, 27, 9), "\xC9 Main \xCD\xBB");  // header centred: 27 + (9 - 6) div 2
  EXPECT_EQ(Text(m, 6, 27, 9), "\xBA Drive \xBA");
  EXPECT_EQ(Text(m, 7, 27, 9), "\xBA Info  \xBA");
  EXPECT_EQ(Text(m, 8, 27, 9), "\xBA Exit  \xBA");
  EXPECT_EQ(Text(m, 9, 27, 9), "\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC");
  EXPECT_EQ(Cell(m, 26, 6), 0x0700 | ('a' + (5 * 80 + 25) % 26));  // left of the window
  EXPECT_EQ(Cell(m, 36, 6), 0x0700 | ('a' + (5 * 80 + 35) % 26));  // right of it
  EXPECT_EQ(Attr(m, 27, 5), 0x6B);
  EXPECT_EQ(Attr(m, 29, 5), 0x30);
  for (int c = 28; c <= 34; ++c) EXPECT_EQ(Attr(m, c, 6), 0x4E) << c;
  // Plain entries: the hot letter at hot position + 1 (the leading blank) in its colour.
  EXPECT_EQ(Attr(m, 28, 7), 0x0F);
  EXPECT_EQ(Attr(m, 29, 7), 0x0C);
  EXPECT_EQ(Attr(m, 30, 7), 0x0F);
  EXPECT_EQ(Attr(m, 30, 8), 0x0C);  // 'x' of Exit
  EXPECT_EQ(Attr(m, 29, 8), 0x0F);
  EXPECT_EQ(Text(m, 25), "Choose the drive" + std::string(64, ' '));
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(Attr(m, c, 25), 0x0E);
  // The cursor came back in place and shape.
  CursorPlace after = SaveCursor(r.s);
  EXPECT_EQ(after.column, before.column);
  EXPECT_EQ(after.row, before.row);
  EXPECT_EQ(after.start, before.start);
  EXPECT_TRUE(BeyondUntouched(m));
}

TEST_F(MenuTest, KeysOfAVerticalRoot) {
  struct Case {
    std::string keys;
    int32_t code;
    uint8_t key;
  } cases[] = {
      {"\r", 1, 13},
      {std::string(kDown) + "\r", 2, 13},
      {std::string(kUp) + "\r", 3, 13},  // up from the first entry: the last
      {std::string(kDown) + kDown + kDown + "\r", 1, 13},
      {std::string(kEnd) + "\r", 3, 13},
      {std::string(kEnd) + kHome + "\r", 1, 13},
      {std::string(kLeft) + kRight + "\r", 1, 13},  // no parent, no child: nothing
      {"x", 3, 13},
      {"X", 3, 13},
      {"i", 2, 13},
      {"q\r", 1, 13},
      {std::string(kDown) + kEsc, 2, 27},
      {std::string(kDown) + "0", 2, '0'},
  };
  for (const Case& c : cases) {
    Rig r(dir.path().string(), c.keys);
    MenuTree* tree = BuildMain(r.e);
    uint8_t key = 0;
    EXPECT_EQ(ChooseFromMenu(r.e, tree, key), c.code) << c.keys;
    EXPECT_EQ(key, c.key) << c.keys;
  }
}

TEST_F(MenuTest, ChangingTheHighlightRedrawsTheOldEntryPlain) {
  Rig r(dir.path().string(), std::string(kDown) + "\r");
  MenuTree* tree = BuildMain(r.e);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 2);
  Machine& m = r.t.m;
  EXPECT_EQ(Attr(m, 28, 6), 0x0F);
  EXPECT_EQ(Attr(m, 29, 6), 0x0C);  // 'D' is the hot letter again
  EXPECT_EQ(Attr(m, 29, 7), 0x4E);
  EXPECT_EQ(Text(m, 25), "About" + std::string(75, ' '));
}

TEST_F(MenuTest, AHotKeyPicksTheFirstMatchAndNeverAByteAbove127) {
  Rig r(dir.path().string(),
        "\x8F\r"
        "b");
  MenuTree* tree = CreateMenuTree(r.e, "", nullptr);
  OpenWindowLevel(r.e, 1, 1, 0, kVertical, kDouble, kColours, "");
  AddEntry(r.e, "Alpha", 1, 1, 1, "");
  AddEntry(r.e, "\x8F\xE0\xAE", 2, 1, 2, "");  // Cyrillic letters
  AddEntry(r.e, "Bravo", 3, 1, 3, "");
  AddEntry(r.e, "beta", 4, 1, 4, "");
  CloseWindowLevel(r.e);
  ResetHighlights(r.e, tree);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 1);  // 8Fh: no hot key; Enter: the first entry
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 3);  // "b" is "B": Bravo before beta
  EXPECT_EQ(key, 13);
  EXPECT_EQ(Attr(r.t.m, 2, 4), 0x4E);
}

TEST_F(MenuTest, AHotPositionBeyondTheTextIsNoHotLetter) {
  Rig r(dir.path().string(), " \r");
  MenuTree* tree = CreateMenuTree(r.e, "", nullptr);
  OpenWindowLevel(r.e, 1, 1, 0, kVertical, kDouble, kColours, "");
  AddEntry(r.e, "Longer entry", 1, 1, 1, "");
  AddEntry(r.e, "Ab", 2, 5, 2, "");  // position 5 lies in the padding
  CloseWindowLevel(r.e);
  ResetHighlights(r.e, tree);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 1);  // the blank matched nothing
  for (int c = 2; c <= 15; ++c) EXPECT_EQ(Attr(r.t.m, c, 3), 0x0F) << c;
}

// A vertical root whose entries own a horizontal question, a horizontal window of one
// entry, and nothing.
MenuTree* BuildNested(MenuEngine& e, const char* select = "0") {
  MenuTree* tree = CreateMenuTree(e, select, nullptr);
  OpenWindowLevel(e, 1, 1, 25, kVertical, kDouble, kColours, "Root");
  AddEntry(e, "Ask", 1, 1, 10, "Root hint");
  OpenWindowLevel(e, 30, 2, 25, kHorizontal, kDouble, kColours, "");
  AddEntry(e, " Yes ", 2, 2, 11, "Yes hint");
  AddEntry(e, " No ", 8, 2, 12, "No hint");
  CloseWindowLevel(e);
  AddEntry(e, "Other", 2, 1, 20, "Other hint");
  OpenWindowLevel(e, 30, 10, 25, kHorizontal, kDouble, kColours, "");
  AddEntry(e, " One ", 1, 2, 21, "One hint");
  CloseWindowLevel(e);
  AddEntry(e, "Plain", 3, 1, 30, "");
  CloseWindowLevel(e);
  ResetHighlights(e, tree);
  return tree;
}

TEST_F(MenuTest, UpInAHorizontalChildMovesTheVerticalParentAndOpensItsChild) {
  Rig r(dir.path().string(), std::string(kDown) + "\r" + kUp + kRight + "\r");
  Machine& m = r.t.m;
  std::vector<uint16_t> clean = Cells(m);
  MenuTree* tree = BuildNested(r.e);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 12);  // Other, its window, Up: Ask's window, No
  EXPECT_EQ(key, 13);
  // The window of Other is gone, the question is open.
  for (int c = 30; c <= 37; ++c) EXPECT_EQ(Cell(m, c, 11), clean[(10 * 80 + c - 1)]) << c;
  EXPECT_EQ(Text(m, 3, 30, 14),
            "\xBA"
            " "
            " Yes "
            " "
            " No "
            " "
            "\xBA");
  EXPECT_EQ(Attr(m, 38, 3), 0x4E);
  EXPECT_EQ(Text(m, 25, 1, 7), "No hint");
  EXPECT_EQ(Attr(m, 2, 2), 0x4E);  // the parent's highlight moved up to Ask
  EXPECT_EQ(Attr(m, 2, 3), 0x0F);
  EXPECT_EQ(Attr(m, 3, 3), 0x0C);
}

TEST_F(MenuTest, EscClosesAChildAndPutsBackTheParentsHintRow) {
  Rig r(dir.path().string(), std::string("\r") + kEsc + "0");
  Machine& m = r.t.m;
  MenuTree* tree = BuildNested(r.e);
  uint8_t key;
  std::vector<uint16_t> clean = Cells(m);
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 10);  // the select key: Ask's code at the root
  EXPECT_EQ(key, '0');
  EXPECT_EQ(Text(m, 25), "Root hint" + std::string(71, ' '));
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(Attr(m, c, 25), 0x0E);
  for (int c = 30; c <= 44; ++c)
    for (int row = 2; row <= 4; ++row) EXPECT_EQ(Cell(m, c, row), clean[(row - 1) * 80 + c - 1]);
  // Closing everything gives the first screen back.
  CloseAllMenuWindows(r.e, tree, false);
  EXPECT_EQ(Cells(m), clean);
  EXPECT_FALSE(tree->active);
}

TEST_F(MenuTest, TheSelectKeyChoosesWithoutOpeningTheChild) {
  Rig r(dir.path().string(), "0");
  MenuTree* tree = BuildNested(r.e);
  std::vector<uint16_t> clean = Cells(r.t.m);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 10);
  for (int c = 30; c <= 44; ++c) EXPECT_EQ(Cell(r.t.m, c, 3), clean[2 * 80 + c - 1]);
}

TEST_F(MenuTest, LeftAndRightInAPullDownMoveAlongTheBar) {
  Rig r(dir.path().string(), std::string("\r") + kRight + "\r" + kLeft + kLeft + kDown + "\r");
  MenuTree* tree = CreateMenuTree(r.e, "", nullptr);
  OpenWindowLevel(r.e, 1, 1, 0, kHorizontal, kNoFrame, kColours, "");
  const char* names[] = {"File", "Edit", "Help"};
  for (int i = 0; i < 3; ++i) {
    AddEntry(r.e, names[i], static_cast<uint8_t>(i * 6), 1, 100 + i, "");
    OpenWindowLevel(r.e, static_cast<uint8_t>(1 + i * 6), 2, 0, kVertical, kDouble, kColours, "");
    AddEntry(r.e, "First", 1, 1, 10 * (i + 1) + 1, "");
    AddEntry(r.e, "Second", 2, 1, 10 * (i + 1) + 2, "");
    CloseWindowLevel(r.e);
  }
  CloseWindowLevel(r.e);
  ResetHighlights(r.e, tree);
  uint8_t key;
  // File's pull-down, Right: Edit's, Enter: its first entry.
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 21);
  // Left, Left from Edit's pull-down: File's, then Help's (the bar wraps); Down, Enter.
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 32);
  EXPECT_EQ(Text(r.t.m, 1, 1, 17), "File  Edit  Help ");
  EXPECT_EQ(Attr(r.t.m, 13, 1), 0x4E);
  EXPECT_EQ(Attr(r.t.m, 1, 1), 0x0C);  // no frame: the hot letter at the hot position
}

TEST_F(MenuTest, AnEmptyChildWindowTakesEveryKey) {
  const std::string keys[] = {kUp, kDown, kLeft, kRight, kHome, kEnd, "\r", "0", "T", " ", kEsc};
  for (uint8_t parent : {kVertical, kHorizontal}) {
    for (uint8_t child : {kVertical, kHorizontal}) {
      for (const char* frame : {kDouble, kNoFrame}) {
        Rig r(dir.path().string());
        std::vector<uint16_t> clean = Cells(r.t.m);
        for (const std::string& k : keys) {
          MenuTree* tree = CreateMenuTree(r.e, "0", nullptr);
          OpenWindowLevel(r.e, 10, 3, 25, parent, kDouble, kColours, "Top");
          AddEntry(r.e, "Tools", 1, 1, 5, "Tools hint");
          OpenWindowLevel(r.e, 12, 6, 25, child, frame, kColours, "Empty");
          CloseWindowLevel(r.e);
          AddEntry(r.e, "Quit", parent == kVertical ? 2 : 8, 1, 6, "Quit hint");
          CloseWindowLevel(r.e);
          ResetHighlights(r.e, tree);
          // Enter opens the empty window; then the key; then Esc until the root answers.
          ConsoleScriptKeys(r.t.m, "\r" + k + kEsc + kEsc);
          uint8_t key;
          int32_t code = ChooseFromMenu(r.e, tree, key);
          EXPECT_TRUE(code == 5 || code == 6) << k << " " << code;
          EXPECT_FALSE(r.e.menu_error);
          CloseAllMenuWindows(r.e, tree, true);
          EXPECT_EQ(Cells(r.t.m), clean) << int(parent) << int(child) << k;
          while (KeyWaiting(r.s)) GetKey(r.s);
        }
      }
    }
  }
}

TEST_F(MenuTest, AWindowTallerThanTheScreenIsCutAtRow25) {
  Rig r(dir.path().string(), std::string(kEnd) + "\r");
  MenuTree* tree = CreateMenuTree(r.e, "", nullptr);
  OpenWindowLevel(r.e, 5, 20, 0, kVertical, kDouble, kColours, "");
  for (int i = 1; i <= 10; ++i)
    AddEntry(r.e, "Entry " + std::to_string(i), static_cast<uint8_t>(i), 1, i, "");
  CloseWindowLevel(r.e);
  ResetHighlights(r.e, tree);
  EXPECT_EQ(tree->root->bottom, 25);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 10);  // End: the last entry, though not shown
  EXPECT_EQ(Text(r.t.m, 24, 5, 12), "\xBA Entry 4  \xBA");
  EXPECT_EQ(Text(r.t.m, 25, 5, 12), "\xC8 Entry 5  \xBC");
  EXPECT_TRUE(BeyondUntouched(r.t.m));
}

TEST_F(MenuTest, AWindowOverItsOwnHintRowLeavesNothingBehind) {
  Rig r(dir.path().string(), std::string(kEnd) + "\r");
  std::vector<uint16_t> clean = Cells(r.t.m);
  MenuTree* tree = CreateMenuTree(r.e, "", nullptr);
  OpenWindowLevel(r.e, 5, 22, 25, kVertical, kDouble, kColours, "");
  for (int i = 1; i <= 3; ++i)
    AddEntry(r.e, "Entry " + std::to_string(i), static_cast<uint8_t>(i), 1, i, "Hint");
  CloseWindowLevel(r.e);
  ResetHighlights(r.e, tree);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 3);
  EXPECT_EQ(Text(r.t.m, 25, 1, 4), "Hint");
  CloseAllMenuWindows(r.e, tree, false);
  EXPECT_EQ(Cells(r.t.m), clean);
}

TEST_F(MenuTest, NothingIsWrittenPastColumn80OrRow25) {
  Rig r(dir.path().string(), "\r\r");
  Machine& m = r.t.m;
  std::vector<uint16_t> clean = Cells(m);
  MenuTree* tree = CreateMenuTree(r.e, "", nullptr);
  OpenWindowLevel(r.e, 75, 3, 25, kVertical, kDouble, kColours,
                  "A header much longer than the window");
  AddEntry(r.e, "A rather long entry text", 1, 3, 1, std::string(100, 'h') + "tail");
  OpenWindowLevel(r.e, 70, 200, 40, kHorizontal, kDouble, kColours, "");
  AddEntry(r.e, "Seen", 1, 1, 2, "");
  AddEntry(r.e, "Beyond", 15, 1, 3, "");
  CloseWindowLevel(r.e);
  CloseWindowLevel(r.e);
  ResetHighlights(r.e, tree);
  EXPECT_EQ(tree->root->right, 80);
  MenuWindow& low = *tree->root->first->child;
  EXPECT_EQ(low.top, 25);
  EXPECT_EQ(low.hint_row, 0);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 2);
  EXPECT_TRUE(BeyondUntouched(m));
  // Rows 3 and 4 hold the window from column 75 on; the next rows start as they were.
  EXPECT_EQ(Text(m, 3, 75, 6), "A head");  // cut to the width, from the left corner
  EXPECT_EQ(Text(m, 4, 75, 6), "\xBA A ra");
  EXPECT_EQ(Text(m, 25, 1, 69), std::string(69, 'h'));  // the child covers the rest
  for (int row = 4; row <= 6; ++row) EXPECT_EQ(Cell(m, 1, row), clean[(row - 1) * 80]) << row;
  // The horizontal window on row 25: its frame row, entries on row 26 are not drawn.
  EXPECT_EQ(Cell(m, 70, 25) & 0xFF, 0xC8);
}

TEST_F(MenuTest, ColoursGoThroughTheColourMap) {
  TempDir d;
  TestMachine t(d.path().string(), "\r");
  SetAdapter(t.m, Adapter::kMda);
  BiosSetMode(t.m, 7);
  Screen s(t.m);
  ScreenInit(s);
  MenuEngine e(s);
  MenuTree* tree = BuildMain(e);
  uint8_t key;
  ChooseFromMenu(e, tree, key);
  auto attr = [&](int c, int row) {
    return PeekWord(t.m, 0xB000, static_cast<uint16_t>(((row - 1) * 80 + c - 1) * 2)) >> 8;
  };
  EXPECT_EQ(attr(28, 6), 0x70);  // 4Eh highlight
  EXPECT_EQ(attr(29, 5), 0x70);  // 30h header
  EXPECT_EQ(attr(28, 7), 0x0F);
  EXPECT_EQ(attr(27, 5), 0x70);  // 6Bh: light grey on light grey, so reverse video
}

Machine* routine_machine = nullptr;
bool cursor_hidden_while_drawing = false;

void Bracket(std::string& shown, std::string_view text, int32_t code) {
  shown = "[" + std::string(text) + std::to_string(code) + "]";
  cursor_hidden_while_drawing = BiosReadCursor(*routine_machine).start == 32;
}

TEST_F(MenuTest, TheTextRoutineMayRewriteWhatIsShown) {
  Rig r(dir.path().string(), "\r");
  routine_machine = &r.t.m;
  MenuTree* tree = CreateMenuTree(r.e, "", Bracket);
  OpenWindowLevel(r.e, 1, 1, 0, kVertical, kNoFrame, kColours, "");
  AddEntry(r.e, "Go", 0, 1, 7, "");
  CloseWindowLevel(r.e);
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 7);
  EXPECT_EQ(Text(r.t.m, 1, 1, 5), "[Go7]");
  EXPECT_TRUE(cursor_hidden_while_drawing);
  EXPECT_NE(BiosReadCursor(r.t.m).start, 32);
}

TEST_F(MenuTest, WindowsStayOpenBetweenCallsUntilAllAreClosed) {
  Rig r(dir.path().string(), std::string(kDown) + "\r\r\r");
  Machine& m = r.t.m;
  std::vector<uint16_t> clean = Cells(m);
  MenuTree* tree = BuildNested(r.e);
  size_t built = r.s.heap_free;
  uint8_t key;
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 21);
  size_t open = r.s.heap_free;
  EXPECT_LT(open, built);
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 21);  // the child is still on top
  EXPECT_EQ(r.s.heap_free, open);
  CloseAllMenuWindows(r.e, tree, false);
  EXPECT_EQ(Cells(m), clean);
  EXPECT_EQ(r.s.heap_free, built);
  // The root comes back with Other still highlighted; after a reset, Ask.
  ConsoleScriptKeys(m, "0");
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 20);
  CloseAllMenuWindows(r.e, tree, true);
  ConsoleScriptKeys(m, "0");
  EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 10);
}

TEST_F(MenuTest, MemoryRunningShortStopsTheEngine) {
  {
    // Too little for the tree's record: nothing is built and no key is read.
    Rig r(dir.path().string());
    r.s.heap_free = 40;
    MenuTree* tree = BuildMain(r.e);
    EXPECT_EQ(tree, nullptr);
    EXPECT_TRUE(r.e.menu_error);
    uint8_t key = 5;
    EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 0);
    EXPECT_EQ(key, 0);
  }
  {
    // Enough to build, not to keep the cells under the root.
    Rig r(dir.path().string());
    std::vector<uint16_t> clean = Cells(r.t.m);
    MenuTree* tree = BuildMain(r.e);
    r.s.heap_free = 9 * 5 * 2 - 1;
    uint8_t key = 5;
    EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 0);
    EXPECT_EQ(key, 0);
    EXPECT_TRUE(r.e.menu_error);
    EXPECT_EQ(Cells(r.t.m), clean);
    EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 0);
  }
  {
    // The root opens; its child's cells do not fit: 0 with key 0, the root stays.
    Rig r(dir.path().string(), "\r");
    MenuTree* tree = BuildNested(r.e);
    size_t root = 9 * 5 * 2 + 80 * 2 + 8;  // cells, hint row, stack node
    r.s.heap_free = root + 80;             // the child's 84 bytes of cells do not fit
    uint8_t key = 5;
    EXPECT_EQ(ChooseFromMenu(r.e, tree, key), 0);
    EXPECT_EQ(key, 0);
    EXPECT_TRUE(r.e.menu_error);
    EXPECT_EQ(Text(r.t.m, 1, 1, 6), "\xC9\xCDRoot");
    EXPECT_EQ(r.s.heap_free, 80u);
  }
  {
    // Short in the middle of building: the rest is not built.
    Rig r(dir.path().string());
    r.s.heap_free = 49 + 43 + 7 + 8 + 26 + 6 + 17;  // tree, window, header, node, Drive
    MenuTree* tree = BuildMain(r.e);
    EXPECT_TRUE(r.e.menu_error);
    EXPECT_EQ(tree->root->first, tree->root->last);
  }
}

}  // namespace
