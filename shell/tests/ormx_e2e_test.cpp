// The built shell as a user runs it: its shipped files in C:\ORMX, a floppy folder as A:,
// keys piped (only the final screen reaches standard output) or typed in a real terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"
#include "tests/support/tmux.h"
#include "tests/support/virus2889.h"

namespace {

constexpr const char* kDown = "\x1b[B";
constexpr const char* kEnd = "\x1b[F";
constexpr const char* kEsc = "\x1b";
const std::string kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::vector<std::string> Rows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

struct Disks {
  Disks() {
    std::filesystem::create_directories(c / "ORMX");
    for (const char* file : {"ormx.dat", "ormx.hlp"})
      std::filesystem::copy_file(BinDir() + "/" + file, c / ("ORMX/" + std::string(file)));
    clean = MakeExe(20000);
    WriteFile(a / "GAME.EXE", Infect2885(clean, true));
  }
  std::string Env(const std::string& c_prefix = "") const {
    return "DOS_DRIVES='C=" + c_prefix + c.path().string() + ";A=" + a.path().string() +
           "' DOS_START='C:\\ORMX' ";
  }
  TempDir c, a;
  Bytes clean;
};

// Drive A chosen, the first shipped tool (det2885) run on it.
const std::string kDetOnA = std::string("\ra") + kDown + kDown + "\r\r";
const std::string kQuit = std::string(kEsc) + kEnd + "\r\r";

TEST(OrmxEndToEnd, PipedKeysGiveOnlyTheFinalScreen) {
  Disks d;
  std::string out;
  EXPECT_EQ(RunShell(d.Env() + BinDir() + "/ormx", kDetOnA + " " + kQuit, out), 0);
  std::vector<std::string> rows = Rows(out);
  ASSERT_EQ(rows.size(), 25u) << out;
  EXPECT_EQ(rows[0].find("  Вы работали с Rivoredi 0 часов, 0 минут, "), 0u) << out;
  EXPECT_EQ(rows[2], "Желаем успехов,");
  EXPECT_EQ(out.find("2885 Virus Detector"), std::string::npos);
  // The tool worked in the shell's start directory.
  EXPECT_NE(ReadText(d.c / "ORMX/INFECTED.REP").find("a:\\game.exe\r\n"), std::string::npos);
}

TEST(OrmxEndToEnd, AToolRunsOnAFloppyImageAndTheShellOnAnImageToo) {
  // C: an image holding the shipped files, A: a 360 KB floppy with the infected program;
  // the cure tool (PIM2885 /K, the fourth) gives the clean program back. Piped, PIM2885
  // finds a key waiting at its file, takes it and asks " Exit? ": answered no.
  Disks d;
  FatImage c("-F 12", "1440"), a("-F 12", "360");
  c.MakeDirectory("ORMX");
  for (const char* file : {"ormx.dat", "ormx.hlp"})
    c.Put(std::string("ORMX/") + file, ReadFile(BinDir() + "/" + file));
  a.Put("GAME.EXE", Infect2885(d.clean, true));
  std::string env = "DOS_DRIVES='C=" + c.path + ";A=" + a.path + "' DOS_START='C:\\ORMX' ";
  std::string keys = std::string("\ra") + kDown + kDown + "\r" + kDown + kDown + kDown + "\r";
  std::string out;
  EXPECT_EQ(RunShell(env + BinDir() + "/ormx", keys + "xn " + kQuit, out), 0);
  EXPECT_EQ(Rows(out).at(2), "Желаем успехов,") << out;
  EXPECT_EQ(a.Get("GAME.EXE"), d.clean);
  Sh("fsck.fat -n " + a.path);
}

TEST(OrmxEndToEnd, TheTreeRunnerToolRepairsTheWholeDrive) {
  // The ninth shipped tool, "travex chk2889", on drive A: the 2889 checker in every directory.
  Disks d;
  Bytes clean = MakeExe(9000);
  WriteFile(d.a / "ROOT.EXE", Infect2889(clean));
  WriteFile(d.a / "GAMES/PLAY.EXE", Infect2889(clean));
  WriteFile(d.a / "GAMES/OLD/RUN.EXE", Infect2889(clean));
  std::string keys = std::string("\ra") + kDown + kDown + "\r";
  for (int i = 0; i < 8; ++i) keys += kDown;
  std::string out;
  EXPECT_EQ(RunShell(d.Env() + BinDir() + "/ormx", keys + "\r " + kQuit, out), 0);
  EXPECT_EQ(Rows(out).at(2), "Желаем успехов,") << out;
  for (const char* file : {"ROOT.EXE", "GAMES/PLAY.EXE", "GAMES/OLD/RUN.EXE"})
    EXPECT_EQ(ReadFile(d.a / file), clean) << file;
}

TEST(OrmxEndToEnd, KeysEndingAtThePauseShowTheToolsOutput) {
  Disks d;
  std::string out;
  EXPECT_EQ(RunShell(d.Env() + BinDir() + "/ormx 2>&1", kDetOnA, out), 255);
  EXPECT_NE(out.find("2885 Virus Detector"), std::string::npos) << out;
  EXPECT_NE(out.find("POST OK."), std::string::npos) << out;
  EXPECT_NE(out.find("a:\\game.exe - infected"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(19, ' ') + "Нажмите любую клавишу."), std::string::npos) << out;
  EXPECT_NE(out.find("no more keys"), std::string::npos) << out;
}

TEST(OrmxEndToEnd, TheInterpreterComesFromComspec) {
  Disks d;
  std::string out;
  EXPECT_EQ(RunShell("COMSPEC= " + d.Env() + BinDir() + "/ormx", kDetOnA, out), 255);
  std::vector<std::string> rows = Rows(out);
  ASSERT_EQ(rows.size(), 25u) << out;
  EXPECT_EQ(rows[19],
            std::string(19, ' ') + "Невозможен запуск команды \"det2885\", Код ошибки: 2");
  EXPECT_EQ(RunShell("COMSPEC='C:\\COMMAND.COM' " + d.Env() + BinDir() + "/ormx", kDetOnA, out),
            255);
  EXPECT_NE(out.find("POST OK."), std::string::npos) << out;
}

TEST(OrmxEndToEnd, StartsFromAWriteProtectedDisk) {
  Disks d;
  std::string out;
  EXPECT_EQ(RunShell(d.Env("ro:") + BinDir() + "/ormx", kQuit.substr(1), out), 0);
  EXPECT_EQ(Rows(out)[2], "Желаем успехов,") << out;
}

TEST(OrmxTerminal, TimeWorkedPastMidnight) {
  if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed";
  Disks d;
  std::string clock_file = d.c / "faketime";
  // The clock runs from just before midnight; once the menu is up it stands at 00:00:03.
  // libfaketime starts its first reading up to a second late, and a slow start-up takes
  // longer still: the seconds are 3 to 5, never the negative count of a day gone back.
  WriteText(clock_file, "@2026-12-17 23:59:58\n");
  std::string env =
      "ASAN_OPTIONS=verify_asan_link_order=0 DONT_FAKE_MONOTONIC=1 "
      "FAKETIME_NO_CACHE=1 FAKETIME_TIMESTAMP_FILE=" +
      clock_file + " LD_PRELOAD=" + kFaketime + " ";
  TmuxSession tmux(env + d.Env() + BinDir() + "/ormx", 80, 30);
  ASSERT_TRUE(tmux.WaitFor("[C:]"));
  WriteText(clock_file, "2026-12-18 00:00:03\n");
  tmux.SendKeys({"End", "Enter", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  std::string line = Rows(tmux.Capture()).at(0);
  const std::string head = "  Вы работали с Rivoredi 0 часов, 0 минут, ";
  EXPECT_TRUE(line == head + "5 секунд." || line == head + "4 секунд." ||
              line == head + "3 секунд.")
      << line;
}

TEST(OrmxTerminal, ADriveATool_TheScreenBackAndTheExitReport) {
  Disks d;
  TmuxSession tmux(d.Env() + BinDir() + "/ormx", 80, 30);
  ASSERT_TRUE(tmux.WaitFor("[C:]"));
  std::string start = tmux.Capture(), start_colours = tmux.Capture(true);
  std::vector<std::string> rows = Rows(start);
  EXPECT_EQ(rows[4], std::string(26, ' ') + "╔════════ Ормикс ════════╗");
  EXPECT_EQ(rows[5], std::string(26, ' ') + "║ Выбор устройства       ║ [C:]");
  EXPECT_EQ(rows[24], "Выбор устройства, на котором будет вестись тестирование.");
  // The first entry in 4Eh (yellow on red), the work drive in light green.
  std::vector<std::string> coloured = Rows(start_colours);
  EXPECT_NE(coloured[5].find("\x1b[93m\x1b[41m Выбор устройства       "), std::string::npos)
      << coloured[5];
  EXPECT_NE(coloured[5].find("\x1b[92m[C:]"), std::string::npos) << coloured[5];
  tmux.SendKeys({"Enter", "a"});
  ASSERT_TRUE(tmux.WaitFor("[A:]"));
  tmux.SendKeys({"Down", "Down", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("DET2885"));
  std::string before = tmux.Capture(true);
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitFor("Нажмите любую клавишу."));
  rows = Rows(tmux.Capture());
  EXPECT_EQ(rows[24], std::string(19, ' ') + "Нажмите любую клавишу.");
  std::string screen = tmux.Capture();
  EXPECT_NE(screen.find("2885 Virus Detector"), std::string::npos) << screen;
  EXPECT_NE(screen.find("POST OK."), std::string::npos) << screen;
  EXPECT_NE(screen.find("a:\\game.exe - infected"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1 files checked - 1 file(s) infected"), std::string::npos) << screen;
  // A key: every cell as it was, colours included.
  tmux.SendKeys({"x"});
  ASSERT_TRUE(tmux.WaitFor("DET2885"));
  EXPECT_EQ(tmux.Capture(true), before);
  tmux.SendKeys({"Escape", "End", "Enter", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]"));
  screen = tmux.Capture();
  EXPECT_NE(screen.find("  Вы работали с Rivoredi 0 часов, "), std::string::npos) << screen;
}

// The first `columns` characters of a row, trailing blanks removed (as tmux shows a row).
std::string Cut(const std::string& row, size_t columns) {
  size_t at = 0;
  for (size_t n = 0; at < row.size() && n < columns; ++n)
    for (++at; at < row.size() && (static_cast<uint8_t>(row[at]) & 0xC0) == 0x80;) ++at;
  std::string cut = row.substr(0, at);
  return cut.substr(0, cut.find_last_not_of(' ') + 1);
}

// A terminal smaller than 80 x 25 shows the screen's top left corner and one notice on its
// last row, never a wrapped row; each resize draws the whole screen again where it belongs.
TEST(OrmxTerminal, ASmallerTerminalIsCutAndAResizeDrawsTheScreenAgain) {
  Disks d;
  // The menu as a terminal of the screen's size shows it, once it stands still.
  std::vector<std::string> full;
  {
    TmuxSession tmux(d.Env() + BinDir() + "/ormx", 80, 25);
    ASSERT_TRUE(tmux.WaitFor("Выбор устройства, на котором")) << tmux.Capture();
    for (std::string last; last != tmux.Capture();) {
      last = tmux.Capture();
      usleep(300000);
    }
    full = Rows(tmux.Capture());
    full.resize(25);
  }
  EXPECT_EQ(full[4], std::string(26, ' ') + "╔════════ Ормикс ════════╗");
  EXPECT_EQ(full[5], std::string(26, ' ') + "║ Выбор устройства       ║ [C:]");
  EXPECT_EQ(full[24], "Выбор устройства, на котором будет вестись тестирование.");
  std::vector<std::string> small;
  for (size_t i = 0; i < 19; ++i) small.push_back(Cut(full[i], 60));
  small.push_back("80x25 needed, 60x20 here");

  TmuxSession tmux(d.Env() + BinDir() + "/ormx", 60, 20);
  // The terminal's rows as they settle (the drawing follows the program), up to `count`.
  auto rows_when = [&](const std::vector<std::string>& expected, size_t count) {
    std::vector<std::string> rows;
    for (int i = 0; i < 200 && rows != expected; ++i) {
      usleep(50000);
      rows = Rows(tmux.Capture());
      rows.resize(count);
    }
    return rows;
  };
  EXPECT_EQ(rows_when(small, 20), small);
  tmux.Resize(80, 25);
  EXPECT_EQ(rows_when(full, 25), full);
  tmux.Resize(60, 20);
  EXPECT_EQ(rows_when(small, 20), small);
  // Larger than the screen: the screen from the top, nothing below it.
  tmux.Resize(80, 30);
  std::vector<std::string> large = full;
  large.resize(30);
  EXPECT_EQ(rows_when(large, 30), large);

  // The keys are the shell's own as ever.
  tmux.SendKeys({"End", "Enter", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("[exit 0]")) << tmux.Capture();
}

}  // namespace
