// The built finders run as a user runs them: host folders as drives, keys from a pipe.
#include <gtest/gtest.h>

#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

// Runs the built finder programs as separate processes through a shell, the way a user would:
// DOS_DRIVES maps host folders to drive letters, DOS_START picks the starting folder, and answers
// to prompts arrive on standard input. Each test compares the exact console text, the exit status,
// the INFECTED.REP report and the repaired file bytes. Infected files come from the infect
// helpers, so a repair can be checked against the clean bytes they started from. Bin resolves a
// program name to its built binary under BinDir().
std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

TEST(FindersEndToEnd, CleanFolderTreeFromTheWorkingDirectory) {
  TempDir d;
  WriteFile(d / "a/b/PROG.COM", MakeCom(5000));
  WriteFile(d / "TOOL.EXE", MakeExe(9000));
  std::string out;
  // Both variables are unset, so the program falls back to the shell's working directory as its
  // drive; the infect-free tree must give status 0.
  int code = RunShell(
      "cd " + d.path().string() + " && unset DOS_DRIVES DOS_START; " + Bin("pim1800"), "", out);
  EXPECT_EQ(out, "\r\n1800 Virus Pim, Version 1.15\r\nPOST...\rPOST OK.\r\n\r\nYour disk OK\r\n");
  EXPECT_EQ(code, 0);
}

TEST(FindersEndToEnd, DriveArgumentAndRepairOfDriveA) {
  TempDir work, a;
  Bytes com = MakeCom(7000), exe = MakeExe(70000, 3);
  WriteFile(a / "GAMES/PLAY.COM", Infect1800Com(com));
  WriteFile(a / "RUN.EXE", Infect1800Exe(exe, 33));
  std::string env =
      "DOS_DRIVES='C=" + work.path().string() + ";A=" + a.path().string() + "' DOS_START='C:\\' ";
  std::string out;
  int code = RunShell(env + Bin("pim1800") + " A:", "", out);
  EXPECT_EQ(out.substr(out.find("POST OK.")),
            "POST OK.\r\n\r\na:\\games\\play.com - infected\r\na:\\run.exe - infected"
            "\r\n\r\n2 files checked - 2 file(s) infected by virus CE1800R.\r\n");
  // Status 1 means infected files were found but left as they were; the report lands on C: because
  // DOS_START names C:\.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(
      ReadText(work / "INFECTED.REP"),
      "Files infected by virus CE1800R on drive A:\r\n\r\na:\\games\\play.com\r\na:\\run.exe");

  // The /K switch is accepted both before and after the drive argument; the files are infected
  // again each pass because the previous pass repaired them.
  for (const char* line : {" /K A:", " A: /K"}) {
    WriteFile(a / "GAMES/PLAY.COM", Infect1800Com(com));
    WriteFile(a / "RUN.EXE", Infect1800Exe(exe, 33));
    code = RunShell(env + Bin("pim1800") + line, "", out);
    EXPECT_EQ(code, 0) << line;
    EXPECT_NE(out.find("2 files checked - 2 file(s) corrected.\r\n"), std::string::npos) << line;
    EXPECT_EQ(ReadFile(a / "GAMES/PLAY.COM"), com) << line;
    EXPECT_EQ(ReadFile(a / "RUN.EXE"), exe) << line;
  }
}

TEST(FindersEndToEnd, OptionsAndTheDetectorsHeading) {
  TempDir work, a;
  WriteFile(a / "X.COM", Infect2885(MakeCom(4000), false));
  std::string env =
      "DOS_DRIVES='C=" + work.path().string() + ";A=" + a.path().string() + "' DOS_START='C:\\' ";
  std::string out;
  // An unknown switch prints one warning naming the help file, and the scan still goes ahead.
  RunShell(env + Bin("pim2885") + " /X A:", "", out);
  EXPECT_EQ(
      out.substr(out.find("POST OK.")),
      "POST OK.\r\nInvalid argument '/X', ignored; see PIM2885.HLP\r\n\r\na:\\x.com - infected"
      "\r\n\r\n1 files checked - 1 file(s) infected by virus CE2885R.\r\n");
  // The old report is removed so that the det2885 run has to write its own.
  std::filesystem::remove(work / "INFECTED.REP");
  int code = RunShell(env + Bin("det2885") + " A:", "", out);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(ReadText(work / "INFECTED.REP"),
            "Files infected by virus CE2885R on drive A:\r\n\r\na:\\x.com\r\n");
  // With no drive argument the run checks drive C, the work folder, which holds no programs.
  code = RunShell(env + Bin("det2885") + " /K", "", out);
  EXPECT_EQ(out.substr(out.find("POST OK.")), "POST OK.\r\n\r\nYour disk OK\r\n");
  EXPECT_EQ(code, 0);
}

TEST(FindersEndToEnd, GrownProgramFileWarns) {
  TempDir d;
  std::filesystem::copy_file(Bin("pim1800"), d / "pim1800");
  std::filesystem::permissions(d / "pim1800", std::filesystem::perms::owner_all);
  {
    Bytes grown = ReadFile(d / "pim1800");
    // The 123 extra bytes are exactly the excess the warning reports.
    grown.insert(grown.end(), 123, 0x90);
    WriteFile(d / "pim1800", grown);
  }
  std::string env = "DOS_DRIVES='C=" + d.path().string() + "' ";
  std::string out;
  // The piped key n refuses to continue, so the scan never starts and the status is 1.
  int code = RunShell(env + (d / "pim1800"), "n", out);
  EXPECT_EQ(out,
            "\r\n1800 Virus Pim, Version 1.15\r\nPOST...\r       \r\nWARNING!!!\r\n"
            "I'm infected - size more than proper 123 bytes, continue? N");
  EXPECT_EQ(code, 1);
  code = RunShell(env + (d / "pim1800"), "y", out);
  EXPECT_NE(out.find("continue? Y\r\n\r\nYour disk OK\r\n"), std::string::npos);
  EXPECT_EQ(code, 0);
  // No answer at all: the program ends instead of waiting for ever.
  code = RunShell(env + (d / "pim1800") + " 2>/dev/null", "", out);
  EXPECT_NE(code, 0);
}

TEST(FindersEndToEnd, MalformedEnvironmentStopsBeforeAnything) {
  std::string out;
  for (const char* env :
       {"DOS_DRIVES='C'", "DOS_DRIVES='1=/tmp'", "DOS_DRIVES='C=/tmp;C=/tmp'", "DOS_START='Q:\\'",
        "DOS_START='C:\\NO\\SUCH'", "DOS_SPEAKER=loud", "DOS_CODEPAGE=1251"}) {
    // Standard error is merged into the captured text, so the single error line is counted
    // together with everything else.
    int code = RunShell(std::string("cd /tmp && ") + env + " " + Bin("det2885") + " 2>&1", "", out);
    EXPECT_NE(code, 0) << env;
    // Exactly one line of output, and no POST banner, shows that the environment is rejected
    // before any work starts.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << env << ": " << out;
    EXPECT_EQ(out.find("POST"), std::string::npos) << env;
  }
}

TEST(FindersEndToEnd, SpeakerRecordsClicksToWav) {
  TempDir d;
  WriteFile(d / "A.COM", MakeCom(100));
  std::string out;
  int code = RunShell("DOS_DRIVES='C=" + d.path().string() +
                          "' DOS_SPEAKER='wav:" + (d / "out.wav") + "' " + Bin("det2885"),
                      "", out);
  EXPECT_EQ(code, 0);
  Bytes wav = ReadFile(d / "out.wav");
  // A WAV file's canonical header is 44 bytes, so anything larger must hold samples.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // One click of 1000 Hz: the samples swing between the two levels.
  EXPECT_NE(std::find(wav.begin() + 44, wav.end(), 176), wav.end());
}

}  // namespace
