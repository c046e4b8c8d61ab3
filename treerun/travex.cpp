#include "treerun/travex.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/runner/runner.h"
#include "common/runtime/text_screen.h"
#include "platform/dos.h"

namespace {

constexpr std::string_view kTitle =
    "Runs Your program through all subdirectories of a drive, one after another";
constexpr std::string_view kUsage = "Usage: TRAVEX <command-line> <drivespec>.";
constexpr std::string_view kCannotRun = "Unable to run command ";

constexpr size_t kStringMax = 255;
constexpr int kMaxDepth = 100;  // levels of the search table; the root is level 1
constexpr int kDirectoryRow = 3;
constexpr std::string_view kWipe = "                                   ";
static_assert(kWipe.size() == 35);  // wipes what a longer path left on the row

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// The current directory of the current drive with its drive letter: "A:\GAMES\OLD".
std::string CurrentDirectory(Machine& m) {
  std::string directory = {CurrentDriveLetter(m), ':', '\\'};
  if (auto path = DosGetCurrentDirectory(m, 0)) directory += *path;
  return directory;
}

bool IsSubdirectory(const FindRecord& entry) {
  if ((entry.attribute() & kAttrDirectory) == 0) return false;
  std::string name = entry.name();
  return name != "." && name != "..";
}

struct TreeRun {
  Machine& m;
  TextScreen& screen;
  std::string command;
  std::string current;  // the directory being visited, with its drive

  // Runs the command in the current directory, under its name on row 3.
  void RunHere() {
    current = CurrentDirectory(m);
    TextGotoXY(screen, 1, kDirectoryRow);
    TextWrite(screen, std::string_view(current).substr(0, kStringMax));
    TextWrite(screen, kWipe);
    TextWriteLine(screen);
    if (RunCommand(m, command, true, nullptr) != 0)
      TextWriteLine(screen, std::string(kCannotRun) + command);
    // A command ended by Ctrl-Break or a run-time error may have left another drive or
    // directory current; the walk goes on from the one it visited.
    DosChangeDirectory(m, current);
  }

  // Depth first from the root of the current drive, every directory before its
  // subdirectories. A directory that cannot be entered, and any below the last level of the
  // table, is passed over.
  void Walk() {
    std::array<FindRecord, kMaxDepth> records;  // records[depth - 1] searches level depth
    int depth = 1;
    bool found = DosFindFirst(m, "*.*", kAttrDirectory, records[0]) == DosError::kNone;
    while (found || depth > 1) {
      if (!found) {
        DosChangeDirectory(m, "..");
        --depth;
        found = DosFindNext(m, records[depth - 1]) == DosError::kNone;
      } else if (const FindRecord& entry = records[depth - 1];
                 depth < kMaxDepth && IsSubdirectory(entry) &&
                 DosChangeDirectory(m, entry.name()) == DosError::kNone) {
        RunHere();
        ++depth;
        found = DosFindFirst(m, "*.*", kAttrDirectory, records[depth - 1]) == DosError::kNone;
      } else {
        found = DosFindNext(m, records[depth - 1]) == DosError::kNone;
      }
    }
  }
};

}  // namespace

int TravexMain(Machine& m, std::span<const std::string> args) {
  RunnerInit(m);
  TextScreen screen(m);
  std::string start = CurrentDirectory(m).substr(0, kStringMax);
  std::string program_directory = start.back() == '\\' ? start : start + '\\';

  TextWriteLine(screen, kTitle);
  if (args.size() < 2) {
    TextWriteLine(screen, kUsage);
    return 0;
  }
  // Only a drive that exists is walked: a letter that names none runs nothing.
  const std::string& drive = args.back();
  char letter = drive.empty() ? '\0' : Upper(drive[0]);
  SelectDriveLetter(m, letter);
  if (CurrentDriveLetter(m) != letter) {
    if (letter != '\0') NoteDriveNotMapped(m, letter);
    TextWriteLine(screen, kUsage);
    return 0;
  }

  TreeRun run{m, screen, program_directory};
  for (size_t i = 0; i + 1 < args.size(); ++i) run.command += (i > 0 ? " " : "") + args[i];
  run.command.resize(std::min(run.command.size(), kStringMax));

  DosChangeDirectory(m, "\\");
  run.RunHere();
  run.Walk();
  DosChangeDirectory(m, start);
  return 0;
}
