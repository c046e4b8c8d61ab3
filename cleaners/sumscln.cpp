// SUMSCLN: the sUMsDos virus in .COM and .EXE files. A .COM file carries the virus's 1808
// bytes in front of the program and "MsDos" behind it; an .EXE file has 1822 bytes
// appended, with "sUMsD" and the program's start values in them, and its header pointed
// at them.
#include <vector>

#include "cleaners/cleaner.h"
#include "common/cure/cure.h"

namespace {

constexpr uint32_t kComBody = 1808, kComAdded = 1813;
constexpr uint32_t kExeAdded = 1822, kExeStartFromEnd = 1741, kExeHeader = 24;
// EXE header words the repair sets back: initial SS and SP, initial IP and CS.
constexpr size_t kExeStackSegment = 0x0E, kExeStackPointer = 0x10, kExeCodeStart = 0x14;

constexpr InfectionKind kSumsKinds[] = {
    {.mask = "*.com",
     .checked_from = 100,
     .mark_from_end = 5,
     .mark = {'M', 's', 'D', 'o', 's'},
     .cured_from = kComAdded,
     .repair = RepairSumsCom},
    // The 24 header bytes the repair writes must survive its cut.
    {.mask = "*.exe",
     .checked_from = 1800,
     .mark_from_end = 1805,
     .mark = {'s', 'U', 'M', 's', 'D'},
     .cured_from = kExeAdded + kExeHeader,
     .repair = RepairSumsExe},
};

constexpr TitleRow kSumsTitle[] = {
    {""},
    {""},
    {""},
    {"                                                      b             b", true},
    {"         ##    ##  ##     ##                           g           g", true},
    {"         ##%:  ##%:###   ###%:                          g  ggggg  g", true},
    {"  #####  ##%:  ##%:#### ####%: #####                 ggggggggggggggggg", true},
    {" ##%%%%%:##%:  ##%:##%###%##%:##%%%%%:            g  gggFFgggggggFFggg  g", true},
    {"  ####   ##%:  ##%:##%:#%%##%: ####                g gggggggggggggggggg g", true},
    {"   %%%## ##%:  ##%:##%: %:##%:  %%%##             g   ggggggggggggggg    g", true},
    {" ##### %% ######%%:##%:   ##%:##### %%:                g           g", true},
    {""},
    {"         Clears your .COM and .EXE files of So Ugly (\"sUMsDos\") Virus."},
    {"              Works on current or specified in command line drive."},
    {""},
};

// Yellow on blue for the letters; light grey on blue, blinking, and blinking blue on light
// grey for the creature beside them.
constexpr LogoInk kSumsInks[] = {
    {'#', 0xDB, 0x1E}, {'%', 0xB2, 0x1E}, {':', 0xB0, 0x1E},
    {'g', 0xDB, 0x17}, {'b', 0xDB, 0x97}, {'F', 0xDB, 0xF1},
};

}  // namespace

// The program moves down over the body (the DOS program moves it in 113-byte blocks, the
// rest byte by byte) and the marker is cut off: what that leaves is written as one change,
// so a failure or a crash leaves the file as it was or cured, never half moved.
bool RepairSumsCom(Machine& m, DosHandle h, uint32_t size) {
  std::vector<uint8_t> file(size);
  if (!ReadFileAt(m, h, 0, file)) return false;
  uint32_t length = size - kComAdded;
  return WriteStartAndCut(m, h, std::span<const uint8_t>(file).subspan(kComBody, length), length)
      .has_value();
}

// The start values kept in the virus go back into the header (SS, SP from b3 b4 b1 b2; IP,
// CS from b5..b8), the header gets the length of the cut file.
bool RepairSumsExe(Machine& m, DosHandle h, uint32_t size) {
  std::array<uint8_t, kExeHeader> original, header;
  std::array<uint8_t, 8> start;
  if (!ReadFileAt(m, h, 0, original) || !ReadFileAt(m, h, size - kExeStartFromEnd, start))
    return false;
  header = original;
  header[kExeStackSegment] = start[2];
  header[kExeStackSegment + 1] = start[3];
  header[kExeStackPointer] = start[0];
  header[kExeStackPointer + 1] = start[1];
  std::copy(start.begin() + 4, start.end(), header.begin() + kExeCodeStart);
  uint32_t length = size - kExeAdded;
  SetExeImageLength(header, length);
  return WriteStartAndCut(m, h, header, length).has_value();
}

void ShowRebootWarning(CleanerRun& run) {
  if (!run.file_was_cured) return;
  Screen& s = run.screen;
  SetForeground(s, 132);
  SetBackground(s, 14);
  WriteAt(run, 12, 24, "CAUTION!!!");
  SetForeground(s, 4);
  ScreenWriteLine(s, " Immediate rebooting highly recommended ");
  WriteAt(run, 16, 25, "because of RAM-resident VIRUS supporting!");
  SetForeground(s, 10);
  SetBackground(s, 0);
}

const CleanerProfile kSumscln = {
    .kinds = kSumsKinds,
    .work_attribute = 0,
    .directory_slots = 200,
    .unrunnable_marker = {'M', 's', 'D', 'o', 's'},
    .title_attribute = 0x1E,
    .title = kSumsTitle,
    .logo_inks = kSumsInks,
    .tone_off_at_start = true,
    .end_of_run = ShowRebootWarning,
};

int SumsclnMain(Machine& m, std::span<const std::string> args) {
  return CleanerMain(m, kSumscln, args);
}
