// The narrow interface through which the DOS layer sees a drive. A host folder and a
// FAT disk image are its two implementations.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/dos_types.h"

// A path inside one drive: validated upper-case 8.3 components from the root down.
using DosPath = std::vector<std::string>;

// One directory entry as a find returns it.
struct DirEntry {
  std::string name;  // "NAME.EXT", upper case; "." and ".." as themselves
  uint8_t attributes = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t size = 0;
};

// An open file of a drive; the DOS handle table keeps the position.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual DosResult<uint32_t> Read(uint32_t position, std::span<uint8_t> into) = 0;
  virtual DosResult<uint32_t> Write(uint32_t position, std::span<const uint8_t> from) = 0;
  virtual DosError SetLength(uint32_t length) = 0;
  // Writes `start` over the file's first bytes and cuts the file at `length` (at most its
  // length) as one change: after a failure or a crash at any point the file is either as it
  // was or wholly changed, never in between. Other names of the file (hard links) keep the
  // old contents.
  virtual DosError Rewrite(std::span<const uint8_t> start, uint32_t length) = 0;
  virtual uint32_t Length() = 0;
  virtual DosResult<DirEntry> Entry() = 0;  // the file's directory entry as it stands
  virtual DosError SetTime(uint16_t time, uint16_t date) = 0;
  virtual DosError Close() = 0;
};

// Fields of the drive parameter block (function 32h) that the programs read.
struct DriveParameterBlock {
  uint8_t drive = 0;  // 0 = A
  uint16_t bytes_per_sector = 0;
  uint8_t highest_sector_in_cluster = 0;  // sectors per cluster - 1
  uint8_t cluster_shift = 0;
  uint16_t reserved_sectors = 0;  // first FAT sector
  uint8_t fat_count = 0;
  uint16_t root_entries = 0;
  uint16_t first_data_sector = 0;
  uint16_t highest_cluster = 0;  // clusters + 1
  uint16_t sectors_per_fat = 0;
  uint16_t first_directory_sector = 0;
  uint8_t media = 0;
};

class Drive {
 public:
  virtual ~Drive() = default;
  virtual DosError Ready() = 0;  // kNone, or kDriveNotReady for a drive with no disk
  virtual bool WriteProtected() = 0;
  // The entries of a directory in the order a find lists them ("." and ".." first in a
  // subdirectory); the DOS layer filters them by pattern and attributes.
  // A listing stays valid (and unchanged) while the caller holds it.
  virtual DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(
      const DosPath& directory) = 0;
  // The entry at `path` (not the root) as its folder's listing holds it. Names compare as DOS
  // compares them (ASCII letters in upper case); a volume label is no file's name. Fails with
  // kFileNotFound when the folder holds no such name, else with what kept the folder from
  // being listed (never kFileNotFound then). By default a search of List's entries.
  virtual DosResult<DirEntry> Entry(const DosPath& path);
  virtual DosResult<std::unique_ptr<OpenFile>> Open(const DosPath& path, bool for_writing) = 0;
  virtual DosResult<std::unique_ptr<OpenFile>> Create(const DosPath& path, uint8_t attributes) = 0;
  virtual DosError Delete(const DosPath& path) = 0;
  virtual DosError MakeDirectory(const DosPath& path) = 0;
  virtual DosError RemoveDirectory(const DosPath& path) = 0;
  virtual DosError Rename(const DosPath& from, const DosPath& to) = 0;
  virtual DosError SetAttributes(const DosPath& path, uint8_t attributes) = 0;
  // Asked after a change to the file at `path` failed: why the host refuses to change it
  // ("permission denied", "read-only file system"...; with `with_folder`, its folder too), or
  // empty when it would not, the refusal being DOS's own (a read-only file, an `ro:` drive).
  virtual std::string HostRefusal(const DosPath& path, bool with_folder) {
    (void)path, (void)with_folder;
    return {};
  }
  // Absolute sectors and the parameter block: refused unless the drive is a disk image.
  virtual DosError ReadSectors(uint32_t first, uint32_t count, std::span<uint8_t> into) {
    (void)first, (void)count, (void)into;
    return DosError::kInvalidFunction;
  }
  virtual DosError WriteSectors(uint32_t first, uint32_t count, std::span<const uint8_t> from) {
    (void)first, (void)count, (void)from;
    return DosError::kInvalidFunction;
  }
  virtual DosResult<DriveParameterBlock> ParameterBlock() {
    return DosFail(DosError::kInvalidFunction);
  }
};

// A drive with no disk in it: every access fails with "drive not ready".
std::unique_ptr<Drive> MakeEmptyDrive();
// A host folder as a drive.
std::unique_ptr<Drive> MakeDirectoryDrive(const std::string& host_path, bool write_protected);
// Writes the attribute changes that folder drives hold back (each drive's one pending change)
// to the host now: for a run ending on a signal. Safe in a signal handler.
void WriteDeferredAttributesNow();
// A FAT12/FAT16 disk image (floppy, partition or MBR disk) as a drive.
std::unique_ptr<Drive> MakeImageDrive(const std::string& host_path, bool write_protected);
