/*
 * Keeps the directories of a FAT image in memory, keyed by first cluster (0 for the root), with
 * name indexes, shared listings, a sector-to-directory map and a path-to-cluster map. Load reads a
 * directory, and List and Find build on it. Every entry change goes through WriteEntry, which
 * patches the cached copy through EntryWritten or, when it cannot, drops everything with Forget.
 * AddEntry and RemoveEntry change entries on disk through it. Memory is bounded by a byte total
 * for directories and by counts for listings and paths, each cleared wholesale when passed.
 */
#include "platform/fat/directory_cache.h"

#include <algorithm>

// With `complete` false, reading stops after the run of sectors that holds the end mark (a zero
// first byte), so a big directory with few entries costs few reads. A cached partial copy is
// dropped and reread when a complete one is needed.
DosResult<std::shared_ptr<FatDirectory>> FatDirectoryCache::Load(uint16_t cluster, bool complete) {
  auto cached = directories_.find(cluster);
  if (cached != directories_.end()) {
    if (cached->second->complete || !complete) return cached->second;
    Drop(cached->second);
  }
  auto loaded = std::make_shared<FatDirectory>();
  FatDirectory& d = *loaded;
  d.cluster = cluster;
  // The FAT12/16 root is a fixed run of sectors; any other directory follows its cluster chain.
  if (cluster == 0) {
    for (uint32_t i = 0; i < g_.root_sectors; ++i) d.sectors.push_back(g_.root_sector + i);
  } else {
    auto chain = fat_.Chain(cluster);
    if (!chain) return DosFail(chain.error());
    // A chain longer than any directory may be fails with what health_.Damaged() gives; with
    // 2048-byte clusters, for example, each cluster adds 64 entries to the count.
    if (uint64_t{chain->size()} * g_.cluster_bytes() / kDirEntrySize > kMaxDirectoryEntries)
      return DosFail(health_.Damaged());
    for (uint16_t c : *chain)
      for (uint32_t i = 0; i < g_.sectors_per_cluster; ++i)
        d.sectors.push_back(g_.ClusterSector(c) + i);
  }
  d.bytes.resize(d.sectors.size() * size_t{g_.bytes_per_sector});
  // Runs of consecutive sectors (up to 8) are read at once, until one holds the end mark.
  size_t read = 0;
  bool ended = false;
  while (read < d.sectors.size() && !ended) {
    // j extends the run while sectors stay consecutive, at most 8 at a time: sectors 100, 101,
    // 102, 200 are read as 100-102, then 200.
    size_t j = read + 1;
    while (j < d.sectors.size() && j - read < 8 && d.sectors[j] == d.sectors[j - 1] + 1) ++j;
    if (volume_.Read(d.sectors[read], static_cast<uint32_t>(j - read),
                     d.bytes.data() + read * g_.bytes_per_sector) != DosError::kNone)
      return DosFail(DosError::kGeneralFailure);
    // The end mark is looked for only in a partial load; a complete load reads every sector.
    for (size_t at = read * g_.bytes_per_sector; at < j * g_.bytes_per_sector && !complete;
         at += kDirEntrySize)
      ended = ended || d.bytes[at] == 0;
    read = j;
  }
  // Bytes past the last run read are dropped, so entry_count covers only what was read; `complete`
  // records whether that is the whole directory.
  d.bytes.resize(read * size_t{g_.bytes_per_sector});
  d.bytes.shrink_to_fit();
  d.complete = read == d.sectors.size();
  IndexNames(d);
  // What is kept is bounded by bytes, not by count: a tree of many small folders stays.
  if (directory_bytes_ + d.bytes.size() > kDirectoryCacheBytes) Forget();
  directory_bytes_ += d.bytes.size();
  // Each sector maps back to its directory so that a written entry can find the copy it belongs
  // to.
  for (uint32_t sector : d.sectors) sector_directory_[sector] = cluster;
  directories_[cluster] = loaded;
  return loaded;
}

// Listings are cached per cluster and shared. A listing holds the live entries before the end
// mark, and listed_at records each slot's position in it (-1 for none), so EntryWritten can
// replace one item in place.
DosResult<std::shared_ptr<const std::vector<DirEntry>>> FatDirectoryCache::List(uint16_t cluster) {
  auto cached = listings_.find(cluster);
  if (cached != listings_.end()) return cached->second;
  auto loaded = Load(cluster);
  if (!loaded) return DosFail(loaded.error());
  FatDirectory& dir = **loaded;
  auto list = std::make_shared<std::vector<DirEntry>>();
  list->reserve(dir.by_name.size() + 1);
  dir.listed_at.assign(dir.entry_count(), -1);
  for (uint32_t i = 0; i < dir.entry_count(); ++i) {
    auto e = dir.entry(i);
    if (e[0] == 0) break;
    if (!IsLive(e)) continue;
    dir.listed_at[i] = static_cast<int32_t>(list->size());
    list->push_back(ToDirEntry(e));
  }
  // Past 4096 listings all are dropped; a caller's shared_ptr keeps its own copy alive.
  if (listings_.size() >= 4096) listings_.clear();
  listings_[cluster] = list;
  return std::shared_ptr<const std::vector<DirEntry>>(list);
}

DosResult<FoundEntry> FatDirectoryCache::Find(uint16_t cluster, const std::string& name) {
  auto loaded = Load(cluster);
  if (!loaded) return DosFail(loaded.error());
  const FatDirectory& dir = **loaded;
  // The index keys are upper-cased, so `name` must already be upper case. The result carries the
  // directory, index, byte address on the volume and a copy of the 32 bytes.
  auto it = dir.by_name.find(name);
  if (it == dir.by_name.end()) return DosFail(DosError::kFileNotFound);
  uint32_t i = it->second;
  auto e = dir.entry(i);
  FoundEntry f{cluster, i, SlotAt(dir, i), {}};
  std::copy(e.begin(), e.end(), f.raw.begin());
  return f;
}

// Maps an entry index to its absolute byte on the volume: with 512-byte sectors, index 20 is byte
// 640, which is byte 128 of the directory's second sector.
uint64_t FatDirectoryCache::SlotAt(const FatDirectory& d, uint32_t index) const {
  uint64_t byte = uint64_t{index} * kDirEntrySize;
  return uint64_t{d.sectors[byte / g_.bytes_per_sector]} * g_.bytes_per_sector +
         byte % g_.bytes_per_sector;
}

std::optional<uint16_t> FatDirectoryCache::KnownPath(const DosPath& directory) const {
  if (auto known = paths_.find(directory); known != paths_.end()) return known->second;
  return std::nullopt;
}

void FatDirectoryCache::RememberPath(const DosPath& directory, uint16_t cluster) {
  // The map is cleared whole at 65536 paths; emplace keeps an existing mapping for the same path.
  if (paths_.size() >= 65536) paths_.clear();
  paths_.emplace(directory, cluster);
}

void FatDirectoryCache::Forget() {
  listings_.clear();
  directories_.clear();
  sector_directory_.clear();
  paths_.clear();
  directory_bytes_ = 0;
}

void FatDirectoryCache::Drop(std::shared_ptr<FatDirectory> dir) {
  // The byte total is lowered while `dir`, held by value, still has its bytes; erasing from the
  // maps cannot free it under this call.
  directory_bytes_ -= dir->bytes.size();
  for (uint32_t sector : dir->sectors) sector_directory_.erase(sector);
  listings_.erase(dir->cluster);
  directories_.erase(dir->cluster);
}

// The first live entry of each name (never the volume label), by its upper-cased name.
void FatDirectoryCache::IndexNames(FatDirectory& d) {
  d.by_name.clear();
  d.by_name.reserve(d.entry_count());
  for (uint32_t i = 0; i < d.entry_count(); ++i) {
    auto e = d.entry(i);
    if (e[0] == 0) break;
    if (!IsLive(e) || (e[kDirAttributes] & kAttrVolume)) continue;
    std::string name = EntryName(e);
    // Only ASCII letters are upper-cased; other bytes compare as stored.
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c -= 0x20;
    d.by_name.emplace(std::move(name), i);
  }
}

DosError FatDirectoryCache::WriteEntry(uint64_t at, std::span<const uint8_t> raw) {
  // A read-modify-write of the one sector holding the entry. A failed read or write forgets the
  // whole cache, and a failed read is reported as kWriteFault.
  std::vector<uint8_t> sector(g_.bytes_per_sector);
  uint64_t s = at / g_.bytes_per_sector;
  if (volume_.Read(s, 1, sector.data()) != DosError::kNone) {
    Forget();
    return DosError::kWriteFault;
  }
  std::copy(raw.begin(), raw.end(), sector.begin() + static_cast<long>(at % g_.bytes_per_sector));
  DosError e = volume_.Write(s, 1, sector.data());
  if (e == DosError::kNone)
    EntryWritten(at, raw);
  else
    Forget();
  return e;
}

// The loaded directory that holds a written entry takes its new bytes. Its listing entry
// changes in place when the entry keeps its name and kind (a repaired file's size, time or
// attributes); an entry that comes, goes or is renamed makes the names and the listing of
// that directory again, and a directory entry the lookups of paths. An entry outside every
// loaded directory (a directory grown by a cluster) drops all that was read.
void FatDirectoryCache::EntryWritten(uint64_t at, std::span<const uint8_t> raw) {
  auto owner = sector_directory_.find(static_cast<uint32_t>(at / g_.bytes_per_sector));
  auto loaded =
      owner == sector_directory_.end() ? directories_.end() : directories_.find(owner->second);
  if (loaded == directories_.end()) {
    Forget();
    return;
  }
  FatDirectory& dir = *loaded->second;
  uint32_t index = 0;
  bool placed = false;
  // The sector's place in the directory gives the index: with 512-byte sectors, byte 64 of the
  // third sector (k = 2) is index (1024 + 64) / 32 = 34.
  for (uint32_t k = 0; k < dir.sectors.size() && !placed; ++k) {
    if (dir.sectors[k] != at / g_.bytes_per_sector) continue;
    index = static_cast<uint32_t>((uint64_t{k} * g_.bytes_per_sector + at % g_.bytes_per_sector) /
                                  kDirEntrySize);
    placed = true;
  }
  // An index beyond what a partial load read cannot be patched, so everything is forgotten.
  if (!placed || index >= dir.entry_count()) {
    Forget();
    return;
  }
  auto old = dir.entry(index);
  constexpr uint8_t kKind = kAttrDirectory | kAttrVolume;
  // Both live, with the same 11-byte name and the same directory and volume bits, counts as an
  // in-place change.
  bool same = IsLive(old) && IsLive(raw) &&
              std::equal(raw.begin(), raw.begin() + 11, old.begin()) &&
              (raw[kDirAttributes] & kKind) == (old[kDirAttributes] & kKind);
  bool directory_entry = (old[kDirAttributes] | raw[kDirAttributes]) & kAttrDirectory;
  std::copy(raw.begin(), raw.end(), dir.bytes.begin() + size_t{index} * kDirEntrySize);
  auto listing = listings_.find(dir.cluster);
  if (same) {
    // listed_at is checked because the directory may never have been listed, or the slot may hold
    // no listed item.
    if (listing != listings_.end() && index < dir.listed_at.size() && dir.listed_at[index] >= 0)
      (*listing->second)[static_cast<size_t>(dir.listed_at[index])] = ToDirEntry(raw);
    return;
  }
  IndexNames(dir);
  if (listing != listings_.end()) listings_.erase(listing);
  if (directory_entry) paths_.clear();
}

DosResult<uint64_t> FatDirectoryCache::AddEntry(uint16_t cluster, const RawEntry& raw) {
  // The directory is loaded complete so every free slot is seen; the first deleted or never-used
  // slot takes the entry, and the FAT is flushed after the write.
  auto loaded = Load(cluster, true);
  if (!loaded) return DosFail(loaded.error());
  std::shared_ptr<const FatDirectory> dir = *loaded;
  for (uint32_t i = 0; i < dir->entry_count(); ++i) {
    auto e = dir->entry(i);
    if (e[0] != 0 && e[0] != kDeleted) continue;
    // Taking the end mark: whatever lies after it must stay behind an end mark.
    if (e[0] == 0 && i + 1 < dir->entry_count() && dir->entry(i + 1)[0] != 0) {
      // If slot 5 is the end mark and slot 6 holds old bytes, slot 6 is zeroed first, then slot 5
      // takes the entry.
      RawEntry end{};
      if (DosError err = WriteEntry(SlotAt(*dir, i + 1), end); err != DosError::kNone)
        return DosFail(err);
    }
    uint64_t at = SlotAt(*dir, i);
    if (DosError err = WriteEntry(at, raw); err != DosError::kNone) return DosFail(err);
    if (DosError err = fat_.Flush(); err != DosError::kNone) return DosFail(err);
    return at;
  }
  // The fixed root cannot grow, and growth past kMaxDirectoryEntries is refused; both fail with
  // kAccessDenied, as does a failed allocation.
  if (cluster == 0 ||
      dir->entry_count() + g_.cluster_bytes() / kDirEntrySize > kMaxDirectoryEntries)
    return DosFail(DosError::kAccessDenied);
  auto chain = fat_.Chain(cluster);
  if (!chain) return DosFail(chain.error());
  auto grown = fat_.AllocateZeroed();
  if (!grown) return DosFail(DosError::kAccessDenied);
  // The new cluster from AllocateZeroed is linked after the chain's last cluster, and the entry
  // goes into its first slot. That sector is in no loaded directory, so the write forgets the
  // cache and the next load sees the longer chain.
  fat_.Set(chain->back(), *grown);
  uint64_t at = uint64_t{g_.ClusterSector(*grown)} * g_.bytes_per_sector;
  if (DosError err = WriteEntry(at, raw); err != DosError::kNone) return DosFail(err);
  if (DosError err = fat_.Flush(); err != DosError::kNone) return DosFail(err);
  return at;
}

DosError FatDirectoryCache::RemoveLongName(const FoundEntry& f) {
  auto loaded = Load(f.directory);
  if (!loaded) return loaded.error();
  std::shared_ptr<const FatDirectory> dir = *loaded;
  // Walks back from the entry over the long-name pieces just before it, marking each deleted, and
  // stops at the first deleted or non-long-name slot, or at index 0.
  for (uint32_t i = f.index; i-- > 0;) {
    auto e = dir->entry(i);
    if (e[0] == kDeleted || (e[kDirAttributes] & 0x3F) != kLongNameAttributes) break;
    RawEntry raw;
    std::copy(e.begin(), e.end(), raw.begin());
    raw[0] = kDeleted;
    if (DosError err = WriteEntry(SlotAt(*dir, i), raw); err != DosError::kNone) return err;
  }
  return DosError::kNone;
}

DosError FatDirectoryCache::RemoveEntry(const FoundEntry& f) {
  if (DosError e = RemoveLongName(f); e != DosError::kNone) return e;
  // The short entry is written back from the FoundEntry's copy with its first byte set to E5h.
  RawEntry raw = f.raw;
  raw[0] = kDeleted;
  return WriteEntry(f.at, raw);
}
