// The built cleaners as a user runs them: on folders and disk images, with output that is
// not a terminal, with piped keys, and in a terminal (tmux).
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <sstream>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"

namespace {

std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

// A file's user.DOSATTRIB ("" when it has none).
std::string DosAttrib(const std::string& path) {
  char value[64];
  ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
  return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

const std::string kJobComplete = std::string(19, ' ') + "Job complete on";
const std::string kWarning24 =
    std::string(11, ' ') + "CAUTION!!! Immediate rebooting highly recommended";
const std::string kWarning25 = std::string(15, ' ') + "because of RAM-resident VIRUS supporting!";
const std::string kQuestion = "This file won't run any more. Erase it [Y/N]?";

Bytes StartsWith(const std::string& mark, uint32_t size) {
  Bytes b = MakeCom(size, 11);
  std::copy(mark.begin(), mark.end(), b.begin());
  return b;
}

TEST(CleanersOnFolders, FinalScreenAndItsColours) {
  TempDir dir, memory;
  const Bytes com = MakeCom(4000), exe = MakeExe(20000);
  WriteFile(dir / "GAMES/PLAY.COM", InfectSumsCom(com));
  WriteFile(dir / "RUN.EXE", InfectSumsExe(exe));
  const std::string memory_file = memory / "pc.mem";
  std::string out;
  EXPECT_EQ(RunShell("DOS_DRIVES=C=" + dir.path().string() + " DOS_MEMORY=" + memory_file + " " +
                         Bin("sumscln"),
                     "", out),
            0);
  std::vector<std::string> rows = SplitLines(out);
  ASSERT_EQ(rows.size(), 25u) << out;
  EXPECT_EQ(rows[12], "         Clears your .COM and .EXE files of So Ugly (\"sUMsDos\") Virus.");
  EXPECT_EQ(rows[19], kJobComplete);
  EXPECT_EQ(rows[20], std::string(19, ' ') + "C:");
  EXPECT_EQ(rows[23], kWarning24);
  EXPECT_EQ(rows[24], kWarning25);
  EXPECT_EQ(ReadFile(dir / "GAMES/PLAY.COM"), com);
  EXPECT_EQ(ReadFile(dir / "RUN.EXE"), exe);

  Bytes pc = ReadFile(memory_file);
  ASSERT_GE(pc.size(), 0xB8000u + 4000);
  auto attribute = [&](int column, int row) {
    return pc[0xB8000 + ((row - 1) * 80 + column - 1) * 2 + 1];
  };
  EXPECT_EQ(attribute(1, 1), 0x1E);
  EXPECT_EQ(attribute(20, 20), 0x0A);
  EXPECT_EQ(attribute(20, 21), 0x03);
  EXPECT_EQ(attribute(12, 24), 0xE4);
  EXPECT_EQ(attribute(22, 24), 0x64);
  EXPECT_EQ(attribute(16, 25), 0x64);

  // Nothing to cure: no warning.
  EXPECT_EQ(RunShell("DOS_DRIVES=C=" + dir.path().string() + " " + Bin("sumscln"), "", out), 0);
  rows = SplitLines(out);
  ASSERT_EQ(rows.size(), 25u) << out;
  EXPECT_EQ(rows[19], kJobComplete);
  EXPECT_EQ(rows[23], "");
  EXPECT_EQ(rows[24], "");
}

TEST(CleanersOnFolders, DriveArguments) {
  TempDir c, b;
  const Bytes com = MakeCom(3000);
  const std::string drives =
      "DOS_DRIVES='C=" + c.path().string() + ";B=" + b.path().string() + "' ";
  for (const char* program : {"sumscln", "omegacln"}) {
    for (const char* arg : {"b", "b:", "B"}) {
      SCOPED_TRACE(std::string(program) + " " + arg);
      bool sums = std::string(program) == "sumscln";
      WriteFile(b / "X.COM", sums ? InfectSumsCom(com) : InfectOmega(com));
      std::string out;
      EXPECT_EQ(RunShell(drives + Bin(program) + " " + arg, "", out), 0);
      EXPECT_EQ(SplitLines(out).at(20), std::string(19, ' ') + "B:");
      EXPECT_EQ(ReadFile(b / "X.COM"), com);
    }
  }
  std::string out;
  // The screen is the program's; no drive was examined, which the host status tells (74).
  EXPECT_EQ(RunShell(drives + Bin("sumscln") + " 1 2>/dev/null", "", out), 74);
  std::vector<std::string> rows = SplitLines(out);
  ASSERT_EQ(rows.size(), 25u) << out;
  EXPECT_EQ(rows[19], std::string(19, ' ') + "Bad or invalid Disk/Drive");
  EXPECT_EQ(rows[20], std::string(19, ' ') + "C:");
}

TEST(CleanersOnFolders, PipedAnswersAndKeysRunningOut) {
  TempDir dir;
  const Bytes marked = StartsWith("MsDos", 3000);
  WriteFile(dir / "A.COM", marked);
  WriteFile(dir / "B.COM", marked);
  WriteFile(dir / "C.COM", marked);
  const std::string run = "DOS_DRIVES=C=" + dir.path().string() + " " + Bin("sumscln");
  std::string out;
  EXPECT_EQ(RunShell(run, "n\ny", out), 0);
  EXPECT_EQ(ReadFile(dir / "A.COM"), marked);
  EXPECT_EQ(ReadFile(dir / "B.COM"), marked);
  EXPECT_FALSE(std::filesystem::exists(dir / "C.COM"));

  // Keys run out at the question: one line on standard error, status 255, and the screen
  // of that moment.
  EXPECT_EQ(RunShell(run + " 2>" + (dir / "err.txt"), "", out), 255);
  std::vector<std::string> rows = SplitLines(out);
  ASSERT_EQ(rows.size(), 25u) << out;
  EXPECT_EQ(rows[19], std::string(19, ' ') + kQuestion);
  EXPECT_EQ(rows[20], std::string(19, ' ') + "C:\\A.COM");
  EXPECT_NE(ReadText(dir / "err.txt").find("no more keys"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "A.COM"), marked);
}

TEST(CleanersOnFolders, AWriteProtectedFolderStaysAsItWas) {
  TempDir dir;
  WriteFile(dir / "A.COM", InfectSumsCom(MakeCom(3000)));
  WriteFile(dir / "B.EXE", InfectSumsExe(MakeExe(9000)));
  WriteFile(dir / "SUB/C.COM", InfectOmega(MakeCom(3000)));
  WriteFile(dir / "SUB/D.COM", StartsWith("\xEA\xF0\xFF\x00\xF0", 3000));
  auto state = [&] {
    std::string s;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      s += e.path().string() + " " +
           std::to_string(std::filesystem::last_write_time(e.path()).time_since_epoch().count());
      if (e.is_regular_file()) {
        Bytes b = ReadFile(e.path().string());
        s += " " + std::string(b.begin(), b.end());
      }
      s += "\n";
    }
    return s;
  };
  std::string before = state();
  for (const char* program : {"sumscln", "omegacln"}) {
    std::string out;
    EXPECT_EQ(
        RunShell("DOS_DRIVES=C=ro:" + dir.path().string() + " " + Bin(program), "y\ny\n", out), 0);
    std::vector<std::string> rows = SplitLines(out);
    ASSERT_EQ(rows.size(), 25u) << out;
    EXPECT_EQ(rows[19], kJobComplete);
    EXPECT_EQ(rows[23], "");
    EXPECT_EQ(state(), before);
  }
}

TEST(CleanersOnImages, CuresLeaveACleanImageAndTheAttributes) {
  FatImage image("", "1440");
  const Bytes com = MakeCom(6000, 2), exe = MakeExe(40000, 4), small = MakeCom(900, 5);
  image.MakeDirectory("BIN");
  image.MakeDirectory("BIN/DEEP");
  image.Put("BIN/PLAY.COM", InfectSumsCom(com));
  image.Put("BIN/DEEP/RUN.EXE", InfectSumsExe(exe));
  image.Put("HID.COM", InfectSumsCom(InfectSumsCom(com)));
  image.Attributes("+h +s +r", "HID.COM");
  image.Put("OMEGA.COM", InfectOmega(small));
  std::string out;
  EXPECT_EQ(RunShell("DOS_DRIVES='A=" + image.path + "' " + Bin("sumscln") + " A:", "", out), 0);
  EXPECT_EQ(SplitLines(out).at(23), kWarning24);
  EXPECT_EQ(RunShell("DOS_DRIVES='A=" + image.path + "' " + Bin("omegacln") + " a", "", out), 0);
  EXPECT_EQ(SplitLines(out).at(23), "");
  EXPECT_TRUE(image.Clean()) << image.Fsck();
  EXPECT_EQ(image.Get("BIN/PLAY.COM"), com);
  EXPECT_EQ(image.Get("BIN/DEEP/RUN.EXE"), exe);
  EXPECT_EQ(image.Get("HID.COM"), com);
  EXPECT_EQ(image.Get("OMEGA.COM"), small);
  EXPECT_NE(Sh("mattrib -i " + image.path + " ::/HID.COM").find("SHR"), std::string::npos)
      << Sh("mattrib -i " + image.path + " ::/HID.COM");

  // A write-protected image is never changed, whatever the answers.
  image.Put("BIN/PLAY.COM", InfectSumsCom(com));
  image.Put("MARKED.COM", StartsWith("MsDos", 2000));
  Bytes before = ReadFile(image.path);
  for (const char* program : {"sumscln", "omegacln"}) {
    EXPECT_EQ(RunShell("DOS_DRIVES='A=ro:" + image.path + "' " + Bin(program) + " A:", "y\n", out),
              0);
    EXPECT_EQ(SplitLines(out).at(19), kJobComplete);
    EXPECT_EQ(SplitLines(out).at(23), "");
  }
  EXPECT_EQ(ReadFile(image.path), before);
}

TEST(CleanersInATerminal, CtrlCAtTheQuestionEndsTheRun) {
  TempDir dir;
  const Bytes marked = StartsWith("MsDos", 3000), infected = InfectSumsCom(MakeCom(3000));
  WriteFile(dir / "A.COM", marked);
  WriteFile(dir / "B.COM", infected);
  std::filesystem::permissions(dir / "A.COM", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  TmuxSession tmux("DOS_DRIVES=C=" + dir.path().string() + " " + Bin("sumscln"));
  ASSERT_TRUE(tmux.WaitFor(kQuestion));
  tmux.SendKeys({"C-c"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]")) << tmux.Capture();
  std::vector<std::string> rows = SplitLines(tmux.Capture());
  ASSERT_GE(rows.size(), 20u);
  EXPECT_EQ(rows[19], std::string(19, ' ') + kQuestion + "^C");
  EXPECT_EQ(rows[12], "         Clears your .COM and .EXE files of So Ugly (\"sUMsDos\") Virus.");
  EXPECT_EQ(ReadFile(dir / "A.COM"), marked);
  EXPECT_EQ(ReadFile(dir / "B.COM"), infected);
  // The run ended at the question, and the file is still read-only.
  EXPECT_EQ(
      std::filesystem::status(dir / "A.COM").permissions() & std::filesystem::perms::owner_write,
      std::filesystem::perms::none);
}

// The run ended by a signal while OMEGACLN asks about B.COM, after curing the hidden system
// file A.COM: A.COM has its attributes back, and B.COM has those it had before the run or
// the work attribute set last (written on a signal that can be caught, never on SIGKILL).
TEST(CleanersInATerminal, ASignalLeavesTheAttributesSetLast) {
  struct Case {
    const char* signal;
    const char* b_before;  // B.COM's user.DOSATTRIB ("" for none: archive)
    const char* b_after;
  };
  const Case cases[] = {
      {"TERM", "", ""},        {"HUP", "", ""},          {"INT", "", ""},
      {"KILL", "", ""},        {"TERM", "0x22", "0x20"}, {"HUP", "0x22", "0x20"},
      {"INT", "0x22", "0x20"}, {"KILL", "0x22", "0x22"},
  };
  const Bytes com = MakeCom(3000, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " with B.COM at '" + c.b_before + "'");
    TempDir dir;
    WriteFile(dir / "A.COM", InfectOmega(com));
    ASSERT_EQ(setxattr((dir / "A.COM").c_str(), "user.DOSATTRIB", "0x26", 4, 0), 0);
    WriteFile(dir / "B.COM", StartsWith(std::string("\xEA\xF0\xFF\x00\xF0", 5), 3000));
    if (*c.b_before) {
      ASSERT_EQ(
          setxattr((dir / "B.COM").c_str(), "user.DOSATTRIB", c.b_before, strlen(c.b_before), 0),
          0);
    }
    TmuxSession tmux("sh -c 'echo $$ >" + (dir / "pid") + "; exec env DOS_DRIVES=C=" +
                     dir.path().string() + " " + Bin("omegacln") + "'");
    ASSERT_TRUE(tmux.WaitFor(kQuestion)) << tmux.Capture();
    std::string out;
    RunShell("kill -" + std::string(c.signal) + " $(cat " + (dir / "pid") + ")", "", out);
    ASSERT_TRUE(tmux.WaitFor("[exit ")) << tmux.Capture();
    EXPECT_EQ(ReadFile(dir / "A.COM"), com);
    EXPECT_EQ(DosAttrib(dir / "A.COM"), "0x26");
    EXPECT_EQ(DosAttrib(dir / "B.COM"), c.b_after);
  }
}

// OMEGACLN cures the hidden system file A.COM, then the hidden C.COM, and is killed, or sent
// SIGTERM, at every file change it makes (attribute writes included). Each file is its
// infected original or the clean program, with its attributes from before the run or the work
// attribute set last (always the latter on SIGTERM); once the run has gone on to C.COM, A.COM
// has its own attributes back.
TEST(CleanersOnFolders, KilledAtEveryChangeEachFileKeepsTheAttributesSetLast) {
  const Bytes a_clean = MakeCom(3000, 4), c_clean = MakeCom(2000, 6);
  const Bytes a_infected = InfectOmega(a_clean), c_infected = InfectOmega(c_clean);
  for (const char* kind : {"kill", "term"}) {
    for (int at = 1; at < 100; ++at) {
      SCOPED_TRACE(std::string(kind) + " at " + std::to_string(at));
      TempDir dir, work;
      WriteFile(dir / "A.COM", a_infected);
      WriteFile(dir / "C.COM", c_infected);
      ASSERT_EQ(setxattr((dir / "A.COM").c_str(), "user.DOSATTRIB", "0x26", 4, 0), 0);
      ASSERT_EQ(setxattr((dir / "C.COM").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
      std::string mark = work / "fault-reached", out;
      RunShell("DOS_DRIVES=C=" + dir.path().string() + " LD_PRELOAD=" + FAULT_AT_LIBRARY +
                   " ASAN_OPTIONS=verify_asan_link_order=0 FAULT_MARK=" + mark + " FAULT_KIND=" +
                   kind + " FAULT_AT=" + std::to_string(at) + " " + Bin("omegacln"),
               "", out);
      const Bytes a = ReadFile(dir / "A.COM"), c = ReadFile(dir / "C.COM");
      const std::string a_attrib = DosAttrib(dir / "A.COM"), c_attrib = DosAttrib(dir / "C.COM");
      EXPECT_TRUE(a == a_infected || a == a_clean);
      EXPECT_TRUE(c == c_infected || c == c_clean);
      EXPECT_TRUE(a_attrib == "0x26" || a_attrib == "0x20") << a_attrib;
      EXPECT_TRUE(c_attrib == "0x22" || c_attrib == "0x20") << c_attrib;
      if (c != c_infected || c_attrib != "0x22") {
        EXPECT_EQ(a, a_clean);
        EXPECT_EQ(a_attrib, "0x26");
      }
      // A signal that is caught writes the work attribute set last for the file the run is at.
      if (std::string(kind) == "term") {
        if (a == a_infected) {
          EXPECT_EQ(a_attrib, "0x20");
        }
        if (a == a_clean && a_attrib == "0x26" && c == c_infected) {
          EXPECT_EQ(c_attrib, "0x20");
        }
      }
      if (!std::filesystem::exists(mark)) {  // past the run's last change
        EXPECT_EQ(c, c_clean);
        EXPECT_EQ(c_attrib, "0x22");
        EXPECT_GT(at, 6);
        break;
      }
    }
  }
}

}  // namespace
