// Directories of a FAT volume as loaded: their sectors and bytes, the first live entry of each
// name, their listings and the clusters of the paths walked, kept until the disk changes under
// them and bounded by bytes. Every entry written goes through here, so what is kept follows
// each change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/drive.h"
#include "platform/fat/dir_entry.h"
#include "platform/fat/fat_table.h"
#include "platform/fat/health.h"
#include "platform/fat/volume.h"

// A directory longer than this is taken for damage rather than loaded.
constexpr uint32_t kMaxDirectoryEntries = 65536;
// Loaded directories kept at once, in bytes, before all are dropped and read again.
constexpr size_t kDirectoryCacheBytes = 32u << 20;

// A directory as loaded: its sectors in order and their bytes, the first live entry of each
// name, and where each entry stands in the directory's listing (when one was made).
struct FatDirectory {
  uint16_t cluster;  // 0 = the root
  std::vector<uint32_t> sectors;
  std::vector<uint8_t> bytes;
  std::unordered_map<std::string, uint32_t> by_name;  // upper-cased name -> entry index
  std::vector<int32_t> listed_at;                     // entry index -> listing index or -1
  bool complete = false;  // every sector read (else the bytes end after the end mark)
  uint32_t entry_count() const { return static_cast<uint32_t>(bytes.size() / kDirEntrySize); }
  std::span<const uint8_t> entry(uint32_t i) const {
    return std::span(bytes).subspan(size_t{i} * kDirEntrySize, kDirEntrySize);
  }
};

// A live entry found by name.
struct FoundEntry {
  uint16_t directory;  // cluster of the directory that holds it (0 = root)
  uint32_t index;      // its slot there
  uint64_t at;         // byte position of the entry in the volume
  RawEntry raw;
};

class FatDirectoryCache {
 public:
  FatDirectoryCache(FatVolume& volume, FatTable& fat, VolumeHealth& health)
      : volume_(volume), g_(volume.geometry()), fat_(fat), health_(health) {}

  // A directory's sectors and bytes. Reading stops at the end mark (a directory of a few
  // files in a large cluster costs a sector, not the cluster) unless every slot is wanted
  // (`complete`: to add an entry).
  DosResult<std::shared_ptr<FatDirectory>> Load(uint16_t cluster, bool complete = false);
  // The live entries of a directory in disk order, as a find lists them.
  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(uint16_t cluster);
  // The live entry of a name in a directory (never the volume label), as the disk holds it.
  DosResult<FoundEntry> Find(uint16_t cluster, const std::string& name);
  // The byte position in the volume of a directory's entry.
  uint64_t SlotAt(const FatDirectory& d, uint32_t index) const;

  // The clusters of directory paths walked before.
  std::optional<uint16_t> KnownPath(const DosPath& directory) const;
  void RememberPath(const DosPath& directory, uint16_t cluster);

  // Writes one entry, and what is kept takes it.
  DosError WriteEntry(uint64_t at, std::span<const uint8_t> raw);
  // Puts an entry into the first free slot of a directory, growing a subdirectory by a
  // cluster when it is full; the root is fixed and a full root refuses. The FAT is flushed.
  DosResult<uint64_t> AddEntry(uint16_t cluster, const RawEntry& raw);
  // Marks an entry deleted, with the long-name pieces just before it.
  DosError RemoveEntry(const FoundEntry& f);
  // Marks the long-name pieces just before an entry as deleted.
  DosError RemoveLongName(const FoundEntry& f);

  // Drops all that was read of directories.
  void Forget();

 private:
  void Drop(std::shared_ptr<FatDirectory> dir);
  void EntryWritten(uint64_t at, std::span<const uint8_t> raw);
  static void IndexNames(FatDirectory& d);

  FatVolume& volume_;
  const FatGeometry& g_;
  FatTable& fat_;
  VolumeHealth& health_;
  std::map<uint16_t, std::shared_ptr<std::vector<DirEntry>>> listings_;
  std::map<uint16_t, std::shared_ptr<FatDirectory>> directories_;
  std::unordered_map<uint32_t, uint16_t> sector_directory_;  // sector -> loaded directory
  std::map<DosPath, uint16_t> paths_;                        // directory path -> cluster
  size_t directory_bytes_ = 0;                               // bytes of loaded directories
};
