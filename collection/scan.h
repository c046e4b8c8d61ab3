// Scanning a collection: the inputs walked into units of work, and each unit scanned
// read-only by its content (a host file, a disk image on a machine of its own, an archive
// read member by member).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "collection/checks.h"
#include "collection/plan.h"

class MemoryBudget;
class Helpers;

// Bounds that turn a hostile or damaged container into "damaged: reason".
struct ScanLimits {
  uint32_t directory_entries = 200000;       // entries listed in one image
  uint64_t member_in_memory = 256ull << 20;  // an image or archive inside an archive, kept whole
  uint32_t archive_members = 100000;         // members of one archive
  uint64_t expand_floor = 1ull << 30;        // bytes an archive may expand to, at least...
  uint64_t expand_ratio = 1000;              // ...or this many times its own size
};

enum class ContainerKind : uint8_t { kFolder, kImage, kArchive, kFile };
enum class ContainerStatus : uint8_t { kScanned, kDamaged, kUnreadable, kSkipped };

// What became of a finding's copy after --repair-into.
enum class RepairOutcome : uint8_t {
  kNone,            // no repair asked for
  kCured,           // the copy no longer holds it
  kNoCure,          // the toolkit has no cure for it
  kEraseOnly,       // its cure can only erase the file; a copy is never erased
  kCopyNotWritten,  // the copy could not be made
  kCopyExists,      // something is in the copy's place already
  kNoLongerMounts,  // the cured copy of an image no longer mounts
  kNotRun,          // its cure was not run
  kStillFound,      // still found after its cure ran (see CureEnd)
};

// How a cure program's run on a copy ended.
enum class CureEnd : uint8_t {
  kExited,         // with an exit code
  kNoDirectory,    // the file's directory could not be entered
  kUnanswered,     // it asked a question no answer covers
  kInternalError,  // it stopped on an internal error
  kNothingFound,   // a cure of one file: nothing to cure in it
  kNotThere,       // ...the file was not found
  kEraseOnly,      // ...it can only be erased
  kRefused,        // ...its length does not fit the virus's data
  kRunTimeError,   // ...the cure stopped on a run-time error
  kNoProgram,      // the program is not in the toolkit
};

struct CureRunResult {
  CureEnd end = CureEnd::kExited;
  int exit_code = 0;
};

struct Finding {
  std::string container;  // host path: the folder given, an image, an archive or a file
  std::string member;     // the path inside an archive ("inner.zip/disk.img" one level down)
  std::string path;       // the DOS path inside an image, the path inside a folder, or ""
  const char* finding = "";
  const char* what = "";
  const CureCommand* cure = nullptr;
  bool in_image = false;  // found in a disk image (the container's, or an archive member)
  bool boot = false;      // found in the boot sector of the image
  // Where the copy of a program file goes, for a repair: a root shared by the files of one
  // folder or archive, and the path below it.
  std::string copy_root, copy_path;
  std::string source;  // the host file to copy (a program file or an image), "" in an archive
  RepairOutcome repair = RepairOutcome::kNone;
  CureRunResult run;  // with kStillFound: how the cure ended
};

struct ContainerReport {
  std::string container, member;
  ContainerKind kind = ContainerKind::kFile;
  ContainerStatus status = ContainerStatus::kScanned;
  std::string reason;
  uint32_t files = 0;  // program files checked in it
};

struct UnitResult {
  std::vector<Finding> findings;
  std::vector<ContainerReport> containers;
  bool io_error = false;      // something could not be read
  bool input_failed = false;  // an input given by name was not scanned
};

// What a unit of work is: the record of a folder given as an argument, a host file, or what the
// walk could only record (a file over --max-filesize, something it could not read).
enum class UnitKind : uint8_t { kFolder, kFile, kTooLarge, kUnreadable };

// A piece of work, by its host path and its place below the argument it was found in.
struct Unit {
  std::string path;    // host path
  std::string folder;  // the folder argument it lies in ("" for an argument itself)
  std::string rel;     // its path inside that folder
  UnitKind kind = UnitKind::kFile;
  uint64_t size = 0;
};

// Which files below a folder are taken: globs over the path below it.
struct WalkFilter {
  std::vector<std::string> include, exclude;  // no include: every file
  uint64_t max_filesize = 0;                  // 0: no bound
};

// What the scan has done so far, for the progress line.
struct ScanCounters {
  std::atomic<uint64_t> units_done{0}, images{0}, files{0}, findings{0};
};

// What every unit's scan shares.
struct ScanContext {
  ScanLimits limits;
  ScanCounters* counters = nullptr;
  MemoryBudget* budget = nullptr;  // null: members are kept whole without waiting
  const std::atomic<bool>* stop = nullptr;
  // The pool's threads that scan the member images of a zip (null: its own thread, in turn).
  Helpers* helpers = nullptr;
};

// Every input walked into a plan (its inputs as given, a final '/' dropped; the digest set):
// folders walked (links are never followed; only regular files and folders are taken), other
// arguments taken as they are. A file reached twice (an argument inside a folder given too) is
// listed once, under the first input that reaches it. Not `planned` (a scan that is neither
// written as a plan nor sliced): no digest, and files get no size unless the filter bounds it.
Plan WalkPlan(const std::vector<std::string>& inputs, const WalkFilter& filter,
              bool planned = true);

// The work for one unit of a plan: nothing is walked.
Unit UnitOf(const Plan& plan, const PlanUnit& unit);

UnitResult ScanUnit(const Unit& unit, const ScanContext& context);

// The order in which the units are handed to the threads (indices into `units`): those whose
// names say archive first, as unpacking takes longest, then the rest as given; so no archive
// is left to run alone at the end. Results keep the units' own order.
std::vector<size_t> LongestFirst(const std::vector<Unit>& units);

// Scans an image file's volume again (after a repair): its findings, or io_error.
UnitResult ScanImageFile(const std::string& path, const ScanContext& context);

// Opens a host file for reading only, without changing its access time where the host
// allows, without blocking on a FIFO, and without following a final link unless `follow`
// (a file named as an argument); -1 when it cannot be opened.
int OpenReadOnly(const std::string& path, bool follow = false);
