// A FAT12/FAT16 disk image as a DOS drive. The boot sector is checked once, at mount, and
// turned into a Geometry record; every later step trusts only that record and checks each
// cluster number it meets against it. Damage found on the way (a looping or out-of-volume
// chain, a directory outside the volume) fails the service and stops all further writes.
#include "platform/image_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/bytes.h"
#include "platform/dos_names.h"
#include "platform/dos_stamp.h"
#include "platform/host_process.h"

namespace {

// Boot sector (BIOS parameter block) and MBR offsets.
constexpr size_t kBpbBytesPerSector = 0x0B, kBpbSectorsPerCluster = 0x0D,
                 kBpbReservedSectors = 0x0E, kBpbFatCount = 0x10, kBpbRootEntries = 0x11,
                 kBpbTotalSectors16 = 0x13, kBpbMedia = 0x15, kBpbSectorsPerFat = 0x16,
                 kBpbTotalSectors32 = 0x20;
constexpr size_t kMbrPartitions = 0x1BE, kMbrEntrySize = 16, kMbrType = 4, kMbrStart = 8,
                 kMbrLength = 12, kBootSignature = 0x1FE;
// Directory entry offsets.
constexpr size_t kDirName = 0, kDirAttributes = 11, kDirCreateTime = 14, kDirCreateDate = 16,
                 kDirAccessDate = 18, kDirTime = 22, kDirDate = 24, kDirCluster = 26, kDirSize = 28;
constexpr uint32_t kDirEntrySize = 32;
constexpr uint8_t kDeleted = 0xE5, kLongNameAttributes = 0x0F;
// The FAT format's own rule: the cluster count decides the entry width.
constexpr uint32_t kFat12Clusters = 4085, kFat16Clusters = 65525;
// A directory longer than this is taken for damage rather than loaded.
constexpr uint32_t kMaxDirectoryEntries = 65536;
// Loaded directories kept at once, in bytes, before all are dropped and read again.
constexpr size_t kDirectoryCacheBytes = 32u << 20;

struct Geometry {
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
  uint8_t cluster_shift;
  uint32_t reserved_sectors;  // the first FAT sector
  uint32_t fat_count;
  uint32_t root_entries;
  uint32_t sectors_per_fat;
  uint32_t total_sectors;
  uint32_t root_sector;
  uint32_t root_sectors;
  uint32_t first_data_sector;
  uint32_t cluster_count;
  bool fat12;
  uint8_t media;

  uint32_t highest_cluster() const { return cluster_count + 1; }
  uint32_t cluster_bytes() const { return sectors_per_cluster * bytes_per_sector; }
  uint32_t end_of_chain() const { return fat12 ? 0xFF8 : 0xFFF8; }
  uint32_t ClusterSector(uint32_t cluster) const {
    return first_data_sector + ((cluster - 2) << cluster_shift);
  }
};

// The geometry a boot sector describes, or nullopt when it describes no FAT12/FAT16 volume
// that fits in `available` bytes.
std::optional<Geometry> ReadGeometry(std::span<const uint8_t> boot, uint64_t available) {
  Geometry g{};
  g.bytes_per_sector = Le16(boot, kBpbBytesPerSector);
  if (g.bytes_per_sector != 512 && g.bytes_per_sector != 1024 && g.bytes_per_sector != 2048 &&
      g.bytes_per_sector != 4096)
    return std::nullopt;
  g.sectors_per_cluster = boot[kBpbSectorsPerCluster];
  if (g.sectors_per_cluster == 0 || !std::has_single_bit(g.sectors_per_cluster))
    return std::nullopt;
  g.cluster_shift = static_cast<uint8_t>(std::countr_zero(g.sectors_per_cluster));
  g.reserved_sectors = Le16(boot, kBpbReservedSectors);
  g.fat_count = boot[kBpbFatCount];
  g.root_entries = Le16(boot, kBpbRootEntries);
  g.total_sectors = Le16(boot, kBpbTotalSectors16);
  if (g.total_sectors == 0) g.total_sectors = Le32(boot, kBpbTotalSectors32);
  g.sectors_per_fat = Le16(boot, kBpbSectorsPerFat);
  g.media = boot[kBpbMedia];
  // A FAT32 volume has no root entries and no 16-bit FAT size.
  if (g.reserved_sectors == 0 || g.fat_count == 0 || g.fat_count > 4 || g.root_entries == 0 ||
      g.sectors_per_fat == 0 || g.total_sectors == 0)
    return std::nullopt;
  g.root_sector = g.reserved_sectors + g.fat_count * g.sectors_per_fat;
  g.root_sectors = (g.root_entries * kDirEntrySize + g.bytes_per_sector - 1) / g.bytes_per_sector;
  uint64_t first_data = uint64_t{g.root_sector} + g.root_sectors;
  // DOS keeps the first data sector in 16 bits; a volume beyond that was never a DOS disk.
  if (first_data > 0xFFFF || first_data >= g.total_sectors) return std::nullopt;
  g.first_data_sector = static_cast<uint32_t>(first_data);
  g.cluster_count = (g.total_sectors - g.first_data_sector) >> g.cluster_shift;
  if (g.cluster_count == 0 || g.cluster_count >= kFat16Clusters) return std::nullopt;
  g.fat12 = g.cluster_count < kFat12Clusters;
  uint64_t last = g.highest_cluster();
  uint64_t fat_bytes_needed = g.fat12 ? last + last / 2 + 2 : (last + 1) * 2;
  if (fat_bytes_needed > uint64_t{g.sectors_per_fat} * g.bytes_per_sector) return std::nullopt;
  if (uint64_t{g.total_sectors} * g.bytes_per_sector > available) return std::nullopt;
  return g;
}

// The host's local time as a DOS time and date word.
void StampNow(uint16_t& time_word, uint16_t& date_word) {
  ToDosStamp(time(nullptr), time_word, date_word);
}

using RawEntry = std::array<uint8_t, kDirEntrySize>;

// "NAME    EXT" as "NAME.EXT"; a leading 05h stands for E5h.
std::string EntryName(std::span<const uint8_t> e) {
  std::string name(reinterpret_cast<const char*>(&e[kDirName]), 8);
  std::string ext(reinterpret_cast<const char*>(&e[kDirName + 8]), 3);
  if (!name.empty() && static_cast<uint8_t>(name[0]) == 0x05) name[0] = static_cast<char>(0xE5);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? name : name + "." + ext;
}

void PutName(std::span<uint8_t> e, const std::string& name) {
  FcbName fcb = ToFcb(name);
  std::memcpy(&e[kDirName], fcb.data(), 11);
  if (e[kDirName] == kDeleted) e[kDirName] = 0x05;
}

DirEntry ToDirEntry(std::span<const uint8_t> e) {
  DirEntry d;
  d.name = EntryName(e);
  d.attributes = e[kDirAttributes] & 0x3F;
  d.time = Le16(e, kDirTime);
  d.date = Le16(e, kDirDate);
  d.size = (d.attributes & (kAttrDirectory | kAttrVolume)) ? 0 : Le32(e, kDirSize);
  return d;
}

// A live entry: neither the end mark, deleted, nor a long-name piece.
bool IsLive(std::span<const uint8_t> e) {
  return e[0] != 0 && e[0] != kDeleted && (e[kDirAttributes] & 0x3F) != kLongNameAttributes;
}

// One open file's state, shared by every handle on the same directory entry.
struct Node {
  uint64_t entry_at;  // byte position of its directory entry in the volume
  RawEntry entry;
  std::vector<uint16_t> chain;
  bool deleted = false;
};

// A directory as loaded: its sectors in order and their bytes, the first live entry of each
// name, and where each entry stands in the directory's listing (when one was made).
struct Directory {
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

class FatDrive;

class ImageFile final : public OpenFile {
 public:
  ImageFile(FatDrive& drive, std::shared_ptr<Node> node) : drive_(drive), node_(std::move(node)) {}
  DosResult<uint32_t> Read(uint32_t position, std::span<uint8_t> into) override;
  DosResult<uint32_t> Write(uint32_t position, std::span<const uint8_t> from) override;
  DosError SetLength(uint32_t length) override;
  DosError Rewrite(std::span<const uint8_t> start, uint32_t length) override;
  uint32_t Length() override { return Le32(node_->entry, kDirSize); }
  DosResult<DirEntry> Entry() override { return ToDirEntry(node_->entry); }
  DosError SetTime(uint16_t time, uint16_t date) override;
  DosError Close() override { return DosError::kNone; }

 private:
  FatDrive& drive_;
  std::shared_ptr<Node> node_;
};

class FatDrive final : public Drive {
 public:
  FatDrive(std::unique_ptr<SectorDevice> device, uint64_t offset, Geometry g)
      : device_(std::move(device)), offset_(offset), g_(g), volume_(g) {}

  bool LoadFat() {
    fat_.assign(size_t{g_.sectors_per_fat} * g_.bytes_per_sector, 0);
    dirty_.clear();
    return ReadLogical(g_.reserved_sectors, g_.sectors_per_fat, fat_.data()) == DosError::kNone;
  }

  DosError Ready() override { return DosError::kNone; }
  bool WriteProtected() override { return device_->WriteProtected(); }

  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(const DosPath& directory) override {
    if (!files_ok_) return DosFail(DosError::kDriveNotReady);
    auto cluster = DirectoryCluster(directory);
    if (!cluster) return DosFail(cluster.error());
    auto cached = listings_.find(*cluster);
    if (cached != listings_.end()) return cached->second;
    auto loaded = LoadDirectory(*cluster);
    if (!loaded) return DosFail(loaded.error());
    Directory& dir = **loaded;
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
    if (listings_.size() >= 4096) listings_.clear();
    listings_[*cluster] = list;
    return std::shared_ptr<const std::vector<DirEntry>>(list);
  }

  DosResult<std::unique_ptr<OpenFile>> Open(const DosPath& path, bool for_writing) override {
    if (!files_ok_) return DosFail(DosError::kDriveNotReady);
    auto found = FindPath(path);
    if (!found) return DosFail(found.error());
    uint8_t attributes = found->raw[kDirAttributes];
    if (attributes & kAttrDirectory) return DosFail(DosError::kAccessDenied);
    if (for_writing && (attributes & kAttrReadOnly)) return DosFail(DosError::kAccessDenied);
    auto node = NodeAt(found->at, found->raw);
    if (!node) return DosFail(node.error());
    return std::unique_ptr<OpenFile>(std::make_unique<ImageFile>(*this, *node));
  }

  DosResult<std::unique_ptr<OpenFile>> Create(const DosPath& path, uint8_t attributes) override {
    if (path.empty()) return DosFail(DosError::kAccessDenied);
    if (DosError e = CanWrite(); e != DosError::kNone) return DosFail(e);
    auto parent = DirectoryCluster(Parent(path));
    if (!parent) return DosFail(DosError::kPathNotFound);
    uint8_t bits = static_cast<uint8_t>((attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem)) |
                                        kAttrArchive);
    uint16_t time_word, date_word;
    StampNow(time_word, date_word);
    auto found = FindIn(*parent, path.back());
    if (found) {
      if (found->raw[kDirAttributes] & (kAttrDirectory | kAttrReadOnly))
        return DosFail(DosError::kAccessDenied);
      auto node = NodeAt(found->at, found->raw);
      if (!node) return DosFail(node.error());
      Node& n = **node;
      FreeFrom(n, 0);
      n.entry[kDirAttributes] = bits;
      PutLe32(n.entry, kDirSize, 0);
      PutLe16(n.entry, kDirTime, time_word);
      PutLe16(n.entry, kDirDate, date_word);
      if (DosError e = Commit(n); e != DosError::kNone) return DosFail(e);
      return std::unique_ptr<OpenFile>(std::make_unique<ImageFile>(*this, *node));
    }
    if (found.error() != DosError::kFileNotFound) return DosFail(found.error());
    RawEntry raw{};
    PutName(raw, path.back());
    raw[kDirAttributes] = bits;
    StampEntry(raw, time_word, date_word);
    auto at = AddEntry(*parent, raw);
    if (!at) return DosFail(at.error());
    auto node = NodeAt(*at, raw);
    if (!node) return DosFail(node.error());
    return std::unique_ptr<OpenFile>(std::make_unique<ImageFile>(*this, *node));
  }

  DosError Delete(const DosPath& path) override {
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(path);
    if (!found) return found.error();
    if (found->raw[kDirAttributes] & (kAttrDirectory | kAttrReadOnly))
      return DosError::kAccessDenied;
    auto node = NodeAt(found->at, found->raw);
    if (!node) return node.error();
    FreeFrom(**node, 0);
    (*node)->deleted = true;
    if (DosError e = RemoveEntry(*found); e != DosError::kNone) return e;
    return FlushFat();
  }

  DosError MakeDirectory(const DosPath& path) override {
    if (path.empty()) return DosError::kAccessDenied;
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto parent = DirectoryCluster(Parent(path));
    if (!parent) return DosError::kPathNotFound;
    auto found = FindIn(*parent, path.back());
    if (found) return DosError::kAccessDenied;
    if (found.error() != DosError::kFileNotFound) return found.error();
    auto cluster = AllocateZeroed();
    if (!cluster) return DosError::kAccessDenied;
    Forget();  // the cluster may have held a directory removed since: nothing of it is kept
    uint16_t time_word, date_word;
    StampNow(time_word, date_word);
    RawEntry dot{};
    std::memset(dot.data(), ' ', 11);
    dot[0] = '.';
    dot[kDirAttributes] = kAttrDirectory;
    StampEntry(dot, time_word, date_word);
    PutLe16(dot, kDirCluster, *cluster);
    RawEntry dotdot = dot;
    dotdot[1] = '.';
    PutLe16(dotdot, kDirCluster, *parent);
    uint64_t first = uint64_t{g_.ClusterSector(*cluster)} * g_.bytes_per_sector;
    if (WriteEntry(first, dot) != DosError::kNone ||
        WriteEntry(first + kDirEntrySize, dotdot) != DosError::kNone)
      return DosError::kWriteFault;
    RawEntry raw = dot;
    PutName(raw, path.back());
    auto at = AddEntry(*parent, raw);
    if (!at) {
      SetFat(*cluster, 0);
      FlushFat();
      return DosError::kAccessDenied;
    }
    directory_owner_[*cluster] = *at;
    return FlushFat();
  }

  DosError RemoveDirectory(const DosPath& path) override {
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(path);
    if (!found) return DosError::kPathNotFound;
    if (!(found->raw[kDirAttributes] & kAttrDirectory)) return DosError::kPathNotFound;
    uint16_t cluster = Le16(found->raw, kDirCluster);
    if (cluster < 2) return Damaged();
    auto loaded = LoadDirectory(cluster);
    if (!loaded) return loaded.error();
    std::shared_ptr<const Directory> dir = *loaded;
    for (uint32_t i = 0; i < dir->entry_count(); ++i) {
      auto e = dir->entry(i);
      if (e[0] == 0) break;
      if (!IsLive(e)) continue;
      std::string name = EntryName(e);
      if (name != "." && name != "..") return DosError::kAccessDenied;
    }
    auto chain = Chain(cluster);
    if (!chain) return chain.error();
    for (uint16_t c : *chain) SetFat(c, 0);
    directory_owner_[cluster] = 0;
    DosError removed = RemoveEntry(*found);
    Forget();
    if (removed != DosError::kNone) return removed;
    return FlushFat();
  }

  DosError Rename(const DosPath& from, const DosPath& to) override {
    if (to.empty()) return DosError::kAccessDenied;
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(from);
    if (!found) return found.error();
    auto target = DirectoryCluster(Parent(to));
    if (!target) return DosError::kPathNotFound;
    auto existing = FindIn(*target, to.back());
    if (existing) return DosError::kAccessDenied;
    if (existing.error() != DosError::kFileNotFound) return existing.error();
    RawEntry raw = found->raw;
    PutName(raw, to.back());
    uint64_t new_at;
    if (*target == found->directory) {
      // In place; the long name that went with the old name goes.
      if (DosError e = RemoveLongName(*found); e != DosError::kNone) return e;
      if (DosError e = WriteEntry(found->at, raw); e != DosError::kNone) return e;
      new_at = found->at;
    } else {
      // A directory keeps its parent: its ".." would have to follow it.
      if (raw[kDirAttributes] & kAttrDirectory) return DosError::kAccessDenied;
      auto at = AddEntry(*target, raw);
      if (!at) return at.error();
      if (DosError e = RemoveEntry(*found); e != DosError::kNone) return e;
      new_at = *at;
    }
    auto live = nodes_.find(found->at);
    if (live != nodes_.end()) {
      if (auto node = live->second.lock()) {
        node->entry = raw;
        node->entry_at = new_at;
        nodes_.erase(live);
        nodes_[new_at] = node;
      }
    }
    return FlushFat();
  }

  DosError SetAttributes(const DosPath& path, uint8_t attributes) override {
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(path);
    if (!found) return found.error();
    RawEntry raw = found->raw;
    raw[kDirAttributes] = static_cast<uint8_t>(
        (raw[kDirAttributes] & (kAttrDirectory | kAttrVolume)) |
        (attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)));
    if (auto live = LiveNode(found->at)) live->entry[kDirAttributes] = raw[kDirAttributes];
    return WriteEntry(found->at, raw);
  }

  DosError ReadSectors(uint32_t first, uint32_t count, std::span<uint8_t> into) override {
    if (uint64_t{first} + count > volume_.total_sectors) return DosError::kSectorNotFound;
    if (uint64_t{count} * volume_.bytes_per_sector > into.size()) return DosError::kGeneralFailure;
    return ReadLogical(first, count, into.data(), volume_.bytes_per_sector);
  }

  DosError WriteSectors(uint32_t first, uint32_t count, std::span<const uint8_t> from) override {
    if (device_->WriteProtected()) return DosError::kWriteProtected;
    if (uint64_t{first} + count > volume_.total_sectors) return DosError::kSectorNotFound;
    if (uint64_t{count} * volume_.bytes_per_sector > from.size()) return DosError::kGeneralFailure;
    uint32_t ratio = volume_.bytes_per_sector / SectorDevice::kSectorSize;
    DosError e = device_->Write(offset_ + uint64_t{first} * ratio, count * ratio, from.data());
    Remount();
    return e;
  }

  DosResult<DriveParameterBlock> ParameterBlock() override {
    if (!files_ok_) return DosFail(DosError::kDriveNotReady);
    DriveParameterBlock b;
    b.bytes_per_sector = static_cast<uint16_t>(g_.bytes_per_sector);
    b.highest_sector_in_cluster = static_cast<uint8_t>(g_.sectors_per_cluster - 1);
    b.cluster_shift = g_.cluster_shift;
    b.reserved_sectors = static_cast<uint16_t>(g_.reserved_sectors);
    b.fat_count = static_cast<uint8_t>(g_.fat_count);
    b.root_entries = static_cast<uint16_t>(g_.root_entries);
    b.first_data_sector = static_cast<uint16_t>(g_.first_data_sector);
    b.highest_cluster = static_cast<uint16_t>(g_.highest_cluster());
    b.sectors_per_fat = static_cast<uint16_t>(g_.sectors_per_fat);
    b.first_directory_sector = static_cast<uint16_t>(g_.root_sector);
    b.media = g_.media;
    return b;
  }

  // File data, for ImageFile.
  DosResult<uint32_t> ReadData(Node& n, uint32_t position, std::span<uint8_t> into);
  DosResult<uint32_t> WriteData(Node& n, uint32_t position, std::span<const uint8_t> from);
  DosError SetFileLength(Node& n, uint32_t length);
  DosError RewriteFile(Node& n, std::span<const uint8_t> start, uint32_t length);
  DosError SetFileTime(Node& n, uint16_t time_word, uint16_t date_word) {
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    if (n.deleted) return DosError::kAccessDenied;
    PutLe16(n.entry, kDirTime, time_word);
    PutLe16(n.entry, kDirDate, date_word);
    return WriteEntry(n.entry_at, n.entry);
  }

 private:
  struct Found {
    uint16_t directory;  // cluster of the directory that holds it (0 = root)
    uint32_t index;      // its slot there
    uint64_t at;
    RawEntry raw;
  };

  static DosPath Parent(const DosPath& path) {
    return path.empty() ? path : DosPath(path.begin(), path.end() - 1);
  }

  DosError CanWrite() {
    if (!files_ok_) return DosError::kDriveNotReady;
    if (device_->WriteProtected()) return DosError::kWriteProtected;
    Survey();
    if (damaged_) return DosError::kWriteFault;
    return DosError::kNone;
  }

  // One pass over the directory tree, before the first write and the first directory entered:
  // every cluster that a chain uses, so that a used cluster marked free (the allocator would
  // hand it out) or one claimed by two chains is seen as damage before anything is written;
  // and the entry that owns each directory, so that a walk enters a directory only through
  // that entry (an entry pointing back at an ancestor, or at another entry's directory,
  // fails as damage). Each cluster is claimed once, so the pass is bounded by the volume.
  void Survey() {
    if (surveyed_) return;
    surveyed_ = true;
    directory_owner_.assign(size_t{g_.highest_cluster()} + 1, 0);
    std::vector<bool> used(size_t{g_.highest_cluster()} + 1, false);
    std::vector<uint16_t> pending{0};
    while (!pending.empty()) {
      uint16_t cluster = pending.back();
      pending.pop_back();
      auto loaded = LoadDirectory(cluster);
      if (!loaded) {
        Damaged();
        continue;
      }
      std::shared_ptr<const Directory> dir = *loaded;
      for (uint32_t i = 0; i < dir->entry_count(); ++i) {
        auto e = dir->entry(i);
        if (e[0] == 0) break;
        if (!IsLive(e) || (e[kDirAttributes] & kAttrVolume)) continue;
        std::string name = EntryName(e);
        if (name == "." || name == "..") continue;
        uint16_t first = Le16(e, kDirCluster);
        if (first == 0) continue;
        auto chain = Chain(first);  // a broken chain (one marked free included) is damage
        if (!chain) continue;
        bool claimed = false;
        for (uint16_t c : *chain) {
          claimed = claimed || used[c];
          used[c] = true;
        }
        if (claimed) {
          Damaged();
          continue;
        }
        if (e[kDirAttributes] & kAttrDirectory) {
          directory_owner_[first] = SlotAt(*dir, i);
          pending.push_back(first);
        }
      }
    }
  }

  // Drops what was read of directories; called on every change to the disk.
  void Forget() {
    listings_.clear();
    directories_.clear();
    sector_directory_.clear();
    paths_.clear();
    directory_bytes_ = 0;
  }

  // Damage seen: the service fails, and the image is never written again.
  DosError Damaged() {
    damaged_ = true;
    return DosError::kGeneralFailure;
  }

  DosError ReadLogical(uint64_t sector, uint32_t count, uint8_t* into, uint32_t bps = 0) {
    uint32_t ratio = (bps ? bps : g_.bytes_per_sector) / SectorDevice::kSectorSize;
    return device_->Read(offset_ + sector * ratio, count * ratio, into);
  }
  DosError WriteLogical(uint64_t sector, uint32_t count, const uint8_t* from) {
    uint32_t ratio = g_.bytes_per_sector / SectorDevice::kSectorSize;
    if (device_->Write(offset_ + sector * ratio, count * ratio, from) != DosError::kNone)
      return DosError::kWriteFault;
    return DosError::kNone;
  }

  // After absolute writes the boot sector and FAT are read again; a boot sector that no
  // longer describes a volume leaves only the absolute sector services working.
  void Remount() {
    Forget();
    surveyed_ = false;
    std::vector<uint8_t> boot(volume_.bytes_per_sector);
    files_ok_ = false;
    if (ReadLogical(0, 1, boot.data(), volume_.bytes_per_sector) != DosError::kNone) return;
    auto g = ReadGeometry(boot, uint64_t{volume_.total_sectors} * volume_.bytes_per_sector);
    if (!g) return;
    g_ = *g;
    files_ok_ = LoadFat();
  }

  // Entries outside the FAT (a chain kept open across a new boot sector) read as the end
  // of a chain and are never written.
  uint32_t Fat(uint32_t cluster) const {
    if (cluster < 2 || cluster > g_.highest_cluster()) return g_.end_of_chain();
    if (g_.fat12) {
      size_t p = cluster + cluster / 2;
      uint16_t w = Le16(fat_, p);
      return cluster & 1 ? w >> 4 : w & 0xFFF;
    }
    return Le16(fat_, size_t{cluster} * 2);
  }

  void SetFat(uint32_t cluster, uint32_t value) {
    if (cluster < 2 || cluster > g_.highest_cluster()) return;
    size_t p;
    if (g_.fat12) {
      p = cluster + cluster / 2;
      uint16_t w = Le16(fat_, p);
      w = cluster & 1 ? static_cast<uint16_t>((w & 0x000F) | (value & 0xFFF) << 4)
                      : static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
      PutLe16(fat_, p, w);
    } else {
      p = size_t{cluster} * 2;
      PutLe16(fat_, p, static_cast<uint16_t>(value));
    }
    dirty_.insert(static_cast<uint32_t>(p / g_.bytes_per_sector));
    dirty_.insert(static_cast<uint32_t>((p + 1) / g_.bytes_per_sector));
    if (value == 0 && cluster < next_free_) next_free_ = cluster;
  }

  // Every FAT copy gets the changed sectors of the one kept in memory.
  DosError FlushFat() {
    for (uint32_t s : dirty_) {
      for (uint32_t k = 0; k < g_.fat_count; ++k) {
        DosError e =
            WriteLogical(uint64_t{g_.reserved_sectors} + uint64_t{k} * g_.sectors_per_fat + s, 1,
                         fat_.data() + size_t{s} * g_.bytes_per_sector);
        if (e != DosError::kNone) return e;
      }
    }
    dirty_.clear();
    return DosError::kNone;
  }

  // The clusters of a chain, checked: each inside the volume, no loop, a proper end.
  DosResult<std::vector<uint16_t>> Chain(uint32_t first) {
    std::vector<uint16_t> chain;
    if (first == 0) return chain;
    uint32_t c = first;
    while (true) {
      if (c < 2 || c > g_.highest_cluster() || chain.size() >= g_.cluster_count)
        return DosFail(Damaged());
      chain.push_back(static_cast<uint16_t>(c));
      uint32_t next = Fat(c);
      if (next >= g_.end_of_chain()) return chain;
      c = next;
    }
  }

  DosResult<uint16_t> Allocate() {
    for (uint32_t i = 0; i < g_.cluster_count; ++i) {
      uint32_t c = 2 + (next_free_ - 2 + i) % g_.cluster_count;
      if (Fat(c) == 0) {
        SetFat(c, 0xFFFF);
        next_free_ = c + 1 > g_.highest_cluster() ? 2 : c + 1;
        return static_cast<uint16_t>(c);
      }
    }
    return DosFail(DosError::kAccessDenied);
  }

  DosResult<uint16_t> AllocateZeroed() {
    auto c = Allocate();
    if (!c) return c;
    std::vector<uint8_t> zero(g_.cluster_bytes(), 0);
    if (WriteLogical(g_.ClusterSector(*c), g_.sectors_per_cluster, zero.data()) !=
        DosError::kNone) {
      SetFat(*c, 0);
      return DosFail(DosError::kWriteFault);
    }
    return c;
  }

  // A directory's sectors and bytes, kept until the next change to the disk. Reading stops
  // at the end mark (a directory of a few files in a large cluster costs a sector, not the
  // cluster) unless every slot is wanted (`complete`: to add an entry).
  DosResult<std::shared_ptr<Directory>> LoadDirectory(uint16_t cluster, bool complete = false) {
    auto cached = directories_.find(cluster);
    if (cached != directories_.end()) {
      if (cached->second->complete || !complete) return cached->second;
      Drop(cached->second);
    }
    auto loaded = std::make_shared<Directory>();
    Directory& d = *loaded;
    d.cluster = cluster;
    if (cluster == 0) {
      for (uint32_t i = 0; i < g_.root_sectors; ++i) d.sectors.push_back(g_.root_sector + i);
    } else {
      auto chain = Chain(cluster);
      if (!chain) return DosFail(chain.error());
      if (uint64_t{chain->size()} * g_.cluster_bytes() / kDirEntrySize > kMaxDirectoryEntries)
        return DosFail(Damaged());
      for (uint16_t c : *chain)
        for (uint32_t i = 0; i < g_.sectors_per_cluster; ++i)
          d.sectors.push_back(g_.ClusterSector(c) + i);
    }
    d.bytes.resize(d.sectors.size() * size_t{g_.bytes_per_sector});
    // Runs of consecutive sectors (up to 8) are read at once, until one holds the end mark.
    size_t read = 0;
    bool ended = false;
    while (read < d.sectors.size() && !ended) {
      size_t j = read + 1;
      while (j < d.sectors.size() && j - read < 8 && d.sectors[j] == d.sectors[j - 1] + 1) ++j;
      if (ReadLogical(d.sectors[read], static_cast<uint32_t>(j - read),
                      d.bytes.data() + read * g_.bytes_per_sector) != DosError::kNone)
        return DosFail(DosError::kGeneralFailure);
      for (size_t at = read * g_.bytes_per_sector; at < j * g_.bytes_per_sector && !complete;
           at += kDirEntrySize)
        ended = ended || d.bytes[at] == 0;
      read = j;
    }
    d.bytes.resize(read * size_t{g_.bytes_per_sector});
    d.bytes.shrink_to_fit();
    d.complete = read == d.sectors.size();
    IndexNames(d);
    // What is kept is bounded by bytes, not by count: a tree of many small folders stays.
    if (directory_bytes_ + d.bytes.size() > kDirectoryCacheBytes) Forget();
    directory_bytes_ += d.bytes.size();
    for (uint32_t sector : d.sectors) sector_directory_[sector] = cluster;
    directories_[cluster] = loaded;
    return loaded;
  }

  // Forgets one loaded directory.
  void Drop(std::shared_ptr<Directory> dir) {
    directory_bytes_ -= dir->bytes.size();
    for (uint32_t sector : dir->sectors) sector_directory_.erase(sector);
    listings_.erase(dir->cluster);
    directories_.erase(dir->cluster);
  }

  uint64_t SlotAt(const Directory& d, uint32_t index) const {
    uint64_t byte = uint64_t{index} * kDirEntrySize;
    return uint64_t{d.sectors[byte / g_.bytes_per_sector]} * g_.bytes_per_sector +
           byte % g_.bytes_per_sector;
  }

  // The first live entry of each name (never the volume label), by its upper-cased name.
  static void IndexNames(Directory& d) {
    d.by_name.clear();
    d.by_name.reserve(d.entry_count());
    for (uint32_t i = 0; i < d.entry_count(); ++i) {
      auto e = d.entry(i);
      if (e[0] == 0) break;
      if (!IsLive(e) || (e[kDirAttributes] & kAttrVolume)) continue;
      std::string name = EntryName(e);
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c -= 0x20;
      d.by_name.emplace(std::move(name), i);
    }
  }

  // The live entry of a name in a directory (never the volume label).
  DosResult<Found> FindIn(uint16_t cluster, const std::string& name) {
    auto loaded = LoadDirectory(cluster);
    if (!loaded) return DosFail(loaded.error());
    const Directory& dir = **loaded;
    auto it = dir.by_name.find(name);
    if (it == dir.by_name.end()) return DosFail(DosError::kFileNotFound);
    uint32_t i = it->second;
    auto e = dir.entry(i);
    Found f{cluster, i, SlotAt(dir, i), {}};
    std::copy(e.begin(), e.end(), f.raw.begin());
    if (auto live = LiveNode(f.at)) f.raw = live->entry;
    return f;
  }

  DosResult<Found> FindPath(const DosPath& path) {
    if (path.empty()) return DosFail(DosError::kFileNotFound);
    auto parent = DirectoryCluster(Parent(path));
    if (!parent) return DosFail(DosError::kPathNotFound);
    return FindIn(*parent, path.back());
  }

  DosResult<uint16_t> DirectoryCluster(const DosPath& directory) {
    if (directory.empty()) return uint16_t{0};
    if (auto known = paths_.find(directory); known != paths_.end()) return known->second;
    uint16_t cluster = 0;
    for (const auto& part : directory) {
      auto found = FindIn(cluster, part);
      if (!found) {
        return DosFail(found.error() == DosError::kFileNotFound ? DosError::kPathNotFound
                                                                : found.error());
      }
      if (!(found->raw[kDirAttributes] & kAttrDirectory)) return DosFail(DosError::kPathNotFound);
      uint32_t next = Le16(found->raw, kDirCluster);
      if (next < 2 || next > g_.highest_cluster()) return DosFail(Damaged());
      Survey();
      if (directory_owner_[next] != found->at) return DosFail(Damaged());
      cluster = static_cast<uint16_t>(next);
    }
    if (paths_.size() >= 65536) paths_.clear();
    paths_.emplace(directory, cluster);
    return cluster;
  }

  std::shared_ptr<Node> LiveNode(uint64_t at) {
    auto it = nodes_.find(at);
    if (it == nodes_.end()) return nullptr;
    auto node = it->second.lock();
    if (!node) nodes_.erase(it);
    return node;
  }

  DosResult<std::shared_ptr<Node>> NodeAt(uint64_t at, const RawEntry& raw) {
    if (auto live = LiveNode(at)) return live;
    auto node = std::make_shared<Node>();
    node->entry_at = at;
    node->entry = raw;
    auto chain = Chain(Le16(raw, kDirCluster));
    if (!chain) return DosFail(chain.error());
    // A chain too short for the size would leave the file's tail outside its clusters.
    if (uint64_t{chain->size()} * g_.cluster_bytes() < Le32(raw, kDirSize))
      return DosFail(Damaged());
    node->chain = std::move(*chain);
    if (nodes_.size() >= 64)
      std::erase_if(nodes_, [](const auto& p) { return p.second.expired(); });
    nodes_[at] = node;
    return node;
  }

  DosError WriteEntry(uint64_t at, std::span<const uint8_t> raw) {
    std::vector<uint8_t> sector(g_.bytes_per_sector);
    uint64_t s = at / g_.bytes_per_sector;
    if (ReadLogical(s, 1, sector.data()) != DosError::kNone) {
      Forget();
      return DosError::kWriteFault;
    }
    std::copy(raw.begin(), raw.end(), sector.begin() + static_cast<long>(at % g_.bytes_per_sector));
    DosError e = WriteLogical(s, 1, sector.data());
    if (e == DosError::kNone)
      EntryWritten(at, raw);
    else
      Forget();
    return e;
  }

  // The loaded directory that holds a written entry takes its new bytes. Its listing entry
  // changes in place when the entry keeps its name and kind (a repaired file's size, time
  // or attributes); an entry that comes, goes or is renamed makes the names and the listing
  // of that directory again, and a directory entry the lookups of paths. An entry outside
  // every loaded directory (a directory grown by a cluster) drops all that was read.
  void EntryWritten(uint64_t at, std::span<const uint8_t> raw) {
    auto owner = sector_directory_.find(static_cast<uint32_t>(at / g_.bytes_per_sector));
    auto loaded =
        owner == sector_directory_.end() ? directories_.end() : directories_.find(owner->second);
    if (loaded == directories_.end()) {
      Forget();
      return;
    }
    Directory& dir = *loaded->second;
    uint32_t index = 0;
    bool placed = false;
    for (uint32_t k = 0; k < dir.sectors.size() && !placed; ++k) {
      if (dir.sectors[k] != at / g_.bytes_per_sector) continue;
      index = static_cast<uint32_t>((uint64_t{k} * g_.bytes_per_sector + at % g_.bytes_per_sector) /
                                    kDirEntrySize);
      placed = true;
    }
    if (!placed || index >= dir.entry_count()) {
      Forget();
      return;
    }
    auto old = dir.entry(index);
    constexpr uint8_t kKind = kAttrDirectory | kAttrVolume;
    bool same = IsLive(old) && IsLive(raw) &&
                std::equal(raw.begin(), raw.begin() + 11, old.begin()) &&
                (raw[kDirAttributes] & kKind) == (old[kDirAttributes] & kKind);
    bool directory_entry = (old[kDirAttributes] | raw[kDirAttributes]) & kAttrDirectory;
    std::copy(raw.begin(), raw.end(), dir.bytes.begin() + size_t{index} * kDirEntrySize);
    auto listing = listings_.find(dir.cluster);
    if (same) {
      if (listing != listings_.end() && index < dir.listed_at.size() && dir.listed_at[index] >= 0)
        (*listing->second)[static_cast<size_t>(dir.listed_at[index])] = ToDirEntry(raw);
      return;
    }
    IndexNames(dir);
    if (listing != listings_.end()) listings_.erase(listing);
    if (directory_entry) paths_.clear();
  }

  static void StampEntry(RawEntry& raw, uint16_t time_word, uint16_t date_word) {
    PutLe16(raw, kDirCreateTime, time_word);
    PutLe16(raw, kDirCreateDate, date_word);
    PutLe16(raw, kDirAccessDate, date_word);
    PutLe16(raw, kDirTime, time_word);
    PutLe16(raw, kDirDate, date_word);
  }

  // Puts an entry into the first free slot of a directory, growing a subdirectory by a
  // cluster when it is full; the root is fixed and a full root refuses.
  DosResult<uint64_t> AddEntry(uint16_t cluster, const RawEntry& raw) {
    auto loaded = LoadDirectory(cluster, true);
    if (!loaded) return DosFail(loaded.error());
    std::shared_ptr<const Directory> dir = *loaded;
    for (uint32_t i = 0; i < dir->entry_count(); ++i) {
      auto e = dir->entry(i);
      if (e[0] != 0 && e[0] != kDeleted) continue;
      // Taking the end mark: whatever lies after it must stay behind an end mark.
      if (e[0] == 0 && i + 1 < dir->entry_count() && dir->entry(i + 1)[0] != 0) {
        RawEntry end{};
        if (DosError err = WriteEntry(SlotAt(*dir, i + 1), end); err != DosError::kNone)
          return DosFail(err);
      }
      uint64_t at = SlotAt(*dir, i);
      if (DosError err = WriteEntry(at, raw); err != DosError::kNone) return DosFail(err);
      if (DosError err = FlushFat(); err != DosError::kNone) return DosFail(err);
      return at;
    }
    if (cluster == 0 ||
        dir->entry_count() + g_.cluster_bytes() / kDirEntrySize > kMaxDirectoryEntries)
      return DosFail(DosError::kAccessDenied);
    auto chain = Chain(cluster);
    if (!chain) return DosFail(chain.error());
    auto grown = AllocateZeroed();
    if (!grown) return DosFail(DosError::kAccessDenied);
    SetFat(chain->back(), *grown);
    uint64_t at = uint64_t{g_.ClusterSector(*grown)} * g_.bytes_per_sector;
    if (DosError err = WriteEntry(at, raw); err != DosError::kNone) return DosFail(err);
    if (DosError err = FlushFat(); err != DosError::kNone) return DosFail(err);
    return at;
  }

  // Marks the long-name pieces just before an entry as deleted.
  DosError RemoveLongName(const Found& f) {
    auto loaded = LoadDirectory(f.directory);
    if (!loaded) return loaded.error();
    std::shared_ptr<const Directory> dir = *loaded;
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

  DosError RemoveEntry(const Found& f) {
    if (DosError e = RemoveLongName(f); e != DosError::kNone) return e;
    RawEntry raw = f.raw;
    raw[0] = kDeleted;
    return WriteEntry(f.at, raw);
  }

  // Frees a file's clusters past the first `keep`.
  void FreeFrom(Node& n, size_t keep) {
    if (keep >= n.chain.size()) return;
    for (size_t i = keep; i < n.chain.size(); ++i) SetFat(n.chain[i], 0);
    n.chain.resize(keep);
    if (keep == 0)
      PutLe16(n.entry, kDirCluster, 0);
    else
      SetFat(n.chain.back(), 0xFFFF);
  }

  // Grows a file's chain to hold `length` bytes, as far as free clusters allow; returns the
  // length its clusters hold.
  uint64_t Grow(Node& n, uint64_t length) {
    uint64_t cb = g_.cluster_bytes();
    uint64_t need = (length + cb - 1) / cb;
    while (n.chain.size() < need) {
      auto c = Allocate();
      if (!c) break;
      if (n.chain.empty())
        PutLe16(n.entry, kDirCluster, *c);
      else
        SetFat(n.chain.back(), *c);
      n.chain.push_back(*c);
    }
    return std::min<uint64_t>(length, n.chain.size() * cb);
  }

  // Reads a file's bytes, each run of consecutive clusters with one call.
  DosError ReadRuns(const Node& n, uint64_t position, uint64_t count, uint8_t* into) {
    uint32_t bps = g_.bytes_per_sector;
    uint64_t cluster_bytes = g_.cluster_bytes();
    std::vector<uint8_t>& buffer = read_buffer_;
    uint64_t done = 0;
    while (done < count) {
      uint64_t at = position + done;
      size_t index = static_cast<size_t>(at / cluster_bytes);
      if (index >= n.chain.size()) return Damaged();
      uint64_t in_cluster = at % cluster_bytes;
      uint64_t run = cluster_bytes - in_cluster;
      for (size_t k = index;
           done + run < count && k + 1 < n.chain.size() && n.chain[k + 1] == n.chain[k] + 1; ++k)
        run += cluster_bytes;
      uint64_t chunk = std::min(run, count - done);
      uint64_t first = g_.ClusterSector(n.chain[index]) + in_cluster / bps;
      uint32_t within = static_cast<uint32_t>(in_cluster % bps);
      auto sectors = static_cast<uint32_t>((within + chunk + bps - 1) / bps);
      buffer.resize(size_t{sectors} * bps);
      if (ReadLogical(first, sectors, buffer.data()) != DosError::kNone)
        return DosError::kReadFault;
      std::memcpy(into + done, buffer.data() + within, chunk);
      done += chunk;
    }
    return DosError::kNone;
  }

  // Copies between a file's clusters and memory (`from` null writes zeros).
  DosError Transfer(Node& n, uint64_t position, uint64_t count, uint8_t* into, const uint8_t* from,
                    bool writing) {
    uint32_t bps = g_.bytes_per_sector;
    std::vector<uint8_t> sector(bps);
    uint64_t done = 0;
    if (!writing) return ReadRuns(n, position, count, into);
    while (done < count) {
      uint64_t at = position + done;
      size_t index = static_cast<size_t>(at / g_.cluster_bytes());
      if (index >= n.chain.size()) return Damaged();
      uint32_t in_cluster = static_cast<uint32_t>(at % g_.cluster_bytes());
      uint64_t s = g_.ClusterSector(n.chain[index]) + in_cluster / bps;
      uint32_t within = in_cluster % bps;
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(bps - within, count - done));
      if (!writing) {
        if (ReadLogical(s, 1, sector.data()) != DosError::kNone) return DosError::kReadFault;
        std::memcpy(into + done, sector.data() + within, chunk);
      } else {
        if (chunk != bps && ReadLogical(s, 1, sector.data()) != DosError::kNone)
          return DosError::kWriteFault;
        if (from != nullptr)
          std::memcpy(sector.data() + within, from + done, chunk);
        else
          std::memset(sector.data() + within, 0, chunk);
        if (WriteLogical(s, 1, sector.data()) != DosError::kNone) return DosError::kWriteFault;
      }
      done += chunk;
    }
    return DosError::kNone;
  }

  // Writes a file's entry as it stands, stamped as written to now, and the FAT.
  DosError Commit(Node& n) {
    n.entry[kDirAttributes] |= kAttrArchive;
    uint16_t time_word, date_word;
    StampNow(time_word, date_word);
    PutLe16(n.entry, kDirTime, time_word);
    PutLe16(n.entry, kDirDate, date_word);
    if (DosError e = WriteEntry(n.entry_at, n.entry); e != DosError::kNone) return e;
    return FlushFat();
  }

  std::unique_ptr<SectorDevice> device_;
  uint64_t offset_;  // device sector of the volume's sector 0
  Geometry g_;
  Geometry volume_;  // as mounted: the extent the absolute sector services may reach
  bool files_ok_ = true;
  bool damaged_ = false;
  bool surveyed_ = false;                  // Survey has run on the tree as it stands
  std::vector<uint64_t> directory_owner_;  // directory's first cluster -> its entry's place
  std::vector<uint8_t> fat_;               // the first FAT copy
  std::set<uint32_t> dirty_;               // its sectors changed since the last flush
  uint32_t next_free_ = 2;
  std::map<uint16_t, std::shared_ptr<std::vector<DirEntry>>> listings_;
  std::map<uint16_t, std::shared_ptr<Directory>> directories_;
  std::unordered_map<uint32_t, uint16_t> sector_directory_;  // sector -> loaded directory
  std::map<DosPath, uint16_t> paths_;                        // directory path -> cluster
  size_t directory_bytes_ = 0;                               // bytes of loaded directories
  std::vector<uint8_t> read_buffer_;                         // sectors of a file read
  std::map<uint64_t, std::weak_ptr<Node>> nodes_;

  friend class ImageFile;
};

DosResult<uint32_t> FatDrive::ReadData(Node& n, uint32_t position, std::span<uint8_t> into) {
  if (!files_ok_) return DosFail(DosError::kDriveNotReady);
  if (n.deleted) return DosFail(DosError::kAccessDenied);
  uint32_t size = Le32(n.entry, kDirSize);
  if (position >= size) return 0;
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(into.size(), size - position));
  if (DosError e = Transfer(n, position, count, into.data(), nullptr, false); e != DosError::kNone)
    return DosFail(e);
  return count;
}

DosResult<uint32_t> FatDrive::WriteData(Node& n, uint32_t position, std::span<const uint8_t> from) {
  if (DosError e = CanWrite(); e != DosError::kNone) return DosFail(e);
  if (n.deleted) return DosFail(DosError::kAccessDenied);
  uint32_t size = Le32(n.entry, kDirSize);
  uint64_t end = std::min<uint64_t>(uint64_t{position} + from.size(), 0xFFFFFFFF);
  if (end > size) end = Grow(n, end);  // a full disk writes what fits
  if (position > size && end > size) {
    if (DosError e =
            Transfer(n, size, std::min<uint64_t>(position, end) - size, nullptr, nullptr, true);
        e != DosError::kNone)
      return DosFail(e);
  }
  uint32_t written = end > position ? static_cast<uint32_t>(end - position) : 0;
  if (DosError e = Transfer(n, position, written, nullptr, from.data(), true); e != DosError::kNone)
    return DosFail(e);
  if (end > size) PutLe32(n.entry, kDirSize, static_cast<uint32_t>(end));
  FreeFrom(n, static_cast<size_t>((uint64_t{Le32(n.entry, kDirSize)} + g_.cluster_bytes() - 1) /
                                  g_.cluster_bytes()));
  if (DosError e = Commit(n); e != DosError::kNone) return DosFail(e);
  return written;
}

DosError FatDrive::SetFileLength(Node& n, uint32_t length) {
  if (DosError e = CanWrite(); e != DosError::kNone) return e;
  if (n.deleted) return DosError::kAccessDenied;
  uint32_t size = Le32(n.entry, kDirSize);
  if (length > size) {
    uint64_t end = Grow(n, length);
    if (end > size) {
      if (DosError e = Transfer(n, size, end - size, nullptr, nullptr, true); e != DosError::kNone)
        return e;
    }
    length = static_cast<uint32_t>(end);
  }
  PutLe32(n.entry, kDirSize, length);
  FreeFrom(n,
           static_cast<size_t>((uint64_t{length} + g_.cluster_bytes() - 1) / g_.cluster_bytes()));
  return Commit(n);
}

// The new contents go to clusters of their own first; one write of the directory entry then
// moves the file onto them, and only after that are its old clusters freed. Killed or failing
// at any step, the image holds the old file or the new one; at worst clusters stay marked
// used that no file holds (lost clusters, harmless to every file).
DosError FatDrive::RewriteFile(Node& n, std::span<const uint8_t> start, uint32_t length) {
  if (DosError e = CanWrite(); e != DosError::kNone) return e;
  if (n.deleted) return DosError::kAccessDenied;
  if (start.size() > length || length > Le32(n.entry, kDirSize)) return DosError::kGeneralFailure;
  uint64_t cb = g_.cluster_bytes();
  size_t need = static_cast<size_t>((uint64_t{length} + cb - 1) / cb);
  std::vector<uint16_t> fresh;
  auto give_back = [&](DosError e) {
    for (uint16_t c : fresh) SetFat(c, 0);
    FlushFat();
    return e;
  };
  while (fresh.size() < need) {
    auto c = Allocate();
    if (!c) return give_back(DosError::kWriteFault);  // no room for the copy: left as it was
    if (!fresh.empty()) SetFat(fresh.back(), *c);
    fresh.push_back(*c);
  }
  std::vector<uint8_t> data(static_cast<size_t>(cb));
  for (size_t i = 0; i < need; ++i) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(cb, length - i * cb));
    std::fill(data.begin(), data.end(), 0);
    if (Transfer(n, i * cb, count, data.data(), nullptr, false) != DosError::kNone)
      return give_back(DosError::kReadFault);
    // The new start may reach over several clusters (a program moved down whole).
    if (uint64_t from = i * cb; from < start.size())
      std::copy_n(start.begin() + static_cast<long>(from),
                  static_cast<size_t>(std::min<uint64_t>(cb, start.size() - from)), data.begin());
    if (WriteLogical(g_.ClusterSector(fresh[i]), g_.sectors_per_cluster, data.data()) !=
        DosError::kNone)
      return give_back(DosError::kWriteFault);
  }
  if (FlushFat() != DosError::kNone) return give_back(DosError::kWriteFault);
  RawEntry entry = n.entry;
  PutLe16(entry, kDirCluster, fresh.empty() ? 0 : fresh[0]);
  PutLe32(entry, kDirSize, length);
  entry[kDirAttributes] |= kAttrArchive;
  uint16_t time_word, date_word;
  StampNow(time_word, date_word);
  PutLe16(entry, kDirTime, time_word);
  PutLe16(entry, kDirDate, date_word);
  if (WriteEntry(n.entry_at, entry) != DosError::kNone) return give_back(DosError::kWriteFault);
  n.entry = entry;
  std::vector<uint16_t> old = std::move(n.chain);
  n.chain = std::move(fresh);
  for (uint16_t c : old) SetFat(c, 0);
  FlushFat();  // a failure here only leaves the old clusters lost: the file is the new one
  return DosError::kNone;
}

DosResult<uint32_t> ImageFile::Read(uint32_t position, std::span<uint8_t> into) {
  return drive_.ReadData(*node_, position, into);
}
DosResult<uint32_t> ImageFile::Write(uint32_t position, std::span<const uint8_t> from) {
  return drive_.WriteData(*node_, position, from);
}
DosError ImageFile::SetLength(uint32_t length) { return drive_.SetFileLength(*node_, length); }
DosError ImageFile::Rewrite(std::span<const uint8_t> start, uint32_t length) {
  return drive_.RewriteFile(*node_, start, length);
}
DosError ImageFile::SetTime(uint16_t time, uint16_t date) {
  return drive_.SetFileTime(*node_, time, date);
}

class FileDisk final : public SectorDevice {
 public:
  FileDisk(int fd, uint64_t sectors, bool write_protected)
      : fd_(fd), sectors_(sectors), write_protected_(write_protected) {}
  ~FileDisk() override { close(fd_); }
  DosError Read(uint64_t first, uint32_t count, uint8_t* into) override {
    if (first + count > sectors_) return DosError::kSectorNotFound;
    size_t bytes = size_t{count} * kSectorSize;
    ssize_t n = pread(fd_, into, bytes, static_cast<off_t>(first * kSectorSize));
    return n == static_cast<ssize_t>(bytes) ? DosError::kNone : DosError::kReadFault;
  }
  DosError Write(uint64_t first, uint32_t count, const uint8_t* from) override {
    if (write_protected_) return DosError::kWriteProtected;
    if (first + count > sectors_) return DosError::kSectorNotFound;
    size_t bytes = size_t{count} * kSectorSize;
    ssize_t n = pwrite(fd_, from, bytes, static_cast<off_t>(first * kSectorSize));
    return n == static_cast<ssize_t>(bytes) ? DosError::kNone : DosError::kWriteFault;
  }
  uint64_t SectorCount() override { return sectors_; }
  bool WriteProtected() override { return write_protected_; }

 private:
  int fd_;
  uint64_t sectors_;
  bool write_protected_;
};

class MemoryDisk final : public SectorDevice {
 public:
  MemoryDisk(std::vector<uint8_t>& bytes, bool write_protected)
      : bytes_(bytes), write_protected_(write_protected) {}
  DosError Read(uint64_t first, uint32_t count, uint8_t* into) override {
    if (first + count > SectorCount()) return DosError::kSectorNotFound;
    std::memcpy(into, bytes_.data() + first * kSectorSize, size_t{count} * kSectorSize);
    return DosError::kNone;
  }
  DosError Write(uint64_t first, uint32_t count, const uint8_t* from) override {
    if (write_protected_) return DosError::kWriteProtected;
    if (first + count > SectorCount()) return DosError::kSectorNotFound;
    std::memcpy(bytes_.data() + first * kSectorSize, from, size_t{count} * kSectorSize);
    return DosError::kNone;
  }
  uint64_t SectorCount() override { return bytes_.size() / kSectorSize; }
  bool WriteProtected() override { return write_protected_; }

 private:
  std::vector<uint8_t>& bytes_;
  bool write_protected_;
};

// Each run keeps its own copy of the FAT, so two runs must never write one image at once: a
// run that may write holds an exclusive lock on the image file for the whole run, one that
// may not a shared one. Another run waits for it, with a line on standard error. An image
// this run has locked already (named for two drives) is not waited for.
void LockImage(int fd, const std::string& path, bool write_protected) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> locked;
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (!locked.insert({st.st_dev, st.st_ino}).second) return;
  }
  LockForTheRun(fd, path, write_protected);
}

bool IsFatPartition(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

}  // namespace

std::unique_ptr<SectorDevice> OpenImageFile(const std::string& path, bool write_protected) {
  int fd = write_protected ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    write_protected = true;
  }
  if (fd < 0) return nullptr;
  LockImage(fd, path, write_protected);
  return OpenImageDescriptor(fd, write_protected);
}

std::unique_ptr<SectorDevice> OpenImageDescriptor(int fd, bool write_protected) {
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<FileDisk>(fd, static_cast<uint64_t>(end) / SectorDevice::kSectorSize,
                                    write_protected);
}

std::unique_ptr<SectorDevice> MakeMemoryDisk(std::vector<uint8_t>& bytes, bool write_protected) {
  return std::make_unique<MemoryDisk>(bytes, write_protected);
}

std::unique_ptr<Drive> MountFatDrive(std::unique_ptr<SectorDevice> device) {
  if (!device || device->SectorCount() == 0) return MakeEmptyDrive();
  uint64_t sectors = device->SectorCount();
  std::array<uint8_t, SectorDevice::kSectorSize> sector0{};
  if (device->Read(0, 1, sector0.data()) != DosError::kNone) return MakeEmptyDrive();
  uint64_t offset = 0;
  auto g = ReadGeometry(sector0, sectors * SectorDevice::kSectorSize);
  if (!g && Le16(sector0, kBootSignature) == 0xAA55) {
    for (size_t i = 0; i < 4; ++i) {
      size_t at = kMbrPartitions + i * kMbrEntrySize;
      if (!IsFatPartition(sector0[at + kMbrType])) continue;
      uint64_t start = Le32(sector0, at + kMbrStart), length = Le32(sector0, at + kMbrLength);
      if (start == 0 || start >= sectors) break;
      std::array<uint8_t, SectorDevice::kSectorSize> boot{};
      if (device->Read(start, 1, boot.data()) != DosError::kNone) break;
      g = ReadGeometry(boot, std::min(length, sectors - start) * SectorDevice::kSectorSize);
      offset = start;
      break;
    }
  }
  if (!g) return MakeEmptyDrive();
  auto drive = std::make_unique<FatDrive>(std::move(device), offset, *g);
  if (!drive->LoadFat()) return MakeEmptyDrive();
  return drive;
}

std::unique_ptr<Drive> MakeImageDrive(const std::string& host_path, bool write_protected) {
  return MountFatDrive(OpenImageFile(host_path, write_protected));
}
