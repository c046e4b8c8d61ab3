// The data of the files of a FAT volume: the state of each open file (shared by every handle
// on one directory entry), reads in runs of consecutive clusters, writes, growing and cutting,
// and the rewrite that changes a file as one step. The callers check first that the drive
// may be read or written and that the file was not deleted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/fat/dir_entry.h"
#include "platform/fat/directory_cache.h"
#include "platform/fat/fat_table.h"
#include "platform/fat/health.h"
#include "platform/fat/volume.h"

// One open file's state.
struct FatNode {
  uint64_t entry_at;  // byte position of its directory entry in the volume
  RawEntry entry;
  std::vector<uint16_t> chain;
  bool deleted = false;
};

class FatFileData {
 public:
  FatFileData(FatVolume& volume, FatTable& fat, FatDirectoryCache& directories,
              VolumeHealth& health)
      : volume_(volume),
        g_(volume.geometry()),
        fat_(fat),
        directories_(directories),
        health_(health) {}

  // The open file of the entry at `at`, if a handle holds one.
  std::shared_ptr<FatNode> Live(uint64_t at);
  // The open file of an entry, made with its checked chain when no handle holds one.
  DosResult<std::shared_ptr<FatNode>> NodeAt(uint64_t at, const RawEntry& raw);
  // An entry renamed from `from` to `to`: its open file follows it.
  void Moved(uint64_t from, uint64_t to, const RawEntry& raw);

  DosResult<uint32_t> Read(FatNode& n, uint32_t position, std::span<uint8_t> into);
  // Writes what fits on the disk, zeros filling a gap after the old end.
  DosResult<uint32_t> Write(FatNode& n, uint32_t position, std::span<const uint8_t> from);
  DosError SetLength(FatNode& n, uint32_t length);
  // Writes `start` over the first bytes and cuts the file at `length` as one change.
  DosError Rewrite(FatNode& n, std::span<const uint8_t> start, uint32_t length);
  // Frees a file's clusters past the first `keep`.
  void FreeFrom(FatNode& n, size_t keep);
  // Writes a file's entry as it stands, stamped as written to now, and the FAT.
  DosError Commit(FatNode& n);

 private:
  uint64_t Grow(FatNode& n, uint64_t length);
  DosError ReadRuns(const FatNode& n, uint64_t position, uint64_t count, uint8_t* into);
  DosError Store(FatNode& n, uint64_t position, uint64_t count, const uint8_t* from);

  FatVolume& volume_;
  const FatGeometry& g_;
  FatTable& fat_;
  FatDirectoryCache& directories_;
  VolumeHealth& health_;
  std::vector<uint8_t> read_buffer_;  // sectors of a file read
  std::map<uint64_t, std::weak_ptr<FatNode>> nodes_;
};
