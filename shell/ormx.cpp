/*
 * Runs the menu shell. It records the start time, drive and directory, probes drives A to K, loads
 * the tool list, writes a two-line banner, builds one menu tree and then loops on ChooseFromMenu
 * forever. Each returned code goes to DispatchMenuCode, which sets the work drive, runs one tool
 * or every tool on it, closes the windows or ends with a report of the time worked. Shell holds
 * all shared state, and BackToStart restores the start drive and directory before every tool run
 * and every exit. Because menu windows stay open between calls, a tool run saves and restores the
 * whole screen around itself.
 */
#include "shell/ormx.h"

#include <cstdint>
#include <string>

#include "common/runner/runner.h"
#include "common/runtime/cp866.h"
#include "common/runtime/runtime_error.h"
#include "platform/dos.h"
#include "platform/interrupts.h"
#include "shell/menu.h"
#include "shell/tool_list.h"

namespace {

constexpr const char* kDoubleFrame = "\xC9\xC8\xBB\xBC\xCD\xBA";
constexpr uint8_t kHintRow = 25;
// Frame, header, entry text, highlighted entry, hot-key letter, hint row.
constexpr MenuColours kMainColours = {0x6B, 0x30, 0x0F, 0x4E, 0x0F, 0x0E};
constexpr MenuColours kHelpColours = {0x6B, 0x30, 0x0F, 0x0F, 0x0F, 0x0E};
constexpr MenuColours kListColours = {0x6B, 0x30, 0x0F, 0x4E, 0x0C, 0x0E};

// Menu codes besides the tool numbers 1..25 and the drive letters.
constexpr uint8_t kAutomatic = 100, kInformation = 101, kExitYes = 102, kChooseDrive = 103,
                  kExitNo = 104;
constexpr uint8_t kLastToolCode = 25;
// The probe reaches K, so every drive it offers can be chosen.
constexpr char kLastProbedDrive = 'K';

constexpr uint8_t kYellow = 14, kBlue = 1, kLightGreen = 10, kBlack = 0;
constexpr uint16_t kClickHz = 20;
constexpr uint8_t kMenuShortExit = 8;
constexpr CodeSite kStartDirectorySite{0x0000, 0x05B2};

// The banner names neither the program nor its makers; both lines are padded to one bar.
constexpr const char* kBanner =
    "  Антивирусный комплекс: поиск и лечение вирусов, охрана системных файлов";
constexpr const char* kTitle = "   Ормикс      версия 2.01      1989";
constexpr const char* kCredits = "   разработчики антивирусного комплекса.";
constexpr size_t kBarWidth = 79;

struct Shell {
  // The engine is built from s, so s must stay declared before e.
  explicit Shell(Machine& machine) : m(machine), s(machine), e(s) {}
  Machine& m;
  Screen s;
  MenuEngine e;
  MenuTree* tree = nullptr;

  char start_drive = 'C';
  std::string start_directory;
  char work_drive = 'C';
  // Stays '\0' until the probe in OrmxMain; while it does, the drive window gets no entries.
  char last_drive = '\0';
  DosTime start_time{};
  ToolList list;
  // Also set by the automatic loop to the number of the tool that is running.
  uint8_t menu_code = 0;
  // The whole screen while a tool runs: fixed, so saving it takes no memory.
  RectBuffer screen_buffer{std::vector<uint8_t>(80 * 25 * 2)};
};

std::string Bar(const char* text) {
  std::string line = Cp866(text);
  // Shorter text is padded with blanks to fill the bar; longer text is left as it is.
  if (line.size() < kBarWidth) line.resize(kBarWidth, ' ');
  return line;
}

void ShowWorkDrive(Shell& sh) {
  MoveCursor(sh.s, 54, 6);
  ScreenWriteLine(sh.s, std::string("[") + CurrentDriveLetter(sh.m) + ":]");
}

// The start drive and directory current again; a directory that has gone ends the program.
void BackToStart(Shell& sh) {
  SelectDriveLetter(sh.m, sh.start_drive);
  // The saved directory is a full path such as "C:\TOOLS", so it can be made current again from
  // any drive.
  if (DosError e = DosChangeDirectory(sh.m, sh.start_directory); e != DosError::kNone)
    RunTimeError(sh.m, e, kStartDirectorySite);
}

void BuildMenus(Shell& sh) {
  MenuEngine& e = sh.e;
  // The select key "0" chooses the highlighted entry at once, without opening its child window.
  sh.tree = CreateMenuTree(e, "0", nullptr);
  OpenWindowLevel(e, 27, 5, kHintRow, kVertical, kDoubleFrame, kMainColours, Cp866(" Ормикс "));

  AddEntry(e, Cp866("Выбор устройства"), 1, 1, kChooseDrive,
           Cp866("Выбор устройства, на котором будет вестись тестирование."));
  OpenWindowLevel(e, 29, 7, kHintRow, kVertical, kDoubleFrame, kListColours, "");
  // Entries are " A: " to " K: " at rows 1 to 11; hot position 2 skips the leading blank, and the
  // code is the letter itself (A is 65).
  for (char letter = 'A'; letter <= sh.last_drive; ++letter)
    AddEntry(e, std::string(" ") + letter + ": ", static_cast<uint8_t>(letter - 64), 2,
             static_cast<uint8_t>(letter), "");
  CloseWindowLevel(e);

  AddEntry(e, Cp866("Информация о программе"), 2, 1, kInformation,
           Cp866("Краткая инструкция по пользованию программой."));
  OpenWindowLevel(e, 1, 8, kHintRow, kVertical, kDoubleFrame, kHelpColours, "");
  // Help lines have code 0, which DispatchMenuCode ignores, so they can only be read.
  for (int i = 1; i <= sh.list.help_count; ++i)
    AddEntry(e, sh.list.help[i], static_cast<uint8_t>(i), 1, 0, "");
  CloseWindowLevel(e);

  AddEntry(e, Cp866("Выбор антивируса"), 3, 1, 0,
           Cp866("Выбор запускаемой антивирусной программы."));
  OpenWindowLevel(e, 29, 9, kHintRow, kVertical, kDoubleFrame, kListColours, "");
  for (int i = 1; i <= sh.list.tool_count; ++i)
    AddEntry(e, sh.list.tools[i].name, static_cast<uint8_t>(i), 1, i, sh.list.tools[i].hint);
  CloseWindowLevel(e);

  AddEntry(e, Cp866("Автоматический режим"), 4, 1, kAutomatic,
           Cp866("Запуск всех антивирусных программ."));
  AddEntry(e, Cp866("Выход"), 5, 1, 0, Cp866("Выход в DOS."));
  OpenWindowLevel(e, 37, 9, kHintRow, kHorizontal, kDoubleFrame, kMainColours, "");
  // Positions are columns in the horizontal question; hot position 2 again skips the leading
  // blank.
  AddEntry(e, Cp866(" Да "), 2, 2, kExitYes, "");
  AddEntry(e, Cp866(" Нет "), 8, 2, kExitNo, "");
  CloseWindowLevel(e);

  // Closes the root level, so the tree is complete.
  CloseWindowLevel(e);
  // AddEntry highlights each new entry, so without this every window would open on its last entry.
  ResetHighlights(e, sh.tree);
}

// Waits for a key and drops it; an extended key goes whole, scan code and all, so that it
// never reaches the menu as a letter.
void WaitForAnyKey(Shell& sh) {
  while (!KeyWaiting(sh.s)) DosIdle(sh.m);
  // A zero from GetKey marks an extended key, and the second read takes its scan code.
  if (GetKey(sh.s) == 0) GetKey(sh.s);
}

void RunTool(Shell& sh, int n) {
  // Tools run from the start directory; the drive to test is passed in the command instead.
  BackToStart(sh);
  SaveRect(sh.s, 1, 1, 80, 25, false, sh.screen_buffer);
  ClearWindow(sh.s);
  const ToolEntry& tool = sh.list.tools[n];
  // With command "scan" and work drive B this gives "scan B:".
  std::string command = tool.command + " " + sh.work_drive + ":";
  int16_t result = RunCommand(sh.m, command, true, nullptr);
  if (result != 0) {
    MoveCursor(sh.s, 20, 20);
    ScreenWriteLine(sh.s, Cp866("Невозможен запуск команды \"") + tool.command +
                              Cp866("\", Код ошибки: ") + std::to_string(result));
  }
  MoveCursor(sh.s, 20, 25);
  DeleteLine(sh.s);
  ScreenWrite(sh.s, Cp866("Нажмите любую клавишу."));
  WaitForAnyKey(sh);
  // This also brings back the menu windows, which are still open under the saved screen.
  RestoreRect(sh.s, 1, 1, 80, 25, false, sh.screen_buffer);
}

[[noreturn]] void ExitReport(Shell& sh) {
  DosTime now = DosGetTime(sh.m);
  auto seconds = [](const DosTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; };
  int worked = seconds(now) - seconds(sh.start_time);
  // A start of 23:59:30 and an end of 00:00:10 give -86360 + 86400 = 40 seconds.
  if (worked < 0) worked += 24 * 3600;  // the run has passed midnight
  ClearWindow(sh.s);
  // 3725 seconds are shown as 1 hour, 2 minutes, 5 seconds.
  ScreenWriteLine(sh.s, Cp866("  Вы работали с Rivoredi ") + std::to_string(worked / 3600) +
                            Cp866(" часов, ") + std::to_string(worked / 60 % 60) +
                            Cp866(" минут, ") + std::to_string(worked % 60) + Cp866(" секунд."));
  ScreenWriteLine(sh.s);
  Pause(sh.s, 1000);
  ScreenWriteLine(sh.s, Cp866("Желаем успехов, "));
  ScreenWriteLine(sh.s, Cp866(kCredits));
  ScreenWriteLine(sh.s);
  BackToStart(sh);
  DosExit(sh.m, 0);
}

// The menu engine ran out of memory: it can offer nothing more, so the shell ends.
[[noreturn]] void MenuShort(Shell& sh) {
  ClearWindow(sh.s);
  ScreenWriteLine(sh.s, Cp866("Недостаточно памяти для меню."));
  BackToStart(sh);
  DosExit(sh.m, kMenuShortExit);
}

void DispatchMenuCode(Shell& sh) {
  // Every chosen code is confirmed with a short tone first.
  ToneOn(sh.s, kClickHz);
  ToneOn(sh.s, kClickHz);
  ToneOff(sh.s);
  uint8_t code = sh.menu_code;
  // Drive codes 65 to 75 overlap neither the tool codes 1 to 25 nor the codes 100 to 104. Code 0
  // matches no branch, so it does nothing and the menu comes back as it was.
  if (code >= 'A' && code <= kLastProbedDrive) {
    SelectDriveLetter(sh.m, static_cast<char>(code));
    ShowWorkDrive(sh);
    sh.work_drive = CurrentDriveLetter(sh.m);
    // With no reset, the root reopens with the drive entry still highlighted.
    CloseAllMenuWindows(sh.e, sh.tree, false);
  } else if (code >= 1 && code <= kLastToolCode) {
    // Only the tool entries give these codes; the table bounds them all the same.
    if (code <= sh.list.tool_count) RunTool(sh, code);
  } else if (code == kExitNo) {
    CloseAllMenuWindows(sh.e, sh.tree, false);
  } else if (code == kAutomatic) {
    // Each tool waits for its own key press before the next one starts.
    for (int n = 1; n <= sh.list.tool_count; ++n) {
      sh.menu_code = static_cast<uint8_t>(n);
      RunTool(sh, n);
    }
  } else if (code == kExitYes) {
    ExitReport(sh);
  }
}

}  // namespace

int OrmxMain(Machine& m, std::span<const std::string>) {
  Shell sh(m);
  RunnerInit(m);
  ScreenInit(sh.s);
  ClearWindow(sh.s);
  sh.start_time = DosGetTime(m);
  auto directory = DosGetCurrentDirectory(m, 0);
  sh.start_drive = CurrentDriveLetter(m);
  // With no directory reported, the path is the root of the start drive.
  sh.start_directory = std::string(1, sh.start_drive) + ":\\" + (directory ? *directory : "");
  sh.work_drive = sh.start_drive;
  for (char letter = 'A'; letter <= kLastProbedDrive; ++letter) {
    SelectDriveLetter(m, letter);
    // A drive counts as present when selecting it makes it current. last_drive ends on the highest
    // such letter.
    if (CurrentDriveLetter(m) == letter) sh.last_drive = letter;
  }
  // The probe leaves the last letter tried as current, so the start drive is selected again here.
  SelectDriveLetter(m, sh.start_drive);
  // The list must be loaded before BuildMenus, which reads its tools and help lines.
  LoadToolList(sh.s, sh.list);

  MoveCursor(sh.s, 1, 1);
  SetForeground(sh.s, kYellow);
  SetBackground(sh.s, kBlue);
  ScreenWriteLine(sh.s, Bar(kBanner));
  ScreenWriteLine(sh.s, Bar(kTitle));
  SetForeground(sh.s, kLightGreen);
  SetBackground(sh.s, kBlack);
  BuildMenus(sh);
  ShowWorkDrive(sh);

  while (true) {
    uint8_t key = 0;
    sh.menu_code = static_cast<uint8_t>(ChooseFromMenu(sh.e, sh.tree, key));
    // This is checked before dispatching, because a memory shortage also returns code 0 with key
    // 0.
    if (sh.e.menu_error) MenuShort(sh);
    DispatchMenuCode(sh);
  }
}
