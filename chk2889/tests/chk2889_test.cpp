/*
 * Tests CHK2889 in-process on a machine whose current drive is a temporary folder, comparing all
 * 25 screen rows, the colour bytes of two cells and the files left behind. Infect2889 and
 * MakeCleanExe build infected and clean programs, so a cure can be compared with the clean
 * original byte for byte. One test also runs the built program through a shell and in a tmux
 * terminal.
 */
#include "chk2889/chk2889.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/console.h"
#include "platform/program.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"
#include "tests/support/virus2889.h"

namespace {

// The title is drawn at column 20 counted from 1, so 19 spaces come before it.
const std::string kTitleRow = std::string(19, ' ') + "Virus 2889 Checker - .EXE Version";

// A row of the file list: names from screen column 23, a verdict from column 37.
std::string ListRow(const std::string& names, const std::string& verdict = "") {
  // The window starts at column 23, so names follow 22 spaces; verdicts at window column 15 land
  // on absolute column 37, which is why the row is padded to 36.
  std::string row = std::string(22, ' ') + names;
  if (!verdict.empty()) row.resize(36, ' ');
  return row + verdict;
}

struct Chk2889Fixture : ::testing::Test {
  TempDir dir;

  int Run(std::vector<std::string> rows_expected_from_4, std::vector<std::string> args = {}) {
    TestMachine t(dir.path().string());
    int code = RunProgram(t.m, {.entry = Chk2889Main}, args);
    std::vector<std::string> rows = SplitLines(ScreenText(t.m));
    // The title row and two empty rows come first (the window starts on row 3 and opens with an
    // empty line), so expected list rows start on row 4.
    std::vector<std::string> expected = {kTitleRow, "", ""};
    expected.insert(expected.end(), rows_expected_from_4.begin(), rows_expected_from_4.end());
    expected.resize(25);
    EXPECT_EQ(rows, expected);
    // The attribute byte of the title's first cell in text memory at B800h; 4Fh is white (15) on
    // red (4).
    title_attribute = PeekByte(t.m, 0xB800, 19 * 2 + 1);
    // Row 4, column 37, counted from 0 as row 3, column 36: the first character of " <-Infected",
    // expected light red 0Ch on black.
    infected_attribute = PeekByte(t.m, 0xB800, (3 * 80 + 36) * 2 + 1);
    return code;
  }
  uint8_t title_attribute = 0, infected_attribute = 0;
};

TEST_F(Chk2889Fixture, NoProgramsGiveTheTitleAndTheClosingLine) {
  // A .COM file does not match *.EXE, so even an infected one is left alone.
  WriteFile(dir / "PLAY.COM", Infect2889(MakeCleanExe(4000, 1)));
  EXPECT_EQ(Run({ListRow("Now all files OK !")}), 0);
  EXPECT_EQ(title_attribute, 0x4F);
}

TEST_F(Chk2889Fixture, CuresGiveBackTheCleanProgram) {
  // 119 + 2881 = 3000 bytes, the smallest size examined; 70000 gives a program larger than 64 KB.
  for (uint32_t size : {119u, 5000u, 70000u}) {
    Bytes clean = MakeCleanExe(size, static_cast<uint8_t>(size));
    WriteFile(dir / "GAME.EXE", Infect2889(clean));
    EXPECT_EQ(Run({ListRow("GAME.EXE", " <-Infected"), ListRow("", " <-Corrected"),
                   ListRow("Now all files OK !")}),
              0);
    EXPECT_EQ(infected_attribute, 0x0C);
    EXPECT_EQ(ReadFile(dir / "GAME.EXE"), clean) << size;
  }
}

TEST_F(Chk2889Fixture, EachFileGetsItsVerdict) {
  Bytes not_quite = MakeCleanExe(6000, 4);
  // The last 2881 bytes begin F4 7A 2D, one off from the mark in the third byte, so the file
  // counts as virus free.
  not_quite[6000 - 2881] = 0xF4;
  not_quite[6000 - 2880] = 0x7A;
  not_quite[6000 - 2879] = 0x2D;
  Bytes clean = MakeCleanExe(4000, 1);
  WriteFile(dir / "A.EXE", Infect2889(clean));
  WriteFile(dir / "B.EXE", MakeCleanExe(2999, 2));
  WriteFile(dir / "C.EXE", MakeCleanExe(3000, 3));
  WriteFile(dir / "D.EXE", not_quite);
  WriteFile(dir / "E.EXE", Infect2889(MakeCleanExe(100, 5)));  // 2981 bytes: too small
  EXPECT_EQ(Run({ListRow("A.EXE", " <-Infected"), ListRow("", " <-Corrected"),
                 ListRow("B.EXEC.EXE", " <-Virus Free"), ListRow("D.EXE", " <-Virus Free"),
                 ListRow("E.EXENow all files OK !")}),
            0);
  EXPECT_EQ(ReadFile(dir / "A.EXE"), clean);
  EXPECT_EQ(ReadFile(dir / "D.EXE"), not_quite);
}

TEST_F(Chk2889Fixture, TheDriveArgumentChangesNothing) {
  TempDir other;
  Bytes infected = Infect2889(MakeCleanExe(4000, 1));
  WriteFile(other / "X.EXE", infected);
  TestMachine t(dir.path().string());
  // The argument names A:, yet only the current directory is searched, so the infected file on A
  // stays as it was.
  MountDrive(t.m, 'A', MakeDirectoryDrive(other.path().string(), false));
  EXPECT_EQ(RunProgram(t.m, {.entry = Chk2889Main}, std::vector<std::string>{"A:"}), 0);
  EXPECT_EQ(SplitLines(ScreenText(t.m))[3], ListRow("Now all files OK !"));
  EXPECT_EQ(ReadFile(other / "X.EXE"), infected);
}

TEST_F(Chk2889Fixture, AFileThatCannotBeWrittenStopsTheRunWithARunTimeError) {
  struct Case {
    bool write_protected_drive;
    int code;
    const char* report;
  } cases[] = {{false, 5, "Runtime error 005 at 0000:0127."},
               {true, 150, "Runtime error 150 at 0000:021E."}};
  for (const Case& c : cases) {
    TempDir d;
    Bytes clean = MakeCleanExe(4000, 1);
    Bytes infected = Infect2889(MakeCleanExe(5000, 2));
    WriteFile(d / "A.EXE", Infect2889(clean));
    WriteFile(d / "B.EXE", infected);
    // The read-only B.EXE fails to open for reading and writing: error 5 at the open site, after
    // A.EXE was already repaired.
    chmod((d / "B.EXE").c_str(), 0444);
    TestMachine t(d.path().string());
    if (c.write_protected_drive) {
      chmod((d / "B.EXE").c_str(), 0644);
      WriteFile(d / "A.EXE", infected);
      // On a write-protected drive the open succeeds but the rewrite of A.EXE fails: error 150 at
      // the write site, and the run stops at that first file.
      MountDrive(t.m, 'C', MakeDirectoryDrive(d.path().string(), true));
    }
    EXPECT_EQ(RunProgram(t.m, {.entry = Chk2889Main}, {}), c.code);
    std::string screen = ScreenText(t.m);
    EXPECT_NE(screen.find(c.report), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Now all files OK !"), std::string::npos);
    EXPECT_EQ(ReadFile(d / "B.EXE"), infected);
    // Repairs made before the error stay; nothing on a write-protected disk changes.
    EXPECT_EQ(ReadFile(d / "A.EXE"), c.write_protected_drive ? infected : clean);
  }
}

TEST(Chk2889Program, TheFinalScreenAsTextAndInTheTerminal) {
  TempDir dir;
  Bytes clean = MakeCleanExe(8000, 9);
  WriteFile(dir / "TOOL.EXE", Infect2889(clean));
  WriteFile(dir / "FREE.EXE", MakeCleanExe(3500, 1));
  std::string command = "cd " + dir.path().string() + " && DOS_DRIVES=C=. " + BinDir() + "/chk2889";
  const std::vector<std::string> list = {
      ListRow("FREE.EXE", " <-Virus Free"), ListRow("TOOL.EXE", " <-Infected"),
      ListRow("", " <-Corrected"), ListRow("Now all files OK !")};
  std::string output;
  EXPECT_EQ(RunShell(command + " C:", "", output), 0);
  std::vector<std::string> expected = {kTitleRow, "", ""};
  expected.insert(expected.end(), list.begin(), list.end());
  expected.resize(25);
  EXPECT_EQ(SplitLines(output), expected);
  EXPECT_EQ(ReadFile(dir / "TOOL.EXE"), clean);

  WriteFile(dir / "TOOL.EXE", Infect2889(clean));
  TmuxSession tmux(command);
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  std::vector<std::string> rows = SplitLines(tmux.Capture());
  // The terminal shows the 25 screen rows and the "[exit 0]" line after them.
  rows.resize(26);
  expected.push_back("[exit 0]");
  EXPECT_EQ(rows, expected);
  std::string coloured = tmux.Capture(true);
  // In the terminal the title is bright white (97) on red (41) and the verdict bright red (91).
  EXPECT_NE(coloured.find("\x1b[97m\x1b[41mVirus 2889"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[91m <-Infected"), std::string::npos) << coloured;
  EXPECT_EQ(ReadFile(dir / "TOOL.EXE"), clean);
}

}  // namespace
