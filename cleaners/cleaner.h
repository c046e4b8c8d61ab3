// The cleaners' shared frame: a title screen, a breadth-first search of a drive's
// directories with a count on the screen, and a pass over every program file of each
// directory that checks it, cures it while it is infected and puts its attributes back.
// SUMSCLN and OMEGACLN differ only by the constant profiles below.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/screen/screen.h"
#include "platform/dos.h"
#include "platform/machine.h"

struct CleanerRun;

// Undoes one infection of an open file of `size` bytes: reads all it needs before its first
// write and, when a write or the cut fails, puts the old bytes back. True when every write
// and the cut succeeded.
using Repair = bool (*)(Machine& m, DosHandle h, uint32_t size);

// One kind of program file: the mask it is found by, the mark that tells it is infected and
// the repair that takes the infection off.
struct InfectionKind {
  const char* mask;        // "*.com"; its letter after "*." names the kind
  uint32_t checked_from;   // smaller files are not infected and are not read
  uint32_t mark_from_end;  // the mark lies this many bytes before the end of the file
  std::array<uint8_t, 5> mark;
  uint32_t cured_from;  // smaller infected files are left as they are: the repair cannot undo them
  Repair repair;
};

// A row of a title screen, 80 characters once padded with blanks in the title colour. A
// picture row holds keys of the profile's logo inks instead of characters.
struct TitleRow {
  const char* text;
  bool picture = false;
};
struct LogoInk {
  char key;
  uint8_t character;
  uint8_t attribute;
};

struct CleanerProfile {
  std::span<const InfectionKind> kinds;      // searched in this order in every directory
  uint8_t work_attribute;                    // a file's attributes while it is examined
  int16_t directory_slots;                   // the root included
  std::array<uint8_t, 5> unrunnable_marker;  // a file that begins with these cannot run
  uint8_t title_attribute;
  std::span<const TitleRow> title;
  std::span<const LogoInk> logo_inks;
  bool tone_off_at_start;               // SUMSCLN silences the speaker first
  void (*end_of_run)(CleanerRun& run);  // after "Job complete on"; may be null
};

// The run state: lives from start to end of one run.
struct CleanerRun {
  Machine& m;
  Screen& screen;
  const CleanerProfile& profile;
  std::vector<std::string> directory_list;  // DirectoryList: entries 1..slots at [0..slots-1]
  int16_t directory_count = 0;
  int16_t current_directory_index = 0;  // from 1
  std::string start_directory;          // "C:\TOOLS", the drive with it
  bool file_was_cured = false;          // a cure whose writes and cut all succeeded
};

extern const CleanerProfile kSumscln, kOmegacln;

// Does a file of `size` bytes carry the kind's mark? `at_mark` holds the file's bytes from
// `mark_from_end` before its end (at least the mark's length of them).
bool CarriesMark(const InfectionKind& kind, uint32_t size, std::span<const uint8_t> at_mark);

int CleanerMain(Machine& m, const CleanerProfile& profile, std::span<const std::string> args);
int SumsclnMain(Machine& m, std::span<const std::string> args);
int OmegaclnMain(Machine& m, std::span<const std::string> args);

// The check of an open file of a kind: shows "Checking" when it reads. The cure of a file
// by name: true when every write and the cut succeeded, so the file became shorter; a file
// too short for the repair is left as it is.
bool CheckFile(CleanerRun& run, const InfectionKind& kind, DosHandle h);
bool CureFile(CleanerRun& run, const InfectionKind& kind, const std::string& name);

// Writes a text at a column and row (1-based) in the current colour.
void WriteAt(CleanerRun& run, int column, int row, std::string_view text);

// Reads a file's bytes at a place for the checks and repairs; a read that falls short fails.
bool ReadFileAt(Machine& m, DosHandle h, uint32_t at, std::span<uint8_t> into);

// The sUMsDos repairs and the warning SUMSCLN gives after a cure; the Omega/Indent repair.
bool RepairSumsCom(Machine& m, DosHandle h, uint32_t size);
bool RepairSumsExe(Machine& m, DosHandle h, uint32_t size);
void ShowRebootWarning(CleanerRun& run);
bool RepairOmega(Machine& m, DosHandle h, uint32_t size);
