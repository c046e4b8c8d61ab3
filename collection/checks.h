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
};

struct CureCommand {
  const char* program;  // DOS name in the program table ("PIM1800")
  CureRun run;
  const char* shown;  // as the report names it ("PIM1800 /K")
};

// A check over a program file's tail: its last bytes (at most kScanTail, the whole file when
// shorter) and its size.
struct ProgramFileCheck {
  const char* finding;     // the short name in reports ("1800")
  const char* what;        // what was found, as the human report says it
  const char* extensions;  // the file names it applies to: ".COM.EXE"
  bool (*detect)(std::span<const uint8_t> tail, uint32_t size);
  CureCommand cure;
};

// A check over the boot sector of a volume (sector 0 of the FAT volume).
struct BootSectorCheck {
  const char* finding;
  const char* what;
  bool (*detect)(std::span<const uint8_t> sector);
  CureCommand cure;
};

// The most tail bytes any file check reads.
constexpr uint32_t kScanTail = 3000;

std::span<const ProgramFileCheck> FileChecks();
std::span<const BootSectorCheck> BootChecks();

// Is `name` (a host or DOS file name, any case) one that some file check applies to?
bool IsProgramName(std::string_view name);
// The checks that find something in a program file. One finding per name: where two checks
// share a finding name (the two programs' ranges for the 2885 virus), the first one in the
// table that finds it names the cure.
std::vector<const ProgramFileCheck*> CheckProgramTail(std::string_view name, uint32_t size,
                                                      std::span<const uint8_t> tail);
