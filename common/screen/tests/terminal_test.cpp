// The screen programs as a user sees them: in a real terminal (tmux), and with standard
// output and input not a terminal.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_support.h"
#include "tests/support/tmux.h"

namespace {

const std::string kScreenKeys = std::string(TOOLKIT_TEST_DIR) + "/screen_keys";

// The 1-based screen column at which a text starts in a row of UTF-8 text, 0 if absent.
size_t ColumnOf(const std::string& row, const std::string& text) {
  size_t at = row.find(text);
  if (at == std::string::npos) return 0;
  size_t column = 1;
  for (size_t i = 0; i < at; ++i) column += (row[i] & 0xC0) != 0x80;
  return column;
}

TEST(Terminal, ArrowKeysMoveTheMarkerAndTheScreenStaysAfterTheEnd) {
  TempDir dir;
  TmuxSession tmux("DOS_DRIVES=C=" + dir.path().string() + " " + kScreenKeys);
  ASSERT_TRUE(tmux.WaitFor("Keys:"));
  tmux.SendKeys({"Up", "Up", "Left", "Home", "End", "PgDn", "F1", "F10", "DC", "q", "Escape"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  std::vector<std::string> rows = SplitLines(tmux.Capture());
  ASSERT_GE(rows.size(), 26u);
  EXPECT_EQ(ColumnOf(rows[0], "╒═══"), 1u);
  EXPECT_EQ(ColumnOf(rows[0], " Keys "), 38u);
  EXPECT_EQ(ColumnOf(rows[9], "@"), 39u) << rows[9];  // two rows up, one column left
  EXPECT_NE(rows[23].find("Keys: Up Up Left Home End PgDn F1 F10 Del q"), std::string::npos)
      << rows[23];
  EXPECT_EQ(rows[25], "[exit 0]");
}

TEST(Terminal, ColoursReachTheTerminal) {
  TempDir dir;
  TmuxSession tmux("DOS_DRIVES=C=" + dir.path().string() + " " + kScreenKeys);
  ASSERT_TRUE(tmux.WaitFor("Keys:"));
  std::string screen = tmux.Capture(true);
  // Yellow frame and white marker on red, on blue.
  EXPECT_NE(screen.find("\x1b[93m\x1b[44m╒"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[41m@"), std::string::npos) << screen;
  tmux.SendKeys({"Escape"});
  EXPECT_TRUE(tmux.WaitFor("[exit 0]"));
}

TEST(Terminal, CtrlCIsCtrlBreakAndTheTerminalComesBack) {
  TempDir dir;
  TmuxSession tmux("DOS_DRIVES=C=" + dir.path().string() + " " + kScreenKeys +
                   "; stty -a | grep -o ' icanon'");
  ASSERT_TRUE(tmux.WaitFor("Keys:"));
  tmux.SendKeys({"Right", "C-c"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  std::vector<std::string> rows = SplitLines(tmux.Capture());
  EXPECT_EQ(ColumnOf(rows[11], "^C"), 41u) << rows[11];
  EXPECT_NE(tmux.Capture().find(" icanon"), std::string::npos);
}

TEST(Terminal, ACrashPutsTheTerminalBack) {
  struct Case {
    const char* key;
    const char* status;
  } cases[] = {{"X", "[exit 70]"}, {"!", "[exit 139]"}};
  for (const Case& c : cases) {
    TempDir dir;
    TmuxSession tmux("DOS_DRIVES=C=" + dir.path().string() + " " + kScreenKeys +
                     " 2>/dev/null; s=$?; stty -a | grep -o ' icanon'; (exit $s)");
    ASSERT_TRUE(tmux.WaitFor("Keys:"));
    tmux.SendKeys({"Up", c.key});
    ASSERT_TRUE(tmux.WaitFor(c.status)) << tmux.Capture();
    EXPECT_NE(tmux.Capture().find(" icanon"), std::string::npos) << c.key;
    // Colours are reset: what follows the screen has the terminal's own, not the blue.
    std::vector<std::string> rows = SplitLines(tmux.Capture(true));
    EXPECT_NE(rows[25].find("\x1b[49m"), std::string::npos) << rows[25];
  }
}

TEST(Terminal, PipedKeysAndTheFinalScreenAsText) {
  TempDir dir;
  std::string output;
  int status = RunShell("DOS_DRIVES=C=" + dir.path().string() + " " + kScreenKeys,
                        "\x1b[A\x1bOD\x1b[6~x\n\x1b", output);
  EXPECT_EQ(status, 0);
  std::vector<std::string> rows = SplitLines(output);
  ASSERT_EQ(rows.size(), 25u) << output;
  EXPECT_EQ(
      rows[0], "╒" + [] {
        std::string s;
        for (int i = 0; i < 36; ++i) s += "═";
        s += " Keys ";
        for (int i = 0; i < 36; ++i) s += "═";
        return s + "╕";
      }());
  EXPECT_EQ(ColumnOf(rows[10], "@"), 39u) << rows[10];
  // Enter is character 13, which the video font shows as a note.
  EXPECT_EQ(rows[23], "│ Keys: Up Left PgDn x ♪" + std::string(55, ' ') + "│");
}

TEST(Terminal, KeysRunningOutEndTheProgram) {
  TempDir dir;
  std::string output;
  int status =
      RunShell("DOS_DRIVES=C=" + dir.path().string() + " " + kScreenKeys + " 2>&1", "x", output);
  EXPECT_EQ(status, 255);
  EXPECT_NE(output.find("no more keys"), std::string::npos);
}

}  // namespace
