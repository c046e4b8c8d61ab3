// The checks a collection scan makes: the toolkit programs' own detection, one constant record
// per check, and how the program that cures what it finds is run on a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How a cure program is run on the copy of a container (mounted as drive D:).
enum class CureRun : uint8_t {
  kNone,           // the toolkit has no cure for what the check finds
  kWholeDrive,     // the program walks the drive itself: PROGRAM /K D:
  kEachDirectory,  // the program works on the current directory: run once in each one
  kBootSector,     // the program repairs the drive's boot sector: PROGRAM D:, answered Y
  kDrive,          // the program walks the drive it is given: PROGRAM D:
  kEachFile,       // the program's cure of one file, called for each file with a finding
  kEraseOnly,      // the program can only erase what it finds: the copy is left as it is
};

struct CureCommand {
  const char* program;  // DOS name in the program table ("PIM1800")
  CureRun run;
  const char* shown;  // as the report names it ("PIM1800 /K")
};

// The most bytes any file check reads from the start and from the end of a file.
constexpr uint32_t kScanHead = 169, kScanTail = 3000;

// What a file check sees of a program file.
struct ProgramFile {
  uint32_t size = 0;
  uint16_t time = 0, date = 0;    // its DOS stamp (a host time as the folder drive gives it)
  std::span<const uint8_t> head;  // its first bytes: min(size, kScanHead)
  std::span<const uint8_t> tail;  // its last bytes: min(size, kScanTail)
};

// A check over a program file.
struct ProgramFileCheck {
  const char* finding;     // the short name in reports ("1800")
  const char* what;        // what was found, as the human report says it
  const char* extensions;  // the file names it applies to: ".COM.EXE"
  bool (*detect)(const ProgramFile& file);
  CureCommand cure;
};

// A check over the boot sector of a volume (sector 0 of the FAT volume).
struct BootSectorCheck {
  const char* finding;
  const char* what;
  bool (*detect)(std::span<const uint8_t> sector);
  CureCommand cure;
};

std::span<const ProgramFileCheck> FileChecks();
std::span<const BootSectorCheck> BootChecks();

// Is `name` (a host or DOS file name, any case) one that some file check applies to?
bool IsProgramName(std::string_view name);
// The checks that find something in a program file. One finding per name: where two checks
// share a finding name (the two programs' ranges for the 2885 virus), the first one in the
// table that finds it names the cure.
std::vector<const ProgramFileCheck*> CheckProgramFile(std::string_view name,
                                                      const ProgramFile& file);
