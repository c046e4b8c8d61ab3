#include "cleaners/cleaner.h"

#include <algorithm>
#include <cstdio>

#include "common/runner/runner.h"
#include "platform/interrupts.h"

namespace {

constexpr uint8_t kColourText = 10, kColourPath = 11, kColourName = 12, kColourDone = 3;
constexpr uint8_t kSearchFiles = 0x3F;  // read-only, hidden, system and archive files too
constexpr size_t kPathMax = 255;        // longer paths are not listed (never cut)
constexpr int kTitleWidth = 80;
constexpr uint16_t kQuestionHz = 700, kQuestionMs = 300, kCureHz = 20;
constexpr size_t kChunk = 0x8000;  // DOS reads and writes at most 64 KB at a time

const std::string kCheckingText = "Checking" + std::string(38, ' ');
const std::string kCorrectingText = "Correcting" + std::string(37, ' ');
const std::string kNotCorrectedText = "Cannot correct this file" + std::string(23, ' ');
const std::string kJobCompleteText = "Job complete on" + std::string(38, ' ');
const std::string kDoneBlanks(37, ' ');

// A text attribute through the colour calls: blink with the foreground, background bits 4-6.
void SetAttribute(Screen& s, uint8_t attribute) {
  SetForeground(s, attribute & 0x8F);
  SetBackground(s, attribute >> 4 & 0x07);
}

LogoInk InkOf(const CleanerProfile& p, char key) {
  for (const LogoInk& ink : p.logo_inks)
    if (ink.key == key) return ink;
  return {key, ' ', p.title_attribute};
}

// Each row fills the line, so the next one starts on the following row.
void ShowTitle(CleanerRun& run) {
  Screen& s = run.screen;
  const CleanerProfile& p = run.profile;
  HideCursor(s);
  for (const TitleRow& row : p.title) {
    std::string text(row.text);
    text.resize(kTitleWidth, ' ');
    if (!row.picture) {
      SetAttribute(s, p.title_attribute);
      ScreenWrite(s, text);
      continue;
    }
    for (size_t from = 0; from < text.size();) {
      uint8_t attribute = InkOf(p, text[from]).attribute;
      std::string cells;
      for (; from < text.size() && InkOf(p, text[from]).attribute == attribute; ++from)
        cells += static_cast<char>(InkOf(p, text[from]).character);
      SetAttribute(s, attribute);
      ScreenWrite(s, cells);
    }
  }
  SetForeground(s, kColourText);
  SetBackground(s, 0);
  ScreenWriteLine(s);
}

// A listed path with its drive: the drive becomes current, then the directory.
bool MakeCurrent(CleanerRun& run, const std::string& path) {
  SelectDriveLetter(run.m, path[0]);
  return CurrentDriveLetter(run.m) == path[0] && DosChangeDirectory(run.m, path) == DosError::kNone;
}

// The drive of the first argument's first character, or the current one; its root becomes
// current. False for a letter DOS will not select (noted for the end of the run) and for a
// drive with no disk in it, which then leaves the start drive current.
bool SelectTargetDrive(CleanerRun& run, std::span<const std::string> args) {
  // An empty first argument (only a host shell can pass one) counts as none.
  if (!args.empty() && !args[0].empty()) {
    auto letter = static_cast<uint8_t>(args[0][0]);
    if (letter > 'Z') letter -= 32;
    SelectDriveLetter(run.m, static_cast<char>(letter));
    if (static_cast<uint8_t>(CurrentDriveLetter(run.m)) != letter) {
      NoteDriveNotMapped(run.m, args[0][0]);
      return false;
    }
  }
  if (DosChangeDirectory(run.m, "\\") == DosError::kNone) return true;
  SelectDriveLetter(run.m, run.start_directory[0]);
  return false;
}

// Breadth first from the root; the list grows while it is gone through. Stops adding when
// every slot is taken, so the directories examined are the first ones in search order.
void ListDirectories(CleanerRun& run) {
  Machine& m = run.m;
  for (int16_t i = 1; i <= run.directory_count; ++i) {
    const std::string path = run.directory_list[i - 1];
    // A directory that cannot be made current is passed over, never searched in the place
    // of whatever directory is current.
    if (!MakeCurrent(run, path)) continue;
    FindRecord found;
    for (DosError e = DosFindFirst(m, "*.*", kAttrDirectory, found); e == DosError::kNone;
         e = DosFindNext(m, found)) {
      std::string name = found.name();
      if (!(found.attribute() & kAttrDirectory) || name.empty() || name.back() == '.') continue;
      std::string entry = path + (path.back() == '\\' ? "" : "\\") + name;
      if (entry.size() > kPathMax) continue;
      if (run.directory_count == run.profile.directory_slots) return;
      run.directory_list[run.directory_count++] = entry;
      char count[16];
      std::snprintf(count, sizeof count, "%4d", run.directory_count);
      WriteAt(run, 40, 20, std::string(count) + " processed");
    }
  }
}

void SearchDirectories(CleanerRun& run) {
  char drive = CurrentDriveLetter(run.m);
  WriteAt(run, 10, 20, std::string("Searching subdirectories on ") + drive + ":  ");
  run.directory_list.assign(run.profile.directory_slots, std::string());
  run.directory_count = 1;
  DosChangeDirectory(run.m, "\\");
  auto root = DosGetCurrentDirectory(run.m, 0);
  run.directory_list[0] = std::string(1, drive) + ":\\" + (root ? *root : std::string());
  ListDirectories(run);
  MakeCurrent(run, run.start_directory);
  WriteAt(run, 10, 20, std::string(62, ' '));
}

bool IsUnrunnable(CleanerRun& run, DosHandle h) {
  std::array<uint8_t, 5> first;
  return ReadFileAt(run.m, h, 0, first) && first == run.profile.unrunnable_marker;
}

// The file is closed here, and erased on "Y" or "y"; any other key leaves it as it is.
// True when the file is gone.
bool AskToErase(CleanerRun& run, DosHandle h, const std::string& name) {
  Screen& s = run.screen;
  NormalCursor(s);
  ToneOn(s, kQuestionHz);
  Pause(s, kQuestionMs);
  ToneOff(s);
  WriteAt(run, 20, 20, "This file won't run any more. Erase it [Y/N]?");
  while (!KeyWaiting(s)) DosIdle(run.m);
  uint8_t key = GetKey(s);
  // An extended key is one answer (no); its scan code must not answer the next question.
  if (key == 0) GetKey(s);
  ScreenWrite(s, std::string(1, static_cast<char>(key)));
  ScreenWriteLine(s);
  HideCursor(s);
  DosClose(run.m, h);
  return (key == 'Y' || key == 'y') && DosDelete(run.m, name) == DosError::kNone;
}

void ShowFile(CleanerRun& run, const std::string& name) {
  Screen& s = run.screen;
  const std::string& path = run.directory_list[run.current_directory_index - 1];
  SetForeground(s, kColourPath);
  WriteAt(run, 20, 21, path);
  if (run.current_directory_index != 1) ScreenWrite(s, "\\");
  SetForeground(s, kColourName);
  ScreenWrite(s, name);
  SetForeground(s, kColourText);
  ScreenWrite(s, std::string(36, ' '));
}

// The attributes saved are those the search found, which are what DOS returns for the file.
void ExamineFile(CleanerRun& run, const InfectionKind& kind, const FindRecord& found) {
  Machine& m = run.m;
  const std::string name = found.name();
  const uint8_t saved = found.attribute();
  ShowFile(run, name);
  DosSetAttributes(m, name, run.profile.work_attribute);
  bool erased = false;
  try {
    while (true) {
      auto h = DosOpen(m, name, OpenMode::kReadWrite);
      if (!h) break;
      if (IsUnrunnable(run, *h)) {
        erased = AskToErase(run, *h, name);
        break;
      }
      bool infected = CheckFile(run, kind, *h);
      DosClose(m, *h);
      // Once more after each complete cure: a file infected twice is cured twice.
      if (!infected || !CureFile(run, kind, name)) break;
    }
  } catch (const ProgramExit&) {
    // Ctrl-C at the question: the file keeps its attributes.
    DosSetAttributes(m, name, saved);
    throw;
  } catch (const RunAbort&) {
    // Piped keys running out at the question: the same.
    DosSetAttributes(m, name, saved);
    throw;
  }
  if (!erased) DosSetAttributes(m, name, saved);
}

void CleanDirectory(CleanerRun& run) {
  Machine& m = run.m;
  Screen& s = run.screen;
  const std::string path = run.directory_list[run.current_directory_index - 1];
  if (!MakeCurrent(run, path)) return;
  HideCursor(s);
  for (const InfectionKind& kind : run.profile.kinds) {
    FindRecord found;
    for (DosError e = DosFindFirst(m, kind.mask, kSearchFiles, found); e == DosError::kNone;
         e = DosFindNext(m, found)) {
      if (found.attribute() & (kAttrDirectory | kAttrVolume)) continue;
      ExamineFile(run, kind, found);
    }
  }
  SetForeground(s, kColourDone);
  WriteAt(run, 20, 21, path + kDoneBlanks);
  SetForeground(s, kColourText);
  WriteAt(run, 20, 20, kJobCompleteText);
}

}  // namespace

bool CheckFile(CleanerRun& run, const InfectionKind& kind, DosHandle h) {
  auto size = DosSeek(run.m, h, 0, SeekOrigin::kEnd);
  if (!size || *size < kind.checked_from) return false;
  WriteAt(run, 20, 20, kCheckingText);
  if (*size < kind.mark_from_end) return false;
  std::array<uint8_t, 5> mark;
  return ReadFileAt(run.m, h, *size - kind.mark_from_end, mark) && CarriesMark(kind, *size, mark);
}

bool CarriesMark(const InfectionKind& kind, uint32_t size, std::span<const uint8_t> at_mark) {
  return size >= kind.checked_from && size >= kind.mark_from_end &&
         at_mark.size() >= kind.mark.size() &&
         std::equal(kind.mark.begin(), kind.mark.end(), at_mark.begin());
}

// True when the file was cured completely (and so became shorter); a file the repair cannot
// undo, or whose repair failed, is as it was and is not checked again.
bool CureFile(CleanerRun& run, const InfectionKind& kind, const std::string& name) {
  Screen& s = run.screen;
  auto h = DosOpen(run.m, name, OpenMode::kReadWrite);
  bool cured = false;
  if (h) {
    auto size = DosSeek(run.m, *h, 0, SeekOrigin::kEnd);
    if (size && *size >= kind.cured_from) {
      ToneOn(s, kCureHz);
      WriteAt(run, 20, 20, kCorrectingText);
      cured = kind.repair(run.m, *h, *size);
      ToneOff(s);
    }
    DosClose(run.m, *h);
  }
  if (cured)
    run.file_was_cured = true;
  else
    WriteAt(run, 20, 20, kNotCorrectedText);
  return cured;
}

void WriteAt(CleanerRun& run, int column, int row, std::string_view text) {
  MoveCursor(run.screen, column, row);
  ScreenWrite(run.screen, text);
}

bool ReadFileAt(Machine& m, DosHandle h, uint32_t at, std::span<uint8_t> into) {
  if (!DosSeek(m, h, static_cast<int32_t>(at), SeekOrigin::kStart)) return false;
  for (size_t done = 0; done < into.size();) {
    auto n = DosRead(m, h, into.subspan(done, std::min(kChunk, into.size() - done)));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

int CleanerMain(Machine& m, const CleanerProfile& profile, std::span<const std::string> args) {
  Screen screen(m);
  ScreenInit(screen);
  CleanerRun run{m, screen, profile};
  if (profile.tone_off_at_start) ToneOff(screen);
  run.file_was_cured = false;
  ClearWindow(screen);
  ShowTitle(run);
  auto start = DosGetCurrentDirectory(m, 0);
  run.start_directory =
      std::string(1, CurrentDriveLetter(m)) + ":\\" + (start ? *start : std::string());

  if (!SelectTargetDrive(run, args)) {
    WriteAt(run, 20, 20, "Bad or invalid Disk/Drive");
    SetForeground(screen, kColourDone);
    WriteAt(run, 20, 21, std::string(1, CurrentDriveLetter(m)) + ":");
    SetForeground(screen, kColourText);
    return 0;
  }
  SearchDirectories(run);
  for (run.current_directory_index = 1; run.current_directory_index <= run.directory_count;
       ++run.current_directory_index)
    CleanDirectory(run);

  SetForeground(screen, kColourDone);
  WriteAt(run, 20, 21, std::string(1, CurrentDriveLetter(m)) + ":" + kDoneBlanks);
  SetForeground(screen, kColourText);
  if (profile.end_of_run != nullptr) profile.end_of_run(run);
  MakeCurrent(run, run.start_directory);
  NormalCursor(screen);
  return 0;
}
