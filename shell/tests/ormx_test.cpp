// The shell on an in-process machine: its DOS memory laid down as for a program started from
// the host, the toolkit's program table with a few test tools, keys scripted, the screen
// cells read back.
#include "shell/ormx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <sstream>

#include "common/runtime/cp866.h"
#include "common/runtime/heap.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/dos_memory.h"
#include "platform/exec.h"
#include "platform/ports.h"
#include "programs/programs.h"
#include "shell/tool_list.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kUp = "\x1b[A";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kEnd = "\x1b[F";
constexpr const char* kEsc = "\x1b";
// From the main window: "Выход", then " Да ".
const std::string kQuit = std::string(kEnd) + "\r\r";
// From the start: the tool window, its first entry run.
const std::string kFirstTool = std::string(kDown) + kDown + "\r\r";

// What the test tools saw, one line a run: their words, current drive and directory.
std::vector<std::string> tool_log;

int Echo(Machine& m, std::span<const std::string> args) {
  std::string line;
  for (const std::string& a : args) line += a + " ";
  auto dir = DosGetCurrentDirectory(m, 0);
  line += std::string(1, static_cast<char>('A' + DosCurrentDisk(m))) + ":\\" + (dir ? *dir : "");
  tool_log.push_back(line);
  DosWrite(m, kStdOut, "echo ran\r\n");
  return 3;
}

// Sets the DOS time of day to its first word (HH:MM:SS) and a fifth of a second: the clock
// only goes forward, past midnight when it must.
void SetTimeOfDay(Machine& m, const std::string& hms) {
  int h = 0, mi = 0, s = 0;
  std::sscanf(hms.c_str(), "%d:%d:%d", &h, &mi, &s);
  int64_t target = ((h * 60 + mi) * 60 + s) * int64_t{1000} + 200;
  struct tm tm {};
  int64_t now;
  MachineLocalTime(MachineClockMs(m), tm, now);
  m.clock.virtual_offset_ms += ((target - now) % 86400000 + 86400000) % 86400000;
}

int Warp(Machine& m, std::span<const std::string> args) {
  if (!args.empty()) SetTimeOfDay(m, args[0]);
  return 0;
}

// Takes the shell's start directory away from under it, as a tool might.
int Gone(Machine& m, std::span<const std::string>) {
  DosDelete(m, "C:\\ORMX\\ORMX.DAT");
  DosDelete(m, "C:\\ORMX\\ORMX.HLP");
  DosChangeDirectory(m, "C:\\");
  EXPECT_EQ(DosRemoveDirectory(m, "C:\\ORMX"), DosError::kNone);
  return 0;
}

constexpr ProgramRecord kEcho{.dos_name = "ECHO.EXE", .entry = Echo};
constexpr ProgramRecord kWarp{.dos_name = "WARP.EXE", .entry = Warp};
constexpr ProgramRecord kGone{.dos_name = "GONE.EXE", .entry = Gone};

const ProgramRecord* FindTestProgram(std::string_view name) {
  for (const ProgramRecord* p : {&kEcho, &kWarp, &kGone}) {
    std::string upper;
    for (char c : name) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    std::string_view dos = p->dos_name;
    if (upper == dos || upper == dos.substr(0, dos.find('.'))) return p;
  }
  return FindToolkitProgram(name);
}

// A tool list file: four lines an entry, CR LF, code page 866.
std::string ToolFile(const std::vector<std::array<std::string, 3>>& tools, bool terminated = true) {
  std::string text;
  for (const auto& t : tools)
    text += Cp866(t[0]) + "\r\n" + t[1] + "\r\n" + Cp866(t[2]) + "\r\n\r\n";
  if (terminated) text += "\r\n";
  return text;
}

// The shell started in C:\ORMX (or where `start` says) with its files there. The drive
// first looks at them when the shell runs, so a test may change them on the host till then.
struct Shell {
  explicit Shell(const std::string& keys, const std::string& start = "ORMX")
      : t(c.path().string(), keys), start_folder(start) {
    std::filesystem::create_directories(c / start);
    dir = c / start;
    WriteText(dir + "/ormx.dat", ToolFile({{"1 Echo", "echo one", "Первый инструмент."},
                                           {"2 Echo", "echo two", "Второй инструмент."}}));
    WriteText(dir + "/ormx.hlp", Cp866("Первая строка.\r\nВторая строка.\r\n*\r\n"));
    t.m.find_program = FindTestProgram;
    t.m.program_folder = BinDir();
    tool_log.clear();
  }
  // Runs the shell to its end: its exit code, or 255 when the keys ran out.
  int Run() {
    DosChangeDirectory(t.m, "C:\\" + start_folder);
    InitDosMemory(t.m);
    t.m.process = *DosLoadProgram(t.m, *FindToolkitProgram("ORMX"), HostEnvironment(t.m), "");
    if (hold_heap) HeapAllocate(t.m, HeapMaxAvail(t.m) - hold_heap);
    try {
      return RunProgram(t.m, *FindToolkitProgram("ORMX"), {});
    } catch (const RunAbort& abort) {
      return abort.status;
    }
  }
  std::vector<std::string> Screen() { return ScreenRows(ScreenText(t.m)); }
  // The bytes of `length` cells from a column of a row.
  std::string At(int column, int row, int length) {
    std::string text;
    for (int i = 0; i < length; ++i)
      text += static_cast<char>(
          PeekByte(t.m, 0xB800, static_cast<uint16_t>(((row - 1) * 80 + column - 1 + i) * 2)));
    return text;
  }
  uint8_t Attr(int column, int row) {
    return PeekByte(t.m, 0xB800, static_cast<uint16_t>(((row - 1) * 80 + column - 1) * 2 + 1));
  }
  TempDir c;
  TestMachine t;
  std::string start_folder;
  std::string dir;
  uint32_t hold_heap = 0;
};

std::string Spaces(size_t n) { return std::string(n, ' '); }

TEST(Ormx, TheStartScreenAsBuilt) {
  Shell sh("");
  EXPECT_EQ(sh.Run(), 255);
  std::vector<std::string> rows = sh.Screen();
  EXPECT_EQ(rows[1], "   Ормикс      версия 2.01      1989");
  EXPECT_EQ(rows[4], Spaces(26) + "╔════════ Ормикс ════════╗");
  EXPECT_EQ(rows[5], Spaces(26) + "║ Выбор устройства       ║ [C:]");
  EXPECT_EQ(rows[6], Spaces(26) + "║ Информация о программе ║");
  EXPECT_EQ(rows[9], Spaces(26) + "║ Выход                  ║");
  EXPECT_EQ(rows[10], Spaces(26) + "╚════════════════════════╝");
  EXPECT_EQ(rows[24], "Выбор устройства, на котором будет вестись тестирование.");
  EXPECT_EQ(sh.Attr(1, 1), 0x1E);  // yellow on blue
  EXPECT_EQ(sh.Attr(79, 2), 0x1E);
  EXPECT_EQ(sh.Attr(27, 5), 0x6B);  // frame
  EXPECT_EQ(sh.Attr(36, 5), 0x30);  // header
  EXPECT_EQ(sh.Attr(28, 6), 0x4E);  // the highlighted entry
  EXPECT_EQ(sh.Attr(29, 7), 0x0F);  // hot letter and text alike
  EXPECT_EQ(sh.Attr(1, 25), 0x0E);  // hint row
  EXPECT_EQ(sh.Attr(54, 6), 0x0A);  // light green on black
  EXPECT_EQ(sh.Attr(1, 3), 0x07);   // cleared in the attribute found on the screen
}

TEST(Ormx, TheDriveWindowGoesToTheLastDriveThatCanBeSelected) {
  {
    // C and A: the probe finds C last, so A, B and C are offered on the window's rows 1-3.
    Shell sh("\r");
    TempDir a;
    MountDrive(sh.t.m, 'A', MakeDirectoryDrive(a.path().string(), false));
    EXPECT_EQ(sh.Run(), 255);
    EXPECT_EQ(sh.At(29, 7, 8), "\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xBB");
    EXPECT_EQ(sh.At(29, 8, 8), "\xBA  A:  \xBA");
    EXPECT_EQ(sh.At(29, 9, 8), "\xBA  B:  \xBA");
    EXPECT_EQ(sh.At(29, 10, 8), "\xBA  C:  \xBA");
    EXPECT_EQ(sh.At(29, 11, 8), "\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xBC");
    EXPECT_EQ(sh.Attr(31, 8), 0x4E);  // A highlighted
    EXPECT_EQ(sh.Attr(32, 9), 0x0C);  // B's hot letter
  }
  for (char drive : {'J', 'K'}) {
    // The probe reaches K; a drive it offers can be chosen like any other.
    std::string keys = std::string("\r") + static_cast<char>(drive + 0x20);
    Shell sh(keys);
    TempDir other;
    MountDrive(sh.t.m, drive, MakeDirectoryDrive(other.path().string(), false));
    EXPECT_EQ(sh.Run(), 255);
    EXPECT_EQ(sh.At(54, 6, 4), std::string("[") + drive + ":]");
    EXPECT_EQ(sh.At(29, 11, 8), "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD");  // the drive window is closed
    EXPECT_EQ(sh.Attr(28, 6), 0x4E);  // the main window open again, its highlight kept
    EXPECT_EQ(DosCurrentDisk(sh.t.m), drive - 'A');
  }
}

TEST(Ormx, AToolRunsFromTheStartDirectoryOnTheWorkDriveAndTheScreenComesBack) {
  // Drive D chosen, the first tool run; its output stays until a key, then every cell is back.
  Shell sh("\rd" + kFirstTool);
  TempDir d;
  MountDrive(sh.t.m, 'D', MakeDirectoryDrive(d.path().string(), false));
  EXPECT_EQ(sh.Run(), 255);
  ASSERT_EQ(tool_log, std::vector<std::string>{"one D: C:\\ORMX"});
  std::vector<std::string> rows = sh.Screen();
  EXPECT_EQ(rows[0], "echo ran");
  EXPECT_EQ(rows[24], Spaces(19) + "Нажмите любую клавишу.");
  EXPECT_EQ(DosCurrentDisk(sh.t.m), 2);  // the start drive, while D stays the work drive

  Shell back(std::string(kDown) + kDown + "\r");
  EXPECT_EQ(back.Run(), 255);
  Shell ran(kFirstTool + " ");
  EXPECT_EQ(ran.Run(), 255);
  EXPECT_EQ(ran.Screen(), back.Screen());
  for (int row = 1; row <= 25; ++row)
    for (int column = 1; column <= 80; ++column)
      ASSERT_EQ(ran.Attr(column, row), back.Attr(column, row)) << column << "," << row;
}

TEST(Ormx, ThePauseTakesAnExtendedKeyWhole) {
  // Down at the pause: its scan code 50h would be "P", the hot letter of the second tool.
  Shell sh(kFirstTool + kDown);
  WriteText(sh.dir + "/ormx.dat",
            ToolFile({{"1 Echo", "echo one", ""}, {"P Echo", "echo two", ""}}));
  EXPECT_EQ(sh.Run(), 255);
  EXPECT_EQ(tool_log.size(), 1u);
  EXPECT_EQ(sh.Attr(31, 10), 0x4E);  // the first tool is still the highlighted one
}

TEST(Ormx, AutomaticModeRunsEveryToolWithItsPause) {
  Shell sh(std::string(kDown) + kDown + kDown + "\r" + "xy");
  EXPECT_EQ(sh.Run(), 255);
  EXPECT_EQ(tool_log, (std::vector<std::string>{"one C: C:\\ORMX", "two C: C:\\ORMX"}));
  // Esc in the main window returns its highlighted entry's code: here the same mode again.
  Shell esc(std::string(kDown) + kDown + kDown + kEsc + "x");
  EXPECT_EQ(esc.Run(), 255);
  EXPECT_EQ(tool_log.size(), 2u);
  EXPECT_EQ(esc.Screen()[24], Spaces(19) + "Нажмите любую клавишу.");
}

TEST(Ormx, ToolsThatCannotStartSayWhyAndTheShellGoesOn) {
  struct Case {
    std::string comspec, command;
    std::string row20, row1;
  } cases[] = {
      {"", "echo one", Spaces(19) + "Невозможен запуск команды \"echo one\", Код ошибки: 2", ""},
      {"C:\\OTHER\\COMMAND.COM", "nosuch", "", "Bad command or file name"},
      {"C:\\COMMAND.COM", "/bin/sh -c 'touch made'", "", "Bad command or file name"},
  };
  for (const Case& c : cases) {
    Shell sh(kFirstTool);
    sh.t.m.comspec = c.comspec;
    WriteText(sh.dir + "/ormx.dat", ToolFile({{"1 Tool", c.command, ""}}));
    EXPECT_EQ(sh.Run(), 255);
    std::vector<std::string> rows = sh.Screen();
    EXPECT_EQ(rows[19], c.row20) << c.command;
    EXPECT_EQ(rows[0], c.row1) << c.command;
    EXPECT_EQ(rows[24], Spaces(19) + "Нажмите любую клавишу.") << c.command;
    EXPECT_TRUE(tool_log.empty());
    EXPECT_FALSE(std::filesystem::exists(sh.dir + "/made"));
  }
}

TEST(Ormx, TheTimeWorked) {
  struct Case {
    const char *start, *end, *line;
  } cases[] = {
      {"10:00:00", "11:02:05", "  Вы работали с Rivoredi 1 часов, 2 минут, 5 секунд."},
      {"10:59:58", "11:00:02", "  Вы работали с Rivoredi 0 часов, 0 минут, 4 секунд."},
      {"23:59:58", "00:00:03", "  Вы работали с Rivoredi 0 часов, 0 минут, 5 секунд."},
  };
  for (const Case& c : cases) {
    Shell sh(kFirstTool + " " + kEsc + kQuit);
    WriteText(sh.dir + "/ormx.dat", ToolFile({{"W", std::string("warp ") + c.end, ""}}));
    SetTimeOfDay(sh.t.m, c.start);
    EXPECT_EQ(sh.Run(), 0);
    std::vector<std::string> rows = sh.Screen();
    EXPECT_EQ(rows[0], c.line);
    EXPECT_EQ(rows[1], "");
    EXPECT_EQ(rows[2], "Желаем успехов,");
    EXPECT_EQ(rows[3], "   разработчики антивирусного комплекса.");
    EXPECT_EQ(rows[4], "");
    EXPECT_EQ(DosCurrentDisk(sh.t.m), 2);
    EXPECT_EQ(*DosGetCurrentDirectory(sh.t.m, 0), "ORMX");
  }
}

TEST(Ormx, NoExitBehindNo) {
  // " Нет " closes every window; the next choice opens the main window again.
  Shell sh(std::string(kEnd) + "\r" + "\x1b[C" + "\r");
  EXPECT_EQ(sh.Run(), 255);
  Shell never(kEnd);
  EXPECT_EQ(never.Run(), 255);
  EXPECT_EQ(sh.Screen(), never.Screen());
  EXPECT_EQ(sh.Attr(28, 10), 0x4E);  // "Выход" still highlighted
  // Esc on "Выход" returns its code, 0: nothing happens.
  Shell esc(std::string(kEnd) + kEsc);
  EXPECT_EQ(esc.Run(), 255);
  EXPECT_EQ(esc.Screen(), never.Screen());
}

TEST(Ormx, AStartDirectoryThatHasGoneEndsTheShell) {
  Shell sh(kFirstTool + " " + kEsc + kQuit);
  WriteText(sh.dir + "/ormx.dat", ToolFile({{"G", "gone", ""}}));
  // The clock starts on a whole second: the run is well inside it, however the host's
  // seconds fall.
  SetTimeOfDay(sh.t.m, "10:00:00");
  EXPECT_EQ(sh.Run(), 3);
  EXPECT_EQ(sh.Screen()[0], "  Вы работали с Rivoredi 0 часов, 0 минут, 0 секунд.");
  EXPECT_EQ(sh.Screen()[5], "Runtime error 003 at 0000:05B2.");
}

TEST(Ormx, AMenuShortOfMemoryEndsTheShell) {
  Shell sh("");
  sh.hold_heap = 300;
  EXPECT_EQ(sh.Run(), 8);
  EXPECT_EQ(sh.Screen()[0], "Недостаточно памяти для меню.");
  EXPECT_EQ(*DosGetCurrentDirectory(sh.t.m, 0), "ORMX");
}

TEST(Ormx, MissingFilesStopTheShellOnTheClearedScreen) {
  struct Case {
    const char* remove;
    bool read_only;
    const char* line;
  } cases[] = {
      {"ormx.dat", false, "ORMX.DAT не найден."},
      {"ormx.hlp", false, "ORMX.HLP не найден."},
      {"ormx.dat", true, "ORMX.DAT не найден."},  // open mode 2: read-only counts as missing
  };
  for (const Case& c : cases) {
    Shell sh("");
    std::string path = sh.dir + "/" + c.remove;
    if (c.read_only)
      chmod(path.c_str(), 0444);
    else
      std::filesystem::remove(path);
    EXPECT_EQ(sh.Run(), 0) << c.line;
    std::vector<std::string> rows = sh.Screen();
    EXPECT_EQ(rows[0], c.line);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << c.line;
  }
}

// LoadToolList on its own: the tables as the files give them.
struct Loaded {
  int tools, help;
  std::string first_name, last_command, first_hint, last_help;
};

Loaded Load(const std::string& dat, const std::string& hlp) {
  TempDir dir;
  WriteText(dir / "ormx.dat", dat);
  WriteText(dir / "ormx.hlp", hlp);
  TestMachine t(dir.path().string());
  ::Screen s(t.m);
  ToolList list;
  LoadToolList(s, list);
  return {list.tool_count,    list.help_count,
          list.tools[1].name, list.tools[std::max(1, list.tool_count)].command,
          list.tools[1].hint, list.help[std::max(1, list.help_count)]};
}

TEST(ToolList, TheFilesAsTheLoopsReadThem) {
  std::string entry = "Name\r\ncmd\r\nhint\r\n\r\n";
  std::string many;
  for (int i = 0; i < 25; ++i)
    many += "T" + std::to_string(i) + "\r\nc" + std::to_string(i) + "\r\nh\r\n\r\n";
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += "line " + std::to_string(i) + "\r\n";
  struct Case {
    std::string dat, hlp;
    Loaded want;
  } cases[] = {
      {"\r\nName\r\ncmd\r\n", "*\r\nhelp\r\n", {0, 0, "", "Name", "cmd", ""}},
      {entry + entry + entry, "a\r\n *\r\nb\r\n*\r\n", {3, 3, "Name", "cmd", "hint", "b"}},
      {"N\r\n" + std::string(100, 'c') + "\r\n" + std::string(100, 'h'),
       "a",
       {1, 1, "N", std::string(80, 'c'), std::string(80, 'h'), "a"}},
      {entry + "\x1A" + entry, "a\r\n\x1A*\r\nmore\r\n", {1, 1, "Name", "cmd", "hint", "a"}},
      {"N\ncmd\nhint\n\nM\ncmd2\n", "a\nb\n", {2, 2, "N", "cmd2", "hint", "b"}},
      {many, lines, {19, 19, "T0", "c18", "h", "line 18"}},
      {entry, "", {1, 0, "Name", "cmd", "hint", ""}},
  };
  for (const Case& c : cases) {
    Loaded got = Load(c.dat, c.hlp);
    EXPECT_EQ(got.tools, c.want.tools) << c.dat;
    EXPECT_EQ(got.help, c.want.help) << c.hlp;
    EXPECT_EQ(got.first_name, c.want.first_name) << c.dat;
    EXPECT_EQ(got.last_command, c.want.last_command) << c.dat;
    EXPECT_EQ(got.first_hint, c.want.first_hint) << c.dat;
    EXPECT_EQ(got.last_help, c.want.last_help) << c.hlp;
  }
}

TEST(Ormx, TheWindowsShowTheTables) {
  // No tools: the tool window is empty and the automatic mode runs nothing.
  Shell none(std::string(kDown) + kDown + kDown + "\r");
  WriteText(none.dir + "/ormx.dat", "\r\n");
  EXPECT_EQ(none.Run(), 255);
  Shell idle(std::string(kDown) + kDown + kDown);
  WriteText(idle.dir + "/ormx.dat", "\r\n");
  EXPECT_EQ(idle.Run(), 255);
  EXPECT_EQ(none.Screen(), idle.Screen());

  // A hint of 100 characters shows its first 80 on row 25.
  Shell hint(std::string(kDown) + kDown + "\r");
  WriteText(hint.dir + "/ormx.dat", "T\r\necho\r\n" + std::string(100, 'h') + "\r\n\r\n");
  EXPECT_EQ(hint.Run(), 255);
  EXPECT_EQ(hint.Screen()[24], std::string(80, 'h'));

  // Tool and help names keep their control bytes as the font's pictures.
  Shell odd(std::string(kDown) + "\r");
  WriteText(odd.dir + "/ormx.hlp", "\x1b[2J\x07 bell\r\n*\r\n");
  EXPECT_EQ(odd.Run(), 255);
  EXPECT_EQ(odd.Screen()[8].find("║ ←[2J• bell ║"), 0u) << odd.Screen()[8];
}

TEST(ToolList, TheShippedFilesFitTheScreen) {
  TempDir dir;
  for (const char* file : {"ormx.dat", "ormx.hlp"})
    std::filesystem::copy_file(BinDir() + "/" + file, dir / file);
  TestMachine t(dir.path().string());
  ::Screen s(t.m);
  ToolList list;
  LoadToolList(s, list);
  // No window reaches the hint row; every tool has a hot key of its own.
  EXPECT_GE(list.tool_count, 1);
  EXPECT_LE(list.tool_count, 15);
  EXPECT_LE(list.help_count, 16);
  std::string hot_keys;
  for (int i = 1; i <= list.tool_count; ++i) {
    char hot = list.tools[i].name[0];
    EXPECT_TRUE((hot >= 'A' && hot <= 'Z') || (hot >= '1' && hot <= '9')) << list.tools[i].name;
    EXPECT_EQ(hot_keys.find(hot), std::string::npos) << list.tools[i].name;
    hot_keys += hot;
    EXPECT_FALSE(list.tools[i].command.empty());
    EXPECT_FALSE(list.tools[i].hint.empty());
  }
  for (int i = 1; i <= list.help_count; ++i) EXPECT_LE(list.help[i].size(), 76u) << list.help[i];
}

}  // namespace
