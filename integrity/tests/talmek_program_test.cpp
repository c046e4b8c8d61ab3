// TALMEK run as a user runs it: from the shell, on a folder drive, in a terminal and not.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_support.h"
#include "tests/support/tmux.h"

namespace {

// Runs the built binary from inside the temporary folder, with DOS_DRIVES mapping drive C to that
// folder.
std::string Talmek(const TempDir& dir) {
  return "cd " + dir.path().string() + " && DOS_DRIVES=C=. " + BinDir() + "/talmek";
}

// Help text starts at column 10, hence nine leading blanks, on the third and eleventh rows.
const char* const kHelpRow3 = "         This program will give you some protection against the";
const char* const kHelpRow11 = "         TALMEK C to your AUTOEXEC.BAT file.";

TEST(TalmekProgram, InstallThenCheckOnAFolderDrive) {
  TempDir dir;
  WriteText(dir / "IBMDOS.COM", std::string(30000, 'D'));
  WriteText(dir / "IBMBIO.COM", std::string(20000, 'B'));
  WriteText(dir / "COMMAND.COM", std::string(25000, 'C'));
  std::string output;
  // Only the first letter of the first argument counts, so "C:" after "I" is ignored.
  EXPECT_EQ(RunShell(Talmek(dir) + " I C:", "", output), 0);
  EXPECT_EQ(output.substr(0, 20), "TALMEK Version 1.1\r\n");
  EXPECT_EQ(RunShell(Talmek(dir) + " C", "", output), 0);
  EXPECT_EQ(output,
            "TALMEK Version 1.1\r\nChecking IBMDOS.COM\r\nNo problems with IBMDOS.COM\r\n"
            "Checking IBMBIO.COM\r\nNo problems with IBMBIO.COM\r\n"
            "Checking COMMAND.COM\r\nNo problems with COMMAND.COM\r\n");
  // An unknown mode prints nothing and still exits with 0.
  EXPECT_EQ(RunShell(Talmek(dir) + " x", "", output), 0);
  EXPECT_EQ(output, "");
}

TEST(TalmekProgram, HelpAsTextWhenOutputIsNoTerminal) {
  TempDir dir;
  std::string output;
  EXPECT_EQ(RunShell(Talmek(dir), "", output), 0);
  std::vector<std::string> rows = SplitLines(output);
  // Without a terminal the help screen comes out as 25 plain text rows, the blank ones included.
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(rows[2], kHelpRow3);
  EXPECT_EQ(rows[10], kHelpRow11);
  EXPECT_EQ(rows[24], "");
}

TEST(TalmekProgram, HelpInTheTerminalIsWhiteOnBlue) {
  TempDir dir;
  TmuxSession tmux(Talmek(dir));
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  std::vector<std::string> rows = SplitLines(tmux.Capture());
  ASSERT_GE(rows.size(), 26u);
  EXPECT_EQ(rows[2], kHelpRow3);
  EXPECT_EQ(rows[10], kHelpRow11);
  EXPECT_EQ(rows[25], "[exit 0]");
  std::vector<std::string> coloured = SplitLines(tmux.Capture(true));
  // The first row begins with the bright-white foreground and blue background escapes. Row 26 is
  // the shell's exit line and carries no blue.
  EXPECT_EQ(coloured[0].rfind("\x1b[97m\x1b[44m", 0), 0u) << coloured[0];
  EXPECT_EQ(coloured[25].find("\x1b[44m"), std::string::npos);
}

}  // namespace
