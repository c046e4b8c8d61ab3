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
struct Node {
  uint64_t entry_at;  // byte position of its directory entry in the volume
  RawEntry entry;
  std::vector<uint16_t> chain;
  bool deleted = false;
};

class FileData {
 public:
  FileData(Volume& volume, FatTable& fat, DirectoryCache& directories, VolumeHealth& health)
      : volume_(volume),
        g_(volume.geometry()),
        fat_(fat),
        directories_(directories),
        health_(health) {}

  // The open file of the entry at `at`, if a handle holds one.
  std::shared_ptr<Node> Live(uint64_t at);
  // The open file of an entry, made with its checked chain when no handle holds one.
  DosResult<std::shared_ptr<Node>> NodeAt(uint64_t at, const RawEntry& raw);
  // An entry renamed from `from` to `to`: its open file follows it.
  void Moved(uint64_t from, uint64_t to, const RawEntry& raw);

  DosResult<uint32_t> Read(Node& n, uint32_t position, std::span<uint8_t> into);
  // Writes what fits on the disk, zeros filling a gap after the old end.
  DosResult<uint32_t> Write(Node& n, uint32_t position, std::span<const uint8_t> from);
  DosError SetLength(Node& n, uint32_t length);
  // Writes `start` over the first bytes and cuts the file at `length` as one change.
  DosError Rewrite(Node& n, std::span<const uint8_t> start, uint32_t length);
  // Frees a file's clusters past the first `keep`.
  void FreeFrom(Node& n, size_t keep);
  // Writes a file's entry as it stands, stamped as written to now, and the FAT.
  DosError Commit(Node& n);

 private:
  uint64_t Grow(Node& n, uint64_t length);
  DosError ReadRuns(const Node& n, uint64_t position, uint64_t count, uint8_t* into);
  DosError Store(Node& n, uint64_t position, uint64_t count, const uint8_t* from);

  Volume& volume_;
  const Geometry& g_;
  FatTable& fat_;
  DirectoryCache& directories_;
  VolumeHealth& health_;
  std::vector<uint8_t> read_buffer_;  // sectors of a file read
  std::map<uint64_t, std::weak_ptr<Node>> nodes_;
};
