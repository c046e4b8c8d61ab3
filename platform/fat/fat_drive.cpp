// A FAT12/FAT16 volume as a DOS drive: the drive calls, composed of the volume, its FAT
// table, its directories, its health and its file data. The boot sector is checked once, at
// mount, into a FatGeometry record; every later step trusts only that record and checks each
// cluster number it meets against it. Damage found on the way (a looping or out-of-volume
// chain, a directory outside the volume) fails the service and stops all further writes.
#include <cstring>

#include "platform/bytes.h"
#include "platform/fat/dir_entry.h"
#include "platform/fat/directory_cache.h"
#include "platform/fat/fat_table.h"
#include "platform/fat/file_data.h"
#include "platform/fat/health.h"
#include "platform/fat/volume.h"
#include "platform/host_process.h"
#include "platform/image_drive.h"

namespace {

// Declared ahead because ImageFile keeps a reference to the drive, and its methods, defined after
// FatDrive, call back into it.
class FatDrive;

// An open file of the image. Its FatNode is shared through FatFileData::NodeAt, so handles opened
// on the same entry see one chain, size and entry. Each change is written at once, which is why
// Close has nothing to do.
class ImageFile final : public OpenFile {
 public:
  ImageFile(FatDrive& drive, std::shared_ptr<FatNode> node)
      : drive_(drive), node_(std::move(node)) {}
  DosResult<uint32_t> Read(uint32_t position, std::span<uint8_t> into) override;
  DosResult<uint32_t> Write(uint32_t position, std::span<const uint8_t> from) override;
  DosError SetLength(uint32_t length) override;
  DosError Rewrite(std::span<const uint8_t> start, uint32_t length) override;
  // The size comes from the node's copy of the entry, so it follows writes made through any handle
  // that shares the node.
  uint32_t Length() override { return Le32(node_->entry, kDirSize); }
  DosResult<DirEntry> Entry() override { return ToDirEntry(node_->entry); }
  DosError SetTime(uint16_t time, uint16_t date) override;
  DosError Close() override { return DosError::kNone; }

 private:
  // What a change to the file needs: a drive that may be written and a file not deleted.
  DosError CanChange();

  FatDrive& drive_;
  std::shared_ptr<FatNode> node_;
};

class FatDrive final : public Drive {
 public:
  // The members are built in their declaration order (volume, health, FAT, directories, files),
  // and each takes references to the ones before it, so that order must not change.
  FatDrive(std::unique_ptr<SectorDevice> device, const VolumePlace& place)
      : volume_(std::move(device), place),
        health_(volume_),
        fat_(volume_, health_),
        directories_(volume_, fat_, health_),
        files_(volume_, fat_, directories_, health_) {}

  // A FAT that can't be read makes MountFatDrive fall back to an empty drive.
  bool LoadFat() { return fat_.Load(); }

  DosError Ready() override { return DosError::kNone; }
  bool WriteProtected() override { return volume_.WriteProtected(); }
  std::string HostRefusal(const DosPath&, bool) override {
    int refused = volume_.HostRefusal();
    return refused != 0 ? ErrnoText(refused) + " (its image file)" : std::string();
  }

  // files_ok_ is false once an absolute write has left a boot sector that no longer describes a
  // volume.
  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(const DosPath& directory) override {
    if (!files_ok_) return DosFail(DosError::kDriveNotReady);
    auto cluster = DirectoryCluster(directory);
    if (!cluster) return DosFail(cluster.error());
    return directories_.List(*cluster);
  }

  DosResult<std::unique_ptr<OpenFile>> Open(const DosPath& path, bool for_writing) override {
    if (!files_ok_) return DosFail(DosError::kDriveNotReady);
    auto found = FindPath(path);
    if (!found) return DosFail(found.error());
    uint8_t attributes = found->raw[kDirAttributes];
    // Directories can't be opened as files, and read-only files can't be opened for writing.
    if (attributes & kAttrDirectory) return DosFail(DosError::kAccessDenied);
    if (for_writing && (attributes & kAttrReadOnly)) return DosFail(DosError::kAccessDenied);
    // NodeAt checks the chain against the size, so a damaged file fails to open.
    auto node = files_.NodeAt(found->at, found->raw);
    if (!node) return DosFail(node.error());
    return std::unique_ptr<OpenFile>(std::make_unique<ImageFile>(*this, *node));
  }

  DosResult<std::unique_ptr<OpenFile>> Create(const DosPath& path, uint8_t attributes) override {
    if (path.empty()) return DosFail(DosError::kAccessDenied);
    if (DosError e = CanWrite(); e != DosError::kNone) return DosFail(e);
    auto parent = DirectoryCluster(Parent(path));
    if (!parent) return DosFail(DosError::kPathNotFound);
    // Of the caller's bits, only read-only, hidden and system are kept, and archive is always set.
    uint8_t bits = static_cast<uint8_t>((attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem)) |
                                        kAttrArchive);
    uint16_t time_word, date_word;
    StampNow(time_word, date_word);
    auto found = FindIn(*parent, path.back());
    // An existing file is truncated in place. Its entry stays at the same position, so handles
    // already open on it share the node and see the new empty state.
    if (found) {
      if (found->raw[kDirAttributes] & (kAttrDirectory | kAttrReadOnly))
        return DosFail(DosError::kAccessDenied);
      auto node = files_.NodeAt(found->at, found->raw);
      if (!node) return DosFail(node.error());
      FatNode& n = **node;
      // Keeping 0 clusters frees the whole chain and clears the entry's start cluster.
      files_.FreeFrom(n, 0);
      n.entry[kDirAttributes] = bits;
      PutLe32(n.entry, kDirSize, 0);
      PutLe16(n.entry, kDirTime, time_word);
      PutLe16(n.entry, kDirDate, date_word);
      if (DosError e = files_.Commit(n); e != DosError::kNone) return DosFail(e);
      return std::unique_ptr<OpenFile>(std::make_unique<ImageFile>(*this, *node));
    }
    // Only a name that isn't there goes on to creation; damage and other failures stop it.
    if (found.error() != DosError::kFileNotFound) return DosFail(found.error());
    RawEntry raw{};
    PutName(raw, path.back());
    raw[kDirAttributes] = bits;
    StampEntry(raw, time_word, date_word);
    auto at = directories_.AddEntry(*parent, raw);
    if (!at) return DosFail(at.error());
    // The new entry has no start cluster, so the node starts with an empty chain.
    auto node = files_.NodeAt(*at, raw);
    if (!node) return DosFail(node.error());
    return std::unique_ptr<OpenFile>(std::make_unique<ImageFile>(*this, *node));
  }

  DosError Delete(const DosPath& path) override {
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(path);
    if (!found) return found.error();
    if (found->raw[kDirAttributes] & (kAttrDirectory | kAttrReadOnly))
      return DosError::kAccessDenied;
    auto node = files_.NodeAt(found->at, found->raw);
    if (!node) return node.error();
    // Marking the node deleted makes every handle still open on it refuse reads and changes.
    files_.FreeFrom(**node, 0);
    (*node)->deleted = true;
    if (DosError e = directories_.RemoveEntry(*found); e != DosError::kNone) return e;
    return fat_.Flush();
  }

  DosError MakeDirectory(const DosPath& path) override {
    if (path.empty()) return DosError::kAccessDenied;
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto parent = DirectoryCluster(Parent(path));
    if (!parent) return DosError::kPathNotFound;
    auto found = FindIn(*parent, path.back());
    if (found) return DosError::kAccessDenied;
    if (found.error() != DosError::kFileNotFound) return found.error();
    // The zeroed cluster begins with an end mark, so the new directory reads as empty after its
    // two entries.
    auto cluster = fat_.AllocateZeroed();
    if (!cluster) return DosError::kAccessDenied;
    directories_.Forget();  // the cluster may have held a directory removed since: none is kept
    uint16_t time_word, date_word;
    StampNow(time_word, date_word);
    // The name field is 11 space-padded bytes. "." holds the new cluster, and ".." is the same
    // entry with a second dot and the parent's cluster (0 for the root).
    RawEntry dot{};
    std::memset(dot.data(), ' ', 11);
    dot[0] = '.';
    dot[kDirAttributes] = kAttrDirectory;
    StampEntry(dot, time_word, date_word);
    PutLe16(dot, kDirCluster, *cluster);
    RawEntry dotdot = dot;
    dotdot[1] = '.';
    PutLe16(dotdot, kDirCluster, *parent);
    const FatGeometry& g = volume_.geometry();
    // Byte position of the new cluster's first slot. "." goes in slot 0 and ".." in slot 1,
    // written through the cache so what is kept follows.
    uint64_t first = uint64_t{g.ClusterSector(*cluster)} * g.bytes_per_sector;
    if (directories_.WriteEntry(first, dot) != DosError::kNone ||
        directories_.WriteEntry(first + kDirEntrySize, dotdot) != DosError::kNone)
      return DosError::kWriteFault;
    // The parent's entry reuses ".": directory bit, stamp and new cluster. Only the name is
    // replaced.
    RawEntry raw = dot;
    PutName(raw, path.back());
    auto at = directories_.AddEntry(*parent, raw);
    // With no slot in the parent, the cluster is freed again and flushed so it doesn't stay lost.
    if (!at) {
      fat_.Set(*cluster, 0);
      fat_.Flush();
      return DosError::kAccessDenied;
    }
    // The cluster's owner is recorded; DirectoryCluster only enters a directory through the entry
    // recorded as its owner.
    health_.SetOwner(*cluster, *at);
    return fat_.Flush();
  }

  DosError RemoveDirectory(const DosPath& path) override {
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(path);
    if (!found) return DosError::kPathNotFound;
    if (!(found->raw[kDirAttributes] & kAttrDirectory)) return DosError::kPathNotFound;
    uint16_t cluster = Le16(found->raw, kDirCluster);
    // A directory entry must name a data cluster; below 2 counts as damage.
    if (cluster < 2) return health_.Damaged();
    auto loaded = directories_.Load(cluster);
    if (!loaded) return loaded.error();
    std::shared_ptr<const FatDirectory> dir = *loaded;
    // The scan stops at the end mark. Any live entry other than "." and ".." means the directory
    // isn't empty.
    for (uint32_t i = 0; i < dir->entry_count(); ++i) {
      auto e = dir->entry(i);
      if (e[0] == 0) break;
      if (!IsLive(e)) continue;
      std::string name = EntryName(e);
      if (name != "." && name != "..") return DosError::kAccessDenied;
    }
    // The chain is checked before anything is freed, so a broken chain frees nothing.
    auto chain = fat_.Chain(cluster);
    if (!chain) return chain.error();
    fat_.Free(*chain);
    health_.SetOwner(cluster, 0);
    DosError removed = directories_.RemoveEntry(*found);
    // Its clusters are free now, so all that was read is dropped, even when removing the entry
    // failed. No kept sector or path still leads to it.
    directories_.Forget();
    if (removed != DosError::kNone) return removed;
    return fat_.Flush();
  }

  DosError Rename(const DosPath& from, const DosPath& to) override {
    if (to.empty()) return DosError::kAccessDenied;
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(from);
    if (!found) return found.error();
    auto target = DirectoryCluster(Parent(to));
    if (!target) return DosError::kPathNotFound;
    auto existing = FindIn(*target, to.back());
    // Any existing target refuses, including a rename to the very same name.
    if (existing) return DosError::kAccessDenied;
    if (existing.error() != DosError::kFileNotFound) return existing.error();
    RawEntry raw = found->raw;
    PutName(raw, to.back());
    uint64_t new_at;
    if (*target == found->directory) {
      // In place; the long name that went with the old name goes.
      if (DosError e = directories_.RemoveLongName(*found); e != DosError::kNone) return e;
      if (DosError e = directories_.WriteEntry(found->at, raw); e != DosError::kNone) return e;
      new_at = found->at;
    } else {
      // A directory keeps its parent: its ".." would have to follow it.
      if (raw[kDirAttributes] & kAttrDirectory) return DosError::kAccessDenied;
      // The new entry is added before the old one goes, so a full target directory leaves the
      // source as it was.
      auto at = directories_.AddEntry(*target, raw);
      if (!at) return at.error();
      if (DosError e = directories_.RemoveEntry(*found); e != DosError::kNone) return e;
      new_at = *at;
    }
    // An open node is moved to the new slot, so its later writes of the entry land there.
    files_.Moved(found->at, new_at, raw);
    return fat_.Flush();
  }

  DosError SetAttributes(const DosPath& path, uint8_t attributes) override {
    if (DosError e = CanWrite(); e != DosError::kNone) return e;
    auto found = FindPath(path);
    if (!found) return found.error();
    RawEntry raw = found->raw;
    // The directory and volume bits stay as on disk; only the four settable bits come from the
    // caller.
    raw[kDirAttributes] = static_cast<uint8_t>(
        (raw[kDirAttributes] & (kAttrDirectory | kAttrVolume)) |
        (attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)));
    // An open node takes the new attributes too, so its next write of the entry doesn't restore
    // the old ones.
    if (auto live = files_.Live(found->at)) live->entry[kDirAttributes] = raw[kDirAttributes];
    return directories_.WriteEntry(found->at, raw);
  }

  // Absolute reads don't depend on files_ok_, so they still work after a remount fails.
  DosError ReadSectors(uint32_t first, uint32_t count, std::span<uint8_t> into) override {
    return volume_.ReadAbsolute(first, count, into);
  }

  DosError WriteSectors(uint32_t first, uint32_t count, std::span<const uint8_t> from) override {
    if (volume_.WriteProtected()) return DosError::kWriteProtected;
    if (DosError e = volume_.AbsoluteRange(first, count, from.size()); e != DosError::kNone)
      return e;
    DosError e = volume_.WriteAbsolute(first, count, from);
    // The remount runs even on failure, since part of the write may have landed.
    Remount();  // whatever reached the disk
    return e;
  }

  DosResult<DriveParameterBlock> ParameterBlock() override {
    if (!files_ok_) return DosFail(DosError::kDriveNotReady);
    const FatGeometry& g = volume_.geometry();
    DriveParameterBlock b;
    b.bytes_per_sector = static_cast<uint16_t>(g.bytes_per_sector);
    // The highest sector in a cluster is one less than its count: 4 sectors per cluster gives 3.
    b.highest_sector_in_cluster = static_cast<uint8_t>(g.sectors_per_cluster - 1);
    b.cluster_shift = g.cluster_shift;
    b.reserved_sectors = static_cast<uint16_t>(g.reserved_sectors);
    b.fat_count = static_cast<uint8_t>(g.fat_count);
    b.root_entries = static_cast<uint16_t>(g.root_entries);
    b.first_data_sector = static_cast<uint16_t>(g.first_data_sector);
    b.highest_cluster = static_cast<uint16_t>(g.highest_cluster());
    b.sectors_per_fat = static_cast<uint16_t>(g.sectors_per_fat);
    b.first_directory_sector = static_cast<uint16_t>(g.root_sector);
    b.media = g.media;
    return b;
  }

  // For ImageFile.
  bool files_ok() const { return files_ok_; }
  // Every change passes here. Damage found by the survey refuses all writes from then on.
  DosError CanWrite() {
    if (!files_ok_) return DosError::kDriveNotReady;
    if (volume_.WriteProtected()) return DosError::kWriteProtected;
    health_.Survey(directories_, fat_);
    if (health_.damaged()) return DosError::kWriteFault;
    return DosError::kNone;
  }
  FatFileData& files() { return files_; }
  FatDirectoryCache& directories() { return directories_; }

 private:
  static DosPath Parent(const DosPath& path) {
    // Drops the last component; the root (empty) stays the root.
    return path.empty() ? path : DosPath(path.begin(), path.end() - 1);
  }

  // After absolute writes the boot sector and FAT are read again; a boot sector that no
  // longer describes a volume leaves only the absolute sector services working.
  void Remount() {
    directories_.Forget();
    health_.Resurvey();
    // && skips loading the FAT when the boot sector no longer reads as a volume.
    files_ok_ = volume_.Reread() && fat_.Load();
  }

  // The live entry of a name in a directory (never the volume label); an open file's entry
  // as the file holds it.
  DosResult<FoundEntry> FindIn(uint16_t cluster, const std::string& name) {
    auto found = directories_.Find(cluster, name);
    if (found)
      if (auto live = files_.Live(found->at)) found->raw = live->entry;
    return found;
  }

  DosResult<FoundEntry> FindPath(const DosPath& path) {
    // The root has no entry of its own, so an empty path names nothing.
    if (path.empty()) return DosFail(DosError::kFileNotFound);
    auto parent = DirectoryCluster(Parent(path));
    if (!parent) return DosFail(DosError::kPathNotFound);
    return FindIn(*parent, path.back());
  }

  // A directory's first cluster, entered only through the entry that owns it.
  DosResult<uint16_t> DirectoryCluster(const DosPath& directory) {
    if (directory.empty()) return uint16_t{0};
    // Paths already walked skip the walk; a path is only remembered after every step of it passed
    // the checks below.
    if (auto known = directories_.KnownPath(directory)) return *known;
    uint16_t cluster = 0;
    for (const auto& part : directory) {
      auto found = FindIn(cluster, part);
      if (!found) {
        // A missing component means the path is missing, not the file.
        return DosFail(found.error() == DosError::kFileNotFound ? DosError::kPathNotFound
                                                                : found.error());
      }
      if (!(found->raw[kDirAttributes] & kAttrDirectory)) return DosFail(DosError::kPathNotFound);
      uint32_t next = Le16(found->raw, kDirCluster);
      if (next < 2 || next > volume_.geometry().highest_cluster())
        return DosFail(health_.Damaged());
      health_.Survey(directories_, fat_);
      // A directory cluster reached through an entry other than its recorded owner counts as
      // damage. This stops walks into clusters that two entries both name.
      if (health_.Owner(next) != found->at) return DosFail(health_.Damaged());
      cluster = static_cast<uint16_t>(next);
    }
    directories_.RememberPath(directory, cluster);
    return cluster;
  }

  FatVolume volume_;
  VolumeHealth health_;
  FatTable fat_;
  FatDirectoryCache directories_;
  FatFileData files_;
  // It becomes false only in Remount, and true again after a later remount that succeeds.
  bool files_ok_ = true;
};

DosError ImageFile::CanChange() {
  if (DosError e = drive_.CanWrite(); e != DosError::kNone) return e;
  if (node_->deleted) return DosError::kAccessDenied;
  return DosError::kNone;
}

// Reading needs neither a writable drive nor a health check, only a file that still exists.
DosResult<uint32_t> ImageFile::Read(uint32_t position, std::span<uint8_t> into) {
  if (!drive_.files_ok()) return DosFail(DosError::kDriveNotReady);
  if (node_->deleted) return DosFail(DosError::kAccessDenied);
  return drive_.files().Read(*node_, position, into);
}
DosResult<uint32_t> ImageFile::Write(uint32_t position, std::span<const uint8_t> from) {
  if (DosError e = CanChange(); e != DosError::kNone) return DosFail(e);
  return drive_.files().Write(*node_, position, from);
}
DosError ImageFile::SetLength(uint32_t length) {
  if (DosError e = CanChange(); e != DosError::kNone) return e;
  return drive_.files().SetLength(*node_, length);
}
DosError ImageFile::Rewrite(std::span<const uint8_t> start, uint32_t length) {
  if (DosError e = CanChange(); e != DosError::kNone) return e;
  return drive_.files().Rewrite(*node_, start, length);
}
DosError ImageFile::SetTime(uint16_t time, uint16_t date) {
  if (DosError e = CanChange(); e != DosError::kNone) return e;
  PutLe16(node_->entry, kDirTime, time);
  PutLe16(node_->entry, kDirDate, date);
  // The entry is written directly, not through Commit, so the archive bit and the FAT stay
  // untouched and the caller's stamp is kept.
  return drive_.directories().WriteEntry(node_->entry_at, node_->entry);
}

}  // namespace

// Every failure gives an empty drive rather than null: no device, no volume found, or a FAT that
// can't be read.
std::unique_ptr<Drive> MountFatDrive(std::unique_ptr<SectorDevice> device) {
  if (!device) return MakeEmptyDrive();
  auto place = FindVolume(*device);
  if (!place) return MakeEmptyDrive();
  auto drive = std::make_unique<FatDrive>(std::move(device), *place);
  if (!drive->LoadFat()) return MakeEmptyDrive();
  return drive;
}

std::unique_ptr<Drive> MakeImageDrive(const std::string& host_path, bool write_protected) {
  // A host file that doesn't open gives a null device, and so an empty drive.
  return MountFatDrive(OpenImageFile(host_path, write_protected));
}
