// The menu engine as a user sees it: a small menu program in a real terminal (tmux).
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_support.h"
#include "tests/support/tmux.h"

namespace {

const std::string kMenuKeys = std::string(TOOLKIT_TEST_DIR) + "/menu_keys";

std::vector<std::string> Rows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

TEST(MenuTerminal, ArrowsEnterAndEscDriveTheWindows) {
  TempDir dir;
  TmuxSession tmux("DOS_DRIVES=C=" + dir.path().string() + " " + kMenuKeys);
  ASSERT_TRUE(tmux.WaitFor("Choose a drive."));
  std::vector<std::string> rows = Rows(tmux.Capture());
  ASSERT_GE(rows.size(), 25u);
  EXPECT_EQ(rows[4], std::string(26, ' ') + "╔══ Menu ══╗") << rows[4];
  EXPECT_EQ(rows[5], std::string(26, ' ') + "║ Drives   ║") << rows[5];
  // The drive window, B chosen: written on row 1, the window stays open.
  tmux.SendKeys({"Enter", "Down", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("Chosen: 66 key 13"));
  rows = Rows(tmux.Capture());
  EXPECT_EQ(rows[8], std::string(26, ' ') + "╚═║  B:  ║═╝") << rows[8];  // over the main frame
  // Esc closes it; the question opens by its hot letter and " No " closes everything.
  tmux.SendKeys({"Escape", "q", "Right", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("Chosen: 104 key 13"));
  rows = Rows(tmux.Capture());
  // The main window is open again, on its own: the question's cells are back.
  EXPECT_EQ(rows[8], std::string(26, ' ') + "╚══════════╝") << rows[8];
  EXPECT_EQ(rows[24], "A question side by side.") << rows[24];
  // "Q" is the hot letter of Question and Quit: the first one opens; Esc, End, Enter: out.
  tmux.SendKeys({"Q"});
  ASSERT_TRUE(tmux.WaitFor("Yes"));
  tmux.SendKeys({"Escape", "End", "Enter"});
  EXPECT_TRUE(tmux.WaitFor("[exit 0]"));
}

}  // namespace
