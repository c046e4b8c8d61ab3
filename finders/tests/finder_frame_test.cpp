// The finders' frame: banner, self-test, command line, write test, walk order, summary.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "finders/tests/finder_test_support.h"

namespace {

// Filled by Record; each test clears it before walking.
std::vector<std::string> visited;

// A check that only counts the file and records "path:size", so a test sees which entries the walk
// handed over and in what order.
int Record(Machine&, FinderRun& run, std::string& path, const FindRecord& entry) {
  ++run.checked_count;
  visited.push_back(path + ":" + std::to_string(entry.size()));
  return 1;
}

// Stores a DOS attribute as text in the user.DOSATTRIB extended attribute; the assertion fails if
// the filesystem cannot hold it.
void SetDosAttrib(const std::string& path, const char* value) {
  ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", value, strlen(value), 0), 0);
}

// PIM2885's text before POST adds a blank line. Clean runs end with code 0 and create no report
// file.
TEST(FinderFrame, CleanTreeGivesBannerPostAndYourDiskOk) {
  FinderHarness h;
  h.Put("A.COM", MakeCom(4000));
  h.Put("GAMES/PLAY.EXE", MakeExe(5000));
  auto r = h.Run(Pim1800Main, {});
  EXPECT_EQ(r.output,
            "\r\n1800 Virus Pim, Version 1.15\r\nPOST...\rPOST OK.\r\n\r\nYour disk OK\r\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(std::filesystem::exists(h.Path("INFECTED.REP")));

  auto p = h.Run(Pim2885Main, {});
  EXPECT_EQ(p.output,
            "\r\n2885 Virus Pim, Version 1.13\r\n\r\nPOST...\rPOST OK.\r\n\r\nYour disk OK\r\n");
  auto d = h.Run(Det2885Main, {"/K"});  // "/K\" names no directory: nothing to search
  EXPECT_EQ(d.output,
            "\r\n2885 Virus Detector, Version 1.08\r\nPOST...\rPOST OK.\r\n\r\nYour disk OK\r\n");
  EXPECT_EQ(d.code, 0);
}

// The .com walk covers the whole tree before the .exe walk starts, and in each directory files
// come before subdirectories. HIDDEN (22h) and SYS (24h) are found because the search asks for
// every attribute. SECRET is not entered because its attribute is not the directory bit alone, and
// ODD.COM, a hidden directory, reaches the check with size 0.
TEST(FinderFrame, WalksComFilesThenExeFilesDepthFirst) {
  FinderHarness h;
  TestMachine t(h.drive.path().string());
  h.Put("B.COM", Bytes(10));
  h.Put("A.EXE", Bytes(11));
  h.Put("Z/C.COM", Bytes(12));
  h.Put("Z/Y/D.COM", Bytes(13));
  h.Put("M/E.EXE", Bytes(14));
  h.Put("HIDDEN.COM", Bytes(15));
  SetDosAttrib(h.Path("HIDDEN.COM"), "0x22");
  h.Put("SYS.COM", Bytes(16));
  SetDosAttrib(h.Path("SYS.COM"), "0x24");
  h.Put("SECRET/F.COM", Bytes(17));  // a hidden directory (12h) is not entered...
  SetDosAttrib(h.Path("SECRET"), "0x12");
  std::filesystem::create_directories(h.Path("ODD.COM"));  // ...but reaches the check by name
  SetDosAttrib(h.Path("ODD.COM"), "0x12");
  h.Put(".dot/G.COM", Bytes(18));  // a dot name is hidden

  FinderTable table = kPim1800;
  table.check = Record;
  FinderRun run{table};
  visited.clear();
  WalkTree(t.m, run, "\\", "*.com");
  WalkTree(t.m, run, "C:\\", "*.exe");
  EXPECT_EQ(visited, (std::vector<std::string>{"\\B.COM:10", "\\HIDDEN.COM:15", "\\ODD.COM:0",
                                               "\\SYS.COM:16", "\\Z\\C.COM:12", "\\Z\\Y\\D.COM:13",
                                               "C:\\A.EXE:11", "C:\\M\\E.EXE:14"}));
}

// Each of the 2100 subdirectories under AAA is searched and left before ZZZ, whose file must still
// be found after them.
TEST(FinderFrame, SearchesStayApartInTreesOfManyDirectories) {
  FinderHarness h;
  TestMachine t(h.drive.path().string());
  for (int i = 0; i < 2100; ++i)
    std::filesystem::create_directories(h.Path("AAA/D" + std::to_string(i)));
  h.Put("ZZZ/LAST.COM", Bytes(10));
  FinderTable table = kPim1800;
  table.check = Record;
  FinderRun run{table};
  visited.clear();
  WalkTree(t.m, run, "\\", "*.com");
  EXPECT_EQ(visited, (std::vector<std::string>{"\\ZZZ\\LAST.COM:10"}));
}

TEST(FinderFrame, EmptyTreeAndMissingStartNeverCallTheCheck) {
  FinderHarness h;
  TestMachine t(h.drive.path().string());
  FinderTable table = kPim1800;
  table.check = Record;
  FinderRun run{table};
  visited.clear();
  WalkTree(t.m, run, "\\", "*.com");
  WalkTree(t.m, run, "\\NOWHERE\\", "*.com");
  EXPECT_TRUE(visited.empty());
}

// X.COM is never reached: nine DIRNAMEn levels below the root make an 82-character directory, over
// the 79 a level holds. Y.COM, one level down, is found.
TEST(FinderFrame, OverlongPathsAreNotWalked) {
  FinderHarness h;
  TestMachine t(h.drive.path().string());
  std::string deep;
  for (int i = 0; i < 10; ++i) deep += "DIRNAME" + std::to_string(i) + "/";
  h.Put(deep + "X.COM", Bytes(10));
  h.Put("DIRNAME0/Y.COM", Bytes(10));
  FinderTable table = kPim1800;
  table.check = Record;
  FinderRun run{table};
  visited.clear();
  WalkTree(t.m, run, "\\", "*.com");
  EXPECT_EQ(visited, (std::vector<std::string>{"\\DIRNAME0\\Y.COM:10"}));
}

// The harness's fourth value is the size excess the warning names. PIM1800 shows the answer
// upper-cased, so "n" appears as N, while PIM2885 shows it as typed. Any answer but Y ends the run
// with code 1.
TEST(FinderFrame, WrongOwnSizeWarnsAndAsks) {
  FinderHarness h;
  auto no = h.Run(Pim1800Main, {}, "n", 37);
  EXPECT_EQ(no.output,
            "\r\n1800 Virus Pim, Version 1.15\r\nPOST...\r       \r\nWARNING!!!\r\n"
            "I'm infected - size more than proper 37 bytes, continue? N");
  EXPECT_EQ(no.code, 1);

  auto yes = h.Run(Pim1800Main, {}, "y", 37);
  EXPECT_NE(yes.output.find("continue? Y\r\n\r\nYour disk OK\r\n"), std::string::npos);
  EXPECT_EQ(yes.code, 0);

  auto smaller = h.Run(Pim2885Main, {}, "x", -5);  // echoed as typed
  EXPECT_NE(smaller.output.find("proper -5 bytes, continue? x"), std::string::npos);
  EXPECT_EQ(smaller.code, 1);
}

// A host path that stat cannot find ends the run right after "POST...", with code 1.
TEST(FinderFrame, OwnFileMissingEndsWithCodeOne) {
  FinderHarness h;
  h.setup = [](Machine& m) { m.program.host_path = "/nonexistent/program"; };
  auto r = h.Run(Det2885Main, {});
  EXPECT_EQ(
      r.output,
      "\r\n2885 Virus Detector, Version 1.08\r\nPOST...\rCannot find myself to proceed POST\r\n");
  EXPECT_EQ(r.code, 1);
}

// Unknown options, "/:" and an overlong drive word each print the invalid-argument line. "zz" is
// neither an option nor a drive and passes silently, and "/Kxyz" counts as /K.
TEST(FinderFrame, CommandLineWords) {
  struct Case {
    std::vector<std::string> args;
    const char* messages;  // between "POST OK.\r\n" and the summary
  } cases[] = {
      {{"/X", "C:"}, "Invalid argument '/X', ignored; see PIM2885.HLP\r\n"},
      {{"-q", "zz", "/:"},
       "Invalid argument '-q', ignored; see PIM2885.HLP\r\n"
       "Invalid argument '/:', ignored; see PIM2885.HLP\r\n"},
      {{"/Kxyz", "-k"}, ""},
      {{"C:" + std::string(60, 'A')},
       "Invalid argument 'C:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', "
       "ignored; see PIM2885.HLP\r\n"},
  };
  for (const auto& c : cases) {
    FinderHarness h;
    auto r = h.Run(Pim2885Main, c.args);
    std::string expected = std::string("POST OK.\r\n") + c.messages + "\r\nYour disk OK\r\n";
    EXPECT_EQ(r.output.substr(r.output.find("POST OK.")), expected) << c.args[0];
  }
}

// C: is mounted again as write-protected, so test.$$$ cannot be created and /K falls back to
// detection. The file is listed, the report cannot be created, and the file stays unchanged.
TEST(FinderFrame, WriteTestFailsOnWriteProtectedCurrentDisk) {
  FinderHarness h;
  h.Put("A.COM", Infect1800Com(MakeCom(3000)));
  // Scripted keys wait from the start, so the walk asks " Exit? " at the first file ("x", "n");
  // the last "n" declines the printer.
  TestMachine t(h.drive.path().string(), "xnn");
  MountDrive(t.m, 'C', MakeDirectoryDrive(h.drive.path().string(), true));
  t.m.program.host_path = h.self / "P";
  WriteFile(t.m.program.host_path, Bytes(5));
  t.m.program.own_size_text = "5";
  int code = RunProgram(t.m, {.entry = Pim1800Main}, std::vector<std::string>{"/K"});
  EXPECT_EQ(t.output,
            "\r\n1800 Virus Pim, Version 1.15\r\nPOST...\rPOST OK.\r\n"
            "\r\nWarning:\r\nCannot write to disk, detect mode only\r\n"
            " Exit? \b\b\b\b\b\b\b       \b\b\b\b\b\b\b"
            "\r\n\\a.com - infected\r\nCannot create report - direct it to printer? n\r\n"
            "\r\n\r\n1 files checked - 1 file(s) infected by virus CE1800R.\r\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(h.Path("A.COM")), Infect1800Com(MakeCom(3000)));
}

// A waiting key brings up the exit question. "y" erases the question, moves to a new line and ends
// the run with code 1.
TEST(FinderFrame, KeyDuringWalkAsksExit) {
  FinderHarness h;
  h.Put("A.COM", MakeCom(100));
  h.Put("B.COM", MakeCom(100));
  // The first key waits at the first file: "n" goes on, the walk ends normally.
  auto go_on = h.Run(Pim1800Main, {}, "xn");
  EXPECT_EQ(go_on.output.substr(go_on.output.find("POST OK.")),
            "POST OK.\r\n Exit? \b\b\b\b\b\b\b       \b\b\b\b\b\b\b\r\nYour disk OK\r\n");
  EXPECT_EQ(go_on.code, 0);
  auto stop = h.Run(Pim2885Main, {}, "xy");
  EXPECT_EQ(stop.output.substr(stop.output.find("POST OK.")),
            "POST OK.\r\n Exit? \b\b\b\b\b\b\b       \r\n");
  EXPECT_EQ(stop.code, 1);
}

}  // namespace
