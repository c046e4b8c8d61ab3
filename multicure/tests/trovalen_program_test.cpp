// TROVALEN as a user runs it: the built program on folders and disk images, keys piped or
// typed in a terminal, the speaker recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/resident.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"

namespace {

// Three lines of closing text, which must be the first thing on the program's standard output when
// it ends normally.
const std::string kClosing =
    "              Использование пpедохpанительных сpедств\n"
    "            позволит Вам избежать многих непpиятностей!\n"
    "                            5 мая 1989\n";

// DOS_DRIVES maps drive letters to host paths, for example "C=." or "A=ro:<image>". The single
// quotes stop the shell from treating ';' between drives as a command separator.
std::string Trovalen(const std::string& drives, const std::string& args) {
  return "DOS_DRIVES='" + drives + "' " + BinDir() + "/trovalen " + args;
}

// Samples of a WAV file that are not silence (8-bit, silence 128).
size_t Sounding(const std::string& path) {
  // The first 44 bytes are taken as the WAV header and skipped, and a file of 44 bytes or less
  // counts as silent. Each remaining 8-bit sample that differs from 128 is counted.
  Bytes wav = ReadFile(path);
  if (wav.size() <= 44) return 0;
  return static_cast<size_t>(
      std::count_if(wav.begin() + 44, wav.end(), [](uint8_t s) { return s != 128; }));
}

// "y" restores PLAY.COM and "n" declines the repeat pass. The 25 output lines are the final
// screen, so they start with the closing text.
TEST(TrovalenProgram, RestoresOnAFolderWithPipedKeys) {
  TempDir dir;
  Bytes clean = MakeCom(5000, 1);
  WriteFile(dir / "GAMES/PLAY.COM", InfectFallingLetters(clean));
  std::string out;
  EXPECT_EQ(RunShell("cd " + dir.path().string() + " && " + Trovalen("C=.", "/S-"), "yn", out), 0);
  std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 25u) << out;
  EXPECT_EQ(out.substr(0, kClosing.size()), kClosing);
  EXPECT_EQ(ReadFile(dir / "GAMES/PLAY.COM"), clean);
}

// With no keys the program exits with status 255, prints the screen of that moment and mentions
// the missing keys on stderr. lines is 0-based, so lines[19] is screen row 20.
TEST(TrovalenProgram, KeysRunningOutAtAQuestionPrintTheScreenOfThatMoment) {
  TempDir dir;
  Bytes infected = InfectVacsinaCom(MakeCom(5000, 2));
  WriteFile(dir / "PLAY.COM", infected);
  std::string out;
  EXPECT_EQ(RunShell("cd " + dir.path().string() + " && " + Trovalen("C=.", "") + " 2>" +
                         (dir / "err.txt"),
                     "", out),
            255);
  std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 25u) << out;
  EXPECT_EQ(lines[9], "                   1. Файлов, заpаженных   виpусом падающих букв;");
  EXPECT_EQ(lines[19], "C:\\PLAY.COM");
  EXPECT_EQ(lines[20], "Этот файл заpажен виpусом VACSINA,");
  EXPECT_EQ(lines[21], "Восстанавливать файл (Y/N) ?");
  EXPECT_NE(ReadText(dir / "err.txt").find("no more keys"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "PLAY.COM"), infected);
}

// The first run mounts the image read-only, so the "y" at the first cure ends with status 150 and
// the image must stay byte-identical. The second run mounts it read-write: "yyn" restores both
// files, declines the repeat, and the image must pass the file-system check.
TEST(TrovalenProgram, CuresOnAnImageAndAWriteProtectedOne) {
  FatImage image("", "1440");
  Bytes com = MakeCom(4000, 3), exe = MakeExe(80000, 4);
  image.MakeDirectory("BIN");
  image.Put("BIN/TOOL.EXE", InfectSlowdownExe(exe));
  image.Put("RUN.COM", InfectReboot(com));
  Bytes before = ReadFile(image.path);
  TempDir c;
  std::string out;
  EXPECT_EQ(
      RunShell("cd " + c.path().string() + " && " + Trovalen("C=.;A=ro:" + image.path, "A: /S-"),
               "y", out),
      150);
  EXPECT_NE(out.find("YesRuntime error 150 at 0000:1452."), std::string::npos) << out;
  EXPECT_EQ(ReadFile(image.path), before);

  EXPECT_EQ(RunShell("cd " + c.path().string() + " && " + Trovalen("C=.;A=" + image.path, "A: /S-"),
                     "yyn", out),
            0);
  EXPECT_EQ(image.Get("BIN/TOOL.EXE"), exe);
  EXPECT_EQ(image.Get("RUN.COM"), com);
  EXPECT_TRUE(image.Clean()) << image.Fsck();
}

TEST(TrovalenProgram, TheSpeakerIsHeardUnlessSilenced) {
  TempDir dir;
  Bytes infected = InfectReboot(MakeCom(3000, 5));
  // A.COM is rewritten before each pass, so both passes restore the same infected file. Without
  // arguments more than 22050 samples must sound, and with /S- none may.
  for (const char* args : {"", "/S-"}) {
    WriteFile(dir / "A.COM", infected);
    std::string wav = dir / "sound.wav", out;
    EXPECT_EQ(RunShell("cd " + dir.path().string() + " && DOS_SPEAKER=wav:" + wav + " " +
                           Trovalen("C=.", args),
                       "yn", out),
              0);
    EXPECT_EQ(ReadFile(dir / "A.COM"), MakeCom(3000, 5));
    if (*args == '\0') {
      EXPECT_GT(Sounding(wav), 22050u) << "about four seconds of alarm and completion";
    } else {
      EXPECT_EQ(Sounding(wav), 0u);
    }
  }
}

// ScreenRows is 0-based, so rows[19] is screen row 20. After the "y", rows 19 to 21 are cleared
// and the repeat question sits in rows[23]. The second "y" repeats the pass, which finds nothing,
// and "x" dismisses the summary.
TEST(TrovalenProgram, TheDialogInATerminal) {
  TempDir dir;
  Bytes clean = MakeCom(3000, 6);
  WriteFile(dir / "A.COM", InfectReboot(clean));
  TmuxSession tmux("cd " + dir.path().string() + " && " + Trovalen("C=.", "/S-"));
  ASSERT_TRUE(tmux.WaitFor("Восстанавливать файл (Y/N) ?"));
  std::vector<std::string> rows = ScreenRows(tmux.Capture());
  EXPECT_EQ(rows[8], "                   Поиск по поддиpектоpиям:");
  EXPECT_EQ(rows[19], "C:\\A.COM");
  EXPECT_EQ(rows[20], "Этот файл заpажен виpусом перезагрузки,");
  tmux.SendKeys({"y"});
  ASSERT_TRUE(tmux.WaitFor("повторить процедуру (Y/N)?"));
  rows = ScreenRows(tmux.Capture());
  EXPECT_EQ(rows[19], "");
  EXPECT_EQ(rows[20], "");
  EXPECT_EQ(rows[21], "");
  EXPECT_EQ(rows[23], "Под вылеченными вирусами могут быть другие; повторить процедуру (Y/N)?");
  EXPECT_EQ(ReadFile(dir / "A.COM"), clean);
  tmux.SendKeys({"y"});
  ASSERT_TRUE(tmux.WaitFor("пеpечисленных файлов не найдено"));
  tmux.SendKeys({"x"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  EXPECT_NE(tmux.Capture().find("5 мая 1989"), std::string::npos);
}

// A memory file holding the synthetic resident handlers.
void WriteMemory(const std::string& path, void (*install)(Machine&)) {
  Machine m;
  install(m);
  WriteFile(path, Bytes(m.memory, m.memory + kMemorySize));
}

TEST(TrovalenProgram, DisarmsTheResidentVirusesInAMemoryFile) {
  TempDir dir;
  std::string memory = dir / "pc.mem";
  WriteMemory(memory, [](Machine& m) {
    InstallSlowdownTimer(m);
    InstallSlowdown21(m);
  });
  Bytes before = ReadFile(memory);
  std::string out,
      run = "cd " + dir.path().string() + " && DOS_MEMORY=" + memory + " " + Trovalen("C=.", "/S-");
  EXPECT_EQ(RunShell(run, "y ", out), 0);
  Bytes after = ReadFile(memory);
  // Offsets into the memory file are linear real-mode addresses, segment × 16 + offset, so the
  // handler starts at kResidentSegment × 16.
  const uint32_t handler = kResidentSegment * 16, timer = handler + 0x100;
  EXPECT_EQ(Bytes(after.begin() + handler + 0x18, after.begin() + handler + 0x1D), Bytes(5, 0x90));
  EXPECT_EQ(Bytes(after.begin() + timer, after.begin() + timer + 6),
            (Bytes{0x2E, 0xFF, 0x2E, 0x13, 0x00, 0x02}));
  EXPECT_EQ(ReadFile(dir / "F1"), (Bytes{0x2E, 0x83, 0x3E, 0x1F, 0x00, 0x02}));
  EXPECT_EQ(ReadFile(dir / "F2"), (Bytes{0x2E, 0x83, 0x3E, 0x1F, 0x00, 0x02}));
  EXPECT_EQ(ReadFile(dir / "F3"), (Bytes{0x00, 0x01, 0x00, 0x90}));
  // Nothing to show the second time.
  EXPECT_EQ(RunShell(run, " ", out), 0);
  EXPECT_EQ(ReadFile(memory).size(), before.size());
}

TEST(TrovalenProgram, TheMemoryFindingIsHeardUnlessSilenced) {
  TempDir dir;
  for (const char* args : {"", "/S-"}) {
    std::string memory = dir / "pc.mem", wav = dir / "sound.wav", out;
    // The memory file is rebuilt on each pass, so both passes disarm the same VACSINA handler.
    // Byte 204h of the resident segment must read 0x90 afterwards.
    WriteMemory(memory, [](Machine& m) { InstallVacsina(m); });
    EXPECT_EQ(RunShell("cd " + dir.path().string() + " && DOS_MEMORY=" + memory +
                           " DOS_SPEAKER=wav:" + wav + " " + Trovalen("C=.", args),
                       "y ", out),
              0);
    EXPECT_EQ(ReadFile(memory)[kResidentSegment * 16 + 0x204], 0x90);
    if (*args == '\0') {
      EXPECT_GT(Sounding(wav), 22050u);
    } else {
      EXPECT_EQ(Sounding(wav), 0u);
    }
  }
}

TEST(TrovalenProgram, TheMemoryDialogInATerminal) {
  TempDir dir;
  std::string memory = dir / "pc.mem";
  WriteMemory(memory, [](Machine& m) {
    InstallSlowdownTimer(m);
    InstallSlowdown21(m);
  });
  TmuxSession tmux("cd " + dir.path().string() + " && DOS_MEMORY=" + memory + " " +
                   Trovalen("C=.", "/S-"));
  ASSERT_TRUE(tmux.WaitFor("Нейтрализовать вирус (Y/N) ?"));
  std::vector<std::string> rows = ScreenRows(tmux.Capture());
  EXPECT_EQ(rows[20], "В оперативной памяти обнаружен вирус замедления,");
  EXPECT_EQ(rows[21], "Нейтрализовать вирус (Y/N) ?");
  // "n" leads to the restart notice and "x" moves on to the summary with rows 20 and 21 cleared
  // (0-based). A final "x" exits, and since the virus was declined, no F1 may exist.
  tmux.SendKeys({"n"});
  ASSERT_TRUE(tmux.WaitFor("Необходима перезагрузка . . ."));
  tmux.SendKeys({"x"});
  ASSERT_TRUE(tmux.WaitFor("пеpечисленных файлов не найдено"));
  rows = ScreenRows(tmux.Capture());
  EXPECT_EQ(rows[20], "");
  EXPECT_EQ(rows[21], "");
  tmux.SendKeys({"x"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  EXPECT_FALSE(std::filesystem::exists(dir / "F1"));
}

}  // namespace
