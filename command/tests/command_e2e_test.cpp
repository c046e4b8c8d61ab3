// The built interpreter as a user runs it: toolkit programs by name, never a host program.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/infect.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"
#include "tests/support/virus2889.h"

namespace {

// The path of a built toolkit program, under the test build's binary directory.
std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

// Two temporary directories mounted as C (work) and A, given as shell variable assignments placed
// before the command; the run starts in C:\.
struct Drives {
  TempDir work, a;
  std::string Env() const {
    return "DOS_DRIVES='C=" + work.path().string() + ";A=" + a.path().string() +
           "' DOS_START='C:\\' ";
  }
};

TEST(CommandEndToEnd, SlashCRunsAToolkitProgramByteForByte) {
  Drives d;
  Bytes com = MakeCom(7000), exe = MakeExe(30000);
  // Each form runs twice, directly and through the interpreter, with freshly infected files before
  // each run, so both runs see the same input and must give the same output and exit code.
  for (const char* line : {" A:", " /K A:"}) {
    std::string direct, through;
    WriteFile(d.a / "PLAY.COM", Infect1800Com(com));
    WriteFile(d.a / "RUN.EXE", Infect1800Exe(exe, 12));
    int direct_code = RunShell(d.Env() + Bin("pim1800") + line, "", direct);
    // The report file left in the work drive is removed so that the run through the interpreter
    // starts without one.
    std::filesystem::remove(d.work / "INFECTED.REP");
    WriteFile(d.a / "PLAY.COM", Infect1800Com(com));
    WriteFile(d.a / "RUN.EXE", Infect1800Exe(exe, 12));
    int through_code = RunShell(d.Env() + Bin("command") + " /C pim1800" + line, "", through);
    EXPECT_EQ(through, direct) << line;
    EXPECT_EQ(through_code, direct_code) << line;
  }
  // After both runs the files equal the clean originals, so the cures took place.
  EXPECT_EQ(ReadFile(d.a / "PLAY.COM"), com);
  EXPECT_EQ(ReadFile(d.a / "RUN.EXE"), exe);
  // Any case, with a drive, a path and an extension.
  std::string out;
  // The X directory is never created, yet the detector is found and runs, with a lower-case /c.
  EXPECT_EQ(RunShell(d.Env() + Bin("command") + " /c 'C:\\X\\DET2885.EXE' A:", "", out), 0);
  EXPECT_NE(out.find("2885 Virus Detector"), std::string::npos) << out;
}

TEST(CommandEndToEnd, HostProgramsAreNeverRun) {
  Drives d;
  std::string marker = d.work / "made";
  // A shell script under a DOS name, made executable, that would create the marker if the host
  // ever ran it.
  WriteText(d.work / "TOUCH.COM", "#!/bin/sh\ntouch " + marker + "\n");
  std::filesystem::permissions(d.work / "TOUCH.COM", std::filesystem::perms::owner_all);
  // A host path, a host shell, the script by its DOS path, and a bare host command name: each must
  // fail as an unknown program.
  for (std::string line : {"/bin/touch " + marker, std::string("sh -c 'touch ") + marker + "'",
                           std::string("C:\\TOUCH.COM"), std::string("touch")}) {
    std::string out;
    int code = RunShell(d.Env() + Bin("command") + " /C " + line, "", out);
    EXPECT_EQ(out, "Bad command or file name\r\n") << line;
    EXPECT_EQ(code, 1) << line;
    EXPECT_FALSE(std::filesystem::exists(marker)) << line;
  }
}

TEST(CommandEndToEnd, AChildChecksItsOwnFileNotTheInterpreters) {
  TempDir bin;
  Drives d;
  // The pim1800 copy gets extra bytes and command does not, so the infection report can come only
  // from the child checking its own file.
  for (const char* p : {"command", "pim1800"}) std::filesystem::copy_file(Bin(p), bin / p);
  std::string grown = ReadText(bin / "pim1800") + "appended";
  WriteText(bin / "pim1800", grown);
  std::filesystem::permissions(bin / "pim1800", std::filesystem::perms::owner_all);
  std::string out;
  RunShell(d.Env() + bin / "command" + " /C pim1800 A:", "n", out);
  EXPECT_NE(out.find("I'm infected - size more than proper 8 bytes"), std::string::npos) << out;
  // Keys running out inside the child end the whole run.
  int code = RunShell(d.Env() + bin / "command" + " /C pim1800 A: 2>&1", "", out);
  EXPECT_EQ(code, 255);
  EXPECT_NE(out.find("no more keys"), std::string::npos) << out;
}

TEST(CommandEndToEnd, ThePromptTakesCommandsUntilExit) {
  Drives d;
  std::string out;
  // A known program, an unknown word and EXIT, typed at the prompt; the echoed line follows each
  // prompt in the output.
  int code = RunShell(d.Env() + Bin("command"), "det2885 A:\nfoo\nexit\n", out);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.find("C:\\>det2885 A:\r\n"), 0u) << out;
  EXPECT_NE(out.find("Your disk OK"), std::string::npos) << out;
  EXPECT_NE(out.find("C:\\>foo\r\nBad command or file name\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("C:\\>exit"), std::string::npos) << out;
  // A nested interpreter stops at its own prompt; keys ending at a prompt end the run.
  code = RunShell(d.Env() + Bin("command") + " 2>&1", "command\nexit\n", out);
  EXPECT_EQ(code, 255);
  EXPECT_NE(out.find("no more keys"), std::string::npos) << out;
}

TEST(CommandEndToEnd, AScreenProgramWorksInTheCurrentDirectory) {
  TempDir work, a;
  Bytes clean = MakeExe(9000);
  // One infected file in the start directory A:\GAMES and one in A:\; only the first must be
  // cured.
  WriteFile(a / "GAMES/PLAY.EXE", Infect2889(clean));
  WriteFile(a / "OTHER.EXE", Infect2889(clean));
  std::string out;
  std::string env = "DOS_DRIVES='C=" + work.path().string() + ";A=" + a.path().string() +
                    "' DOS_START='A:\\GAMES' ";
  EXPECT_EQ(RunShell(env + Bin("command") + " /C chk2889", "", out), 0);
  EXPECT_EQ(ReadFile(a / "GAMES/PLAY.EXE"), clean);
  EXPECT_EQ(ReadFile(a / "OTHER.EXE"), Infect2889(clean));
  // The final screen follows the (empty) stream: 25 lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 25) << out;
}

TEST(CommandEndToEnd, AScreenProgramStartedFromTheStreamIsDrawnInTheTerminal) {
  TempDir work;
  Bytes clean = MakeExe(9000);
  WriteFile(work / "PLAY.EXE", Infect2889(clean));
  // Run in a real terminal rather than on a stream, with the work directory mounted as C.
  TmuxSession tmux("cd " + work.path().string() + " && DOS_DRIVES=C=. " + Bin("command") +
                   " /C chk2889");
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  std::string screen = tmux.Capture();
  EXPECT_NE(screen.find("PLAY.EXE"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Now all files OK !"), std::string::npos) << screen;
  EXPECT_EQ(ReadFile(work / "PLAY.EXE"), clean);
}

}  // namespace
