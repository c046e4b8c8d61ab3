// The built tree runner as a user runs it: from C:\TOOLS over drive A, a folder or an image.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fat_image.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"
#include "tests/support/virus2889.h"

namespace {

std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

const std::string kTitle =
    "Runs Your program through all subdirectories of a drive, one after another";
const std::string kUsage = "Usage: TRAVEX <command-line> <drivespec>.";

// Drive C with the toolkit's folder TOOLS, the start directory; drive A is a folder or an
// image.
struct Drives {
  explicit Drives(const std::string& image = "") : a_path(image) {
    std::filesystem::create_directory(work / "TOOLS");
    if (a_path.empty()) a_path = a.path().string();
  }
  std::string Env(const std::string& start = "C:\\TOOLS") const {
    return "DOS_DRIVES='C=" + work.path().string() + ";A=" + a_path + "' DOS_START='" + start +
           "' ";
  }
  int Travex(const std::string& args, std::string& screen, const std::string& keys = "",
             const std::string& env = "") const {
    return RunShell(Env() + env + Bin("travex") + " " + args, keys, screen);
  }
  TempDir work, a;
  std::string a_path;
};

// The infected programs of a tree: where each lies and the clean program it came from.
struct Program {
  std::string path;
  Bytes clean;
};
std::vector<Program> TreePrograms() {
  return {{"ROOT.EXE", MakeCleanExe(5000, 1)},           {"GAMES/PLAY.EXE", MakeCleanExe(9000, 2)},
          {"GAMES/OLD/DEEP.EXE", MakeCleanExe(4000, 3)}, {"ARCH/KEPT.EXE", MakeCleanExe(7000, 4)},
          {"SECRET/HID.EXE", MakeCleanExe(6000, 5)},     {"ZLAST/LAST.EXE", MakeCleanExe(8000, 6)}};
}

// What chk2889 alone shows in A:\ZLAST with its infected program there.
std::string LastDirectoryScreen(const Drives& d, const std::function<void(const Bytes&)>& put) {
  put(Infect2889(MakeCleanExe(8000, 6)));
  std::string screen;
  EXPECT_EQ(RunShell(d.Env("A:\\ZLAST") + Bin("chk2889"), "", screen), 0);
  return screen;
}

TEST(TravexEndToEnd, Chk2889RepairsEveryVisibleDirectoryOfAFolderDrive) {
  Drives d;
  std::string expected_screen =
      LastDirectoryScreen(d, [&](const Bytes& b) { WriteFile(d.a / "ZLAST/LAST.EXE", b); });
  for (const Program& p : TreePrograms()) {
    std::string host = p.path;
    if (host.rfind("SECRET/", 0) == 0) host = "." + host;  // a dot name is hidden
    WriteFile(d.a / host, Infect2889(p.clean));
  }
  // An archive directory is visited like any other.
  setxattr((d.a / "ARCH").c_str(), "user.DOSATTRIB", "0x30", 4, 0);
  std::string screen;
  EXPECT_EQ(d.Travex("chk2889 A:", screen), 0);
  for (const Program& p : TreePrograms()) {
    if (p.path.rfind("SECRET/", 0) == 0)
      EXPECT_EQ(ReadFile(d.a / ("." + p.path)), Infect2889(p.clean));
    else
      EXPECT_EQ(ReadFile(d.a / p.path), p.clean) << p.path;
  }
  EXPECT_EQ(screen, expected_screen);
}

TEST(TravexEndToEnd, Chk2889RepairsEveryVisibleDirectoryOfAnImage) {
  FatImage image("", "1440");
  Drives d(image.path);
  for (const char* dir : {"GAMES", "GAMES/OLD", "ARCH", "SECRET", "ZLAST"})
    image.MakeDirectory(dir);
  std::string expected_screen =
      LastDirectoryScreen(d, [&](const Bytes& b) { image.Put("ZLAST/LAST.EXE", b); });
  for (const Program& p : TreePrograms()) image.Put(p.path, Infect2889(p.clean));
  image.Attributes("+h", "SECRET");
  image.Attributes("+a", "ARCH");
  std::string screen;
  EXPECT_EQ(d.Travex("chk2889 A:", screen), 0);
  for (const Program& p : TreePrograms()) {
    bool hidden = p.path.rfind("SECRET/", 0) == 0;
    EXPECT_EQ(image.Get(p.path), hidden ? Infect2889(p.clean) : p.clean) << p.path;
  }
  EXPECT_EQ(screen, expected_screen);
  EXPECT_TRUE(image.Clean()) << image.Fsck();
}

TEST(TravexEndToEnd, TooFewArgumentsOrNoSuchDriveRunNothing) {
  Drives d;
  WriteFile(d.a / "X.EXE", Infect2889(MakeCleanExe(5000, 1)));
  for (const std::string args : {"", "chk2889", "chk2889 Q:"}) {
    std::string screen;
    // A drive that is not mapped is said on standard error, with the host status 74.
    EXPECT_EQ(d.Travex(args + " 2>/dev/null", screen), args.ends_with("Q:") ? 74 : 0) << args;
    std::vector<std::string> rows = Rows(screen);
    ASSERT_EQ(rows.size(), 25u) << args;
    EXPECT_EQ(rows[0], kTitle) << args;
    EXPECT_EQ(rows[1], kUsage) << args;
    EXPECT_EQ(rows[2], "") << args;
  }
  EXPECT_EQ(ReadFile(d.a / "X.EXE"), Infect2889(MakeCleanExe(5000, 1)));
}

TEST(TravexEndToEnd, AnUnknownCommandAndNoInterpreter) {
  Drives d;
  std::filesystem::create_directory(d.a / "SUB");
  struct Case {
    const char* env;
    std::string row4;
  } cases[] = {{"", "Bad command or file name"},
               {"COMSPEC= ", "Unable to run command C:\\TOOLS\\nosuch"}};
  for (const Case& c : cases) {
    std::string screen;
    EXPECT_EQ(d.Travex("nosuch A:", screen, "", c.env), 0);
    std::vector<std::string> rows = Rows(screen);
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[0], kTitle);
    EXPECT_EQ(rows[2], "A:\\SUB");
    EXPECT_EQ(rows[3], c.row4);
  }
}

TEST(TravexEndToEnd, AnInterpreterPromptInEachDirectory) {
  Drives d;
  std::filesystem::create_directories(d.a / "A/A1");
  std::filesystem::create_directories(d.a / "B");
  std::string screen;
  EXPECT_EQ(d.Travex("command A:", screen, "exit\nexit\nexit\nexit\n"), 0);
  std::vector<std::string> rows = Rows(screen);
  EXPECT_EQ(rows[2], "A:\\B");
  // The prompt is written over what the previous one left on row 4.
  EXPECT_EQ(rows[3].rfind("A:\\B>exit", 0), 0u) << rows[3];
  // Keys running out at the third prompt end the whole run there.
  EXPECT_EQ(d.Travex("command A:", screen, "exit\nexit\n"), 255);
  rows = Rows(screen);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[2], "A:\\A\\A1");
  EXPECT_EQ(rows[3].rfind("A:\\A\\A1>", 0), 0u) << rows[3];
}

TEST(TravexEndToEnd, TheRunInATerminal) {
  Drives d;
  std::filesystem::create_directory(d.a / "SUB");
  TmuxSession tmux(d.Env() + Bin("travex") + " nosuch A:");
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  std::vector<std::string> rows = Rows(tmux.Capture());
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], kTitle);
  EXPECT_EQ(rows[2], "A:\\SUB");
  EXPECT_EQ(rows[3], "Bad command or file name");
}

}  // namespace
