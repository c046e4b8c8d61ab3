// Scanning a collection: the inputs turned into units of work, and each unit scanned
// read-only (a host file, a disk image on a machine of its own, an archive in memory).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "collection/checks.h"

// Bounds that turn a hostile or damaged container into "damaged: reason".
struct ScanLimits {
  uint32_t directory_entries = 200000;      // entries listed in one image
  uint64_t image_in_memory = 256ull << 20;  // an image inside an archive, kept whole
  uint32_t archive_members = 100000;        // members of one archive
  uint64_t expand_floor = 1ull << 30;       // bytes an archive may expand to, at least...
  uint64_t expand_ratio = 1000;             // ...or this many times its own size
};

struct Finding {
  std::string container;  // host path: the folder given, an image, an archive or a file
  std::string member;     // the path inside an archive, "" otherwise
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
  std::string repair;  // "cured" or "left" after --repair-into, else ""
  std::string why;
};

struct ContainerReport {
  std::string container, member;
  std::string kind;    // "folder", "image", "archive", "file"
  std::string status;  // "scanned", "unreadable", "damaged"
  std::string reason;
  uint32_t files = 0;  // program files checked in it
};

struct UnitResult {
  std::vector<Finding> findings;
  std::vector<ContainerReport> containers;
  bool io_error = false;
};

// A piece of work: a host file, or the record of a folder given as an argument.
struct Unit {
  std::string path;    // host path
  std::string folder;  // the folder argument it lies in ("" for an argument itself)
  std::string rel;     // its path inside that folder
  bool folder_record = false;
};

// What the scan has done so far, for the progress line.
struct ScanCounters {
  std::atomic<uint64_t> units_done{0}, images{0}, files{0}, findings{0};
};

// Every input as units, sorted by path: folders walked (links are never followed; only
// regular files and folders are taken), other arguments taken as they are. Inputs that
// cannot be read give a report of their own in `unreadable`.
std::vector<Unit> PlanUnits(const std::vector<std::string>& inputs,
                            std::vector<ContainerReport>& unreadable);

// The shard (0-based, of `count`) that a unit belongs to: the same on every machine.
uint32_t ShardOf(const std::string& key, uint32_t count);

UnitResult ScanUnit(const Unit& unit, const ScanLimits& limits, ScanCounters& counters);

// Scans an image file's volume again (after a repair): its findings, or a failure reason.
UnitResult ScanImageFile(const std::string& path, const ScanLimits& limits);

// Opens a host file for reading only, without changing its access time where the host
// allows, and without following a final link unless `follow` (a file named as an argument);
// -1 when it cannot be opened.
int OpenReadOnly(const std::string& path, bool follow = false);
// An archive member's path made safe below a folder: "", ".", ".." and leading "/" parts
// dropped; "" when nothing is left.
std::string SafeMemberPath(const std::string& name);
// Is the file name one that libarchive is asked to read (.zip, .7z, .tar and its forms)?
bool IsArchiveName(const std::string& name);
