// The tree runner on an in-process machine: a program table of the interpreter, TRAVEX and a
// child that records where it ran.
#include "treerun/travex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "command/command.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/dos_memory.h"
#include "platform/exec.h"
#include "platform/program.h"
#include "tests/support/fat_image.h"
#include "tests/support/test_support.h"

namespace {

// A global shared by every test, filled by the RECORD child; TravexMachine resets it.
struct Runs {
  std::vector<std::string> directories;  // where the child ran, with the drive
  std::vector<std::string> args;         // the child's words, last run
  bool wander = false;                   // the child leaves other directories current
};
Runs runs;

std::string Here(Machine& m) {
  // Drive 0 is A, and the directory comes without a leading backslash, so the root reads "A:\".
  std::string here = {static_cast<char>('A' + DosCurrentDisk(m)), ':', '\\'};
  return here + DosGetCurrentDirectory(m, 0).value_or("?");
}

// Records the directory and words of the run and returns 3; the tests still see TRAVEX end with 0,
// so the child's code does not become its own.
int Record(Machine& m, std::span<const std::string> args) {
  runs.directories.push_back(Here(m));
  runs.args.assign(args.begin(), args.end());
  // Moving the current directory on both drives checks that the walk keeps its own place rather
  // than relying on what is current after a run.
  if (runs.wander) {
    DosChangeDirectory(m, "A:\\");
    DosChangeDirectory(m, "C:\\");
  }
  return 3;
}

constexpr ProgramRecord kRecord{.dos_name = "RECORD.EXE", .entry = Record};
constexpr ProgramRecord kTravex{.dos_name = "TRAVEX.EXE", .entry = TravexMain, .screen = true};
constexpr ProgramRecord kCommand{
    .dos_name = "COMMAND.COM", .entry = CommandMain, .image_paragraphs = kInterpreterParagraphs};

const ProgramRecord* FindTestProgram(std::string_view name) {
  for (const ProgramRecord* p : {&kRecord, &kTravex, &kCommand}) {
    std::string_view dos = p->dos_name;
    std::string upper;
    // Only ASCII letters are raised, so "record" becomes "RECORD" and matches the part of
    // RECORD.EXE before the dot; "record.exe" matches the whole name.
    for (char c : name) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    if (upper == dos || upper == dos.substr(0, dos.find('.'))) return p;
  }
  return nullptr;
}

std::vector<std::string> Rows(Machine& m) { return ScreenRows(ScreenText(m)); }

const std::string kTitle =
    "Runs Your program through all subdirectories of a drive, one after another";
const std::string kUsage = "Usage: TRAVEX <command-line> <drivespec>.";

// Drive C holds the toolkit's folder TOOLS, where TRAVEX starts; drive A is walked.
struct TravexMachine {
  explicit TravexMachine(std::unique_ptr<Drive> a_drive = nullptr) : t(c.path().string()) {
    std::filesystem::create_directory(c / "TOOLS");
    t.m.find_program = FindTestProgram;
    MountDrive(t.m, 'A',
               a_drive ? std::move(a_drive) : MakeDirectoryDrive(a.path().string(), false));
    DosChangeDirectory(t.m, "C:\\TOOLS");
    // Without this reset, runs recorded by the previous test would carry over.
    runs = {};
  }
  int Run(const std::vector<std::string>& args) {
    // Memory is set up afresh before each load. The tail is every word with a leading space, so
    // {"record", "A:"} gives " record A:".
    InitDosMemory(t.m);
    std::string tail;
    for (const std::string& word : args) tail += " " + word;
    t.m.process = *DosLoadProgram(t.m, kTravex, HostEnvironment(t.m), tail);
    return RunProgram(t.m, kTravex, args);
  }
  TempDir c, a;
  TestMachine t;
};

TEST(Travex, TooFewArgumentsOrNoSuchDriveRunNothing) {
  std::vector<std::vector<std::string>> cases = {
      {}, {"record"}, {"record", "Q:"}, {"record", "1"}, {"record", ""}, {"record", "{"}};
  for (const auto& args : cases) {
    // Each case gets a fresh machine; no argument list holds a drive that TRAVEX accepts, so only
    // the title and usage appear and C:\TOOLS stays current.
    TravexMachine r;
    EXPECT_EQ(r.Run(args), 0);
    EXPECT_TRUE(runs.directories.empty()) << args.size();
    std::vector<std::string> rows = Rows(r.t.m);
    EXPECT_EQ(rows[0], kTitle);
    EXPECT_EQ(rows[1], kUsage);
    EXPECT_EQ(Here(r.t.m), "C:\\TOOLS");
  }
}

TEST(Travex, EveryDirectoryBeforeItsSubdirectoriesAndSiblingsInFindOrder) {
  TravexMachine r;
  std::filesystem::create_directories(r.a / "B");
  std::filesystem::create_directories(r.a / "A/A1");
  WriteText(r.a / "FILE.TXT", "x");
  WriteText(r.a / "A/NOTE.TXT", "x");
  EXPECT_EQ(r.Run({"record", "one", "two", "a:"}), 0);
  // Each directory comes before its subdirectories, so A and A\A1 finish before B; the files add
  // no runs, and lowercase "a:" is accepted.
  EXPECT_EQ(runs.directories, (std::vector<std::string>{"A:\\", "A:\\A", "A:\\A\\A1", "A:\\B"}));
  // The drive argument never reaches the command.
  EXPECT_EQ(runs.args, (std::vector<std::string>{"one", "two"}));
  // Back in the start directory; the walked drive left at its root.
  EXPECT_EQ(Here(r.t.m), "C:\\TOOLS");
  // Drive number 1 here is A, and an empty path is its root.
  EXPECT_EQ(DosGetCurrentDirectory(r.t.m, 1).value_or("?"), "");
}

TEST(Travex, ARootWithoutSubdirectoriesRunsOnce) {
  TravexMachine r;
  WriteText(r.a / "FILE.TXT", "x");
  r.Run({"record", "A:"});
  EXPECT_EQ(runs.directories, (std::vector<std::string>{"A:\\"}));
}

TEST(Travex, TheWalkFollowsItsOwnRecordsWhateverTheCommandLeavesCurrent) {
  TravexMachine r;
  std::filesystem::create_directories(r.a / "A/A1");
  std::filesystem::create_directories(r.a / "B");
  runs.wander = true;
  r.Run({"record", "A:"});
  EXPECT_EQ(runs.directories, (std::vector<std::string>{"A:\\", "A:\\A", "A:\\A\\A1", "A:\\B"}));
  EXPECT_EQ(Here(r.t.m), "C:\\TOOLS");
}

TEST(Travex, RowThreeShowsTheDirectoryAndWipesALongerOne) {
  TravexMachine r;
  std::filesystem::create_directories(r.a / "LONGNAME/DEEPER/DEEPEST");
  std::filesystem::create_directories(r.a / "Z");
  // The longer A:\LONGNAME\DEEPER\DEEPEST is shown before Z. rows[2] reading exactly "A:\Z" shows
  // that its leftover characters were cleared.
  r.Run({"record", "A:"});
  std::vector<std::string> rows = Rows(r.t.m);
  EXPECT_EQ(rows[0], kTitle);
  EXPECT_EQ(rows[2], "A:\\Z");
  EXPECT_EQ(rows[3], "");
}

TEST(Travex, ACommandThatCannotStartIsReportedInEachDirectory) {
  TravexMachine r;
  std::filesystem::create_directories(r.a / "SUB");
  // An empty comspec leaves no interpreter, so the child never runs and each directory shows the
  // failure instead.
  r.t.m.comspec = "";
  EXPECT_EQ(r.Run({"record", "A:"}), 0);
  EXPECT_TRUE(runs.directories.empty());
  std::vector<std::string> rows = Rows(r.t.m);
  EXPECT_EQ(rows[2], "A:\\SUB");
  EXPECT_EQ(rows[3], "Unable to run command C:\\TOOLS\\record");
}

TEST(Travex, TheCommandIsCutAt255Characters) {
  TravexMachine r;
  std::string long_word(300, 'x');
  r.t.m.comspec = "";
  r.Run({"record", long_word, "A:"});
  std::string expected = "Unable to run command C:\\TOOLS\\record " + long_word;
  // 22 is the length of "Unable to run command ", so the expected text holds 255 characters of the
  // command line.
  expected.resize(22 + 255);
  std::string shown;
  std::vector<std::string> rows = Rows(r.t.m);
  // Rows 4 to 7, padded to 80 columns and joined, give the wrapped message; the character after
  // the 277th must be a blank.
  for (int row = 3; row < 7; ++row) shown += rows[row] + std::string(80 - rows[row].size(), ' ');
  EXPECT_EQ(shown.substr(0, expected.size() + 1), expected + " ");
}

TEST(Travex, NoDirectoryBelowLevel100IsEntered) {
  // A tree 120 deep, and a link to an ancestor that makes an endless one.
  {
    TravexMachine r;
    std::string path = r.a.path().string();
    for (int i = 0; i < 120; ++i) path += "/D";
    std::filesystem::create_directories(path);
    r.Run({"record", "A:"});
    // The root counts as level 1, so 100 runs reach 99 D's deep and the last 21 directories are
    // never entered.
    ASSERT_EQ(runs.directories.size(), 100u);
    EXPECT_EQ(std::count(runs.directories.back().begin(), runs.directories.back().end(), 'D'), 99);
    EXPECT_EQ(Here(r.t.m), "C:\\TOOLS");
  }
  {
    TravexMachine r;
    std::filesystem::create_directories(r.a / "A");
    // LOOP points back at the root, so A:\A\LOOP\A is the root's A again, fourth after A:\, A:\A
    // and A:\A\LOOP.
    std::filesystem::create_directory_symlink("..", r.a / "A/LOOP");
    EXPECT_EQ(r.Run({"record", "A:"}), 0);
    // The host stops following links after a few dozen in one path; deeper is not entered.
    ASSERT_GE(runs.directories.size(), 4u);
    EXPECT_LE(runs.directories.size(), 100u);
    EXPECT_EQ(runs.directories[3], "A:\\A\\LOOP\\A");
    EXPECT_EQ(Here(r.t.m), "C:\\TOOLS");
  }
}

// An image made by mkfs.fat, its directories made with mmd in the order given.
struct ImageTree {
  ImageTree() : image("", "1440") {}
  FatImage image;
  std::unique_ptr<Drive> Mount() const { return MakeImageDrive(image.path, false); }
};

TEST(Travex, OnAnImageFindOrderAndAttributesDecide) {
  ImageTree tree;
  // Creation order is find order, so ZED and its INNER come before ALPHA. Hidden and system
  // directories are passed over with everything under them, as HIDDEN\UNDER shows, while archive
  // and read-only ones are walked.
  for (const char* d : {"ZED", "ALPHA", "HIDDEN", "SYSTEM", "ARCHIVE", "READONLY", "ZED/INNER"})
    tree.image.MakeDirectory(d);
  tree.image.MakeDirectory("HIDDEN/UNDER");
  tree.image.Attributes("+h", "HIDDEN");
  tree.image.Attributes("+s", "SYSTEM");
  tree.image.Attributes("+a", "ARCHIVE");
  tree.image.Attributes("+r", "READONLY");
  TravexMachine r(tree.Mount());
  r.Run({"record", "A:"});
  EXPECT_EQ(runs.directories,
            (std::vector<std::string>{"A:\\", "A:\\ZED", "A:\\ZED\\INNER", "A:\\ALPHA",
                                      "A:\\ARCHIVE", "A:\\READONLY"}));
}

TEST(Travex, AnImageDirectoryThatCannotBeEnteredIsPassedOver) {
  ImageTree tree;
  tree.image.MakeDirectory("PLUS");
  tree.image.MakeDirectory("PLUS/INNER");
  tree.image.MakeDirectory("NEXT");
  // Make the entry's name "PL+S", a name DOS refuses in a path.
  Bytes disk = ReadFile(tree.image.path);
  // Eight name characters and three extension characters, space-padded, as a FAT directory entry
  // holds them; the first match is taken as the PLUS entry.
  const std::string entry = "PLUS       ";
  auto at = std::search(disk.begin(), disk.end(), entry.begin(), entry.end());
  ASSERT_NE(at, disk.end());
  at[2] = '+';
  WriteFile(tree.image.path, disk);
  TravexMachine r(tree.Mount());
  r.Run({"record", "A:"});
  // INNER under the renamed entry is not reached either, and the walk goes on with NEXT.
  EXPECT_EQ(runs.directories, (std::vector<std::string>{"A:\\", "A:\\NEXT"}));
}

}  // namespace
