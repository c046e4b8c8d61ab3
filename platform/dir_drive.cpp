// A host folder as a DOS drive. Every host access goes through openat2 with RESOLVE_BENEATH
// from the folder's own descriptor, so no DOS path or host link leads out of it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/bytes.h"
#include "platform/dos_names.h"
#include "platform/dos_stamp.h"
#include "platform/drive.h"
#include "platform/folder/attributes.h"
#include "platform/folder/host_root.h"
#include "platform/folder/short_names.h"
#include "platform/host_process.h"

namespace {

using namespace folder;

constexpr uint8_t kXattrBits = kAttrHidden | kAttrSystem | kAttrArchive;
constexpr uint8_t kSettableBits = kAttrReadOnly | kXattrBits;

class DirectoryDrive;

// The cores this process may run on (a container or a pinned run may have fewer than the
// machine).
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Folder listings kept at once, and folders queued for reading ahead.
constexpr size_t kCachedFolders = 16384, kReadAheadFolders = 16384;
// Entries of the listings read ahead and not yet used by the walk, and of those it has used
// and no search holds any more (about 2 and 5 MB): memory stays the same however large the
// tree, and a tree of 20,000 files is walked twice from one reading.
constexpr size_t kAheadEntries = 8192, kUsedEntries = 24576;

// A new file beside `from` (named `name` in the folder `dir`) holding its first `length` bytes
// with `start` written over the first ones, carrying its mode, owner and DOS attributes, put
// in place of it by one rename: its descriptor, or -1 with the old file untouched. A crash
// at any point leaves the old file, or the new one, under the name.
int WriteReplacement(int dir, int from, const std::string& name, std::span<const uint8_t> start,
                     uint32_t length) {
  struct stat st {
  }, named{};
  if (fstat(from, &st) != 0 || fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != st.st_ino || named.st_dev != st.st_dev || start.size() > length) {
    errno = ESTALE;  // the name no longer holds this file
    return -1;
  }
  // Unnamed until it is complete where the file system allows; else under a hidden name.
  std::string temporary = "." + name + ".~new";
  unlinkat(dir, temporary.c_str(), 0);  // a leftover of a run that was killed
  bool unnamed = true;
  int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    unnamed = false;
    fd = openat(dir, temporary.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
  }
  auto fail = [&] {
    int e = errno;
    close(fd);
    unlinkat(dir, temporary.c_str(), 0);
    errno = e;
    return -1;
  };
  std::vector<uint8_t> buffer(std::min<uint32_t>(length, 1 << 16));
  for (uint32_t done = 0; done < length;) {
    ssize_t n = pread(from, buffer.data(), std::min<size_t>(buffer.size(), length - done), done);
    if (n <= 0) return fail();
    if (pwrite(fd, buffer.data(), n, done) != n) return fail();
    done += static_cast<uint32_t>(n);
  }
  if (!start.empty() && pwrite(fd, start.data(), start.size(), 0) != ssize_t(start.size()))
    return fail();
  char value[256];
  ssize_t attribute = fgetxattr(from, kDosAttribName, value, sizeof value);
  if (attribute > 0) fsetxattr(fd, kDosAttribName, value, attribute, 0);
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Not ours to give away: the new file stays the user's, as a copy would.
  }
  if (fchmod(fd, st.st_mode & 07777) != 0 || fdatasync(fd) != 0) return fail();
  if (unnamed && linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), dir,
                        temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return fail();
  if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return fail();
  return fd;
}

using FileKey = std::pair<dev_t, ino_t>;

class HostFile final : public OpenFile {
 public:
  HostFile(DirectoryDrive* drive, int fd, bool write_protected, std::string name,
           std::string parent, std::string host_name, uint32_t length)
      : drive_(drive),
        fd_(fd),
        write_protected_(write_protected),
        name_(std::move(name)),
        parent_(std::move(parent)),
        host_name_(std::move(host_name)),
        length_(length) {}
  ~HostFile() override { Close(); }
  DosResult<uint32_t> Read(uint32_t position, std::span<uint8_t> into) override {
    ssize_t n = pread(fd_, into.data(), into.size(), position);
    if (n < 0) return DosFail(DosError::kReadFault);
    return static_cast<uint32_t>(n);
  }
  DosResult<uint32_t> Write(uint32_t position, std::span<const uint8_t> from) override;
  DosError SetLength(uint32_t length) override;
  DosError Rewrite(std::span<const uint8_t> start, uint32_t length) override;
  uint32_t Length() override;
  DosResult<DirEntry> Entry() override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return DosFail(DosError::kGeneralFailure);
    DirEntry e;
    e.name = name_;
    e.size = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
    ToDosStamp(st.st_mtime, e.time, e.date);
    e.attributes = kAttrArchive;
    return e;
  }
  DosError SetTime(uint16_t time, uint16_t date) override;
  void KnowLength(uint32_t length, uint64_t generation) {
    length_ = length;
    length_generation_ = generation;
  }
  DosError Close() override;
  // The file's lock, taken when it was opened for writing (see DirectoryDrive::LockForWriting).
  void HoldLock(FileKey key) { lock_ = key; }

 private:
  DirectoryDrive* drive_;
  int fd_;
  bool write_protected_;
  std::string name_;
  // Puts a replacement in place of the file and takes it on (see WriteReplacement).
  DosError Replace(std::span<const uint8_t> start, uint32_t length);
  // Before the first change: a file with other names (hard links) is first replaced by a copy
  // of its own, so that no change reaches those other names.
  DosError OwnInode();

  std::string parent_;     // host folder of the file, whose listing a write makes stale
  std::string host_name_;  // its name there; empty when it was reached through a link
  uint32_t length_;        // as listed; good while nothing on the drive was written since
  uint64_t length_generation_ = 0;
  bool own_inode_ = false;  // known to have no other names
  std::optional<FileKey> lock_;
};

class DirectoryDrive final : public Drive {
 public:
  DirectoryDrive(int root_fd, bool write_protected)
      : root_(root_fd), write_protected_(write_protected) {}
  ~DirectoryDrive() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    want_prefetch_.notify_all();
    for (auto& t : prefetchers_)
      if (t.joinable()) t.join();
    attributes_.Flush();
    Invalidate();
  }

  DosError Ready() override { return DosError::kNone; }
  bool WriteProtected() override { return write_protected_; }

  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(const DosPath& directory) override {
    auto rel = HostDirectory(directory);
    if (!rel) return DosFail(rel.error());
    auto listing = Listing(*rel);
    if (!listing) return DosFail(listing.error());
    return std::shared_ptr<const std::vector<DirEntry>>((*listing), &(*listing)->dos);
  }

  DosResult<std::unique_ptr<OpenFile>> Open(const DosPath& path, bool for_writing) override {
    auto found = Find(path);
    if (!found) return DosFail(found.error());
    if (found->dos.attributes & kAttrDirectory) return DosFail(DosError::kAccessDenied);
    if (for_writing && (found->dos.attributes & kAttrReadOnly))
      return DosFail(DosError::kAccessDenied);
    bool locking = for_writing && !write_protected_;
    // With no file of this run locked, the lock cannot meet one of our own: it is taken
    // first, and one stat after it tells the file's kind and that it still has its name.
    bool lock_first = locking && locks_.empty();
    struct stat seen {};
    int fd = lock_first ? OpenEntryAsListed(*found, O_RDWR | O_NONBLOCK)
                        : OpenEntry(*found, locking ? O_RDWR : O_RDONLY, &seen);
    if (fd < 0) return DosFail(FromErrno(errno));
    FileKey key{};
    bool waited = false;
    if (locking && (fd = LockForWriting(fd, *found, key, waited, lock_first ? nullptr : &seen)) < 0)
      return DosFail(errno == ENOENT ? DosError::kFileNotFound : DosError::kAccessDenied);
    auto file = std::make_unique<HostFile>(
        this, fd, write_protected_, found->dos.name, ParentOf(found->rel),
        found->link ? std::string() : BaseOf(found->rel), found->dos.size);
    if (!waited) file->KnowLength(found->dos.size, generation_);  // else as it is now
    if (locking) file->HoldLock(key);
    return std::unique_ptr<OpenFile>(std::move(file));
  }

  DosResult<std::unique_ptr<OpenFile>> Create(const DosPath& path, uint8_t attributes) override {
    if (write_protected_) return DosFail(DosError::kWriteProtected);
    FlushAttributes();
    auto parent = HostDirectory(DosPath(path.begin(), path.end() - 1));
    if (!parent) return DosFail(DosError::kPathNotFound);
    auto found = Find(path);
    std::string rel;
    int fd;
    if (found) {
      if (found->dos.attributes & (kAttrDirectory | kAttrReadOnly))
        return DosFail(DosError::kAccessDenied);
      rel = found->rel;
      fd = OnlyRegular(root_.Open(rel, O_RDWR | O_NONBLOCK));
      struct stat st {};
      if (fd >= 0 && !found->link && fstat(fd, &st) == 0 && st.st_nlink > 1) {
        // Other names keep their file: the new one is a file of its own.
        int dir = OpenFolder(ParentOf(rel));
        int fresh = dir < 0 ? -1 : WriteReplacement(dir, fd, BaseOf(rel), {}, 0);
        if (dir >= 0) close(dir);
        close(fd);
        fd = fresh;
      } else if (fd >= 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        fd = -1;
      }
    } else {
      rel = Child(*parent, path.back());
      fd = root_.Open(rel, O_RDWR | O_CREAT | O_EXCL, 0666);
    }
    if (fd < 0) return DosFail(FromErrno(errno, DosError::kPathNotFound));
    Invalidate(ParentOf(rel));
    uint8_t bits = (attributes & kXattrBits) | kAttrArchive;
    if (bits != kAttrArchive || (found && found->dos.attributes != kAttrArchive))
      attributes_.Write(rel, bits, false, -1, fd);
    if (attributes & kAttrReadOnly) fchmod(fd, 0444 & ~CurrentUmask());
    auto file = std::make_unique<HostFile>(this, fd, false, path.back(), ParentOf(rel),
                                           found && found->link ? std::string() : BaseOf(rel), 0);
    file->KnowLength(0, generation_);
    return std::unique_ptr<OpenFile>(std::move(file));
  }

  DosError Delete(const DosPath& path) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto found = Find(path);
    if (!found) return found.error();
    if (found->dos.attributes & (kAttrDirectory | kAttrReadOnly)) return DosError::kAccessDenied;
    return Unlink(found->rel, 0);
  }

  DosError MakeDirectory(const DosPath& path) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto parent = HostDirectory(DosPath(path.begin(), path.end() - 1));
    if (!parent) return DosError::kPathNotFound;
    if (Find(path)) return DosError::kAccessDenied;
    int dirfd = root_.Open(*parent, O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return FromErrno(errno, DosError::kPathNotFound);
    int r = mkdirat(dirfd, path.back().c_str(), 0777);
    int e = errno;
    close(dirfd);
    Invalidate(*parent);
    return r == 0 ? DosError::kNone : FromErrno(e, DosError::kPathNotFound);
  }

  DosError RemoveDirectory(const DosPath& path) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto found = Find(path);
    if (!found) return DosError::kPathNotFound;
    if (!(found->dos.attributes & kAttrDirectory)) return DosError::kPathNotFound;
    return Unlink(found->rel, AT_REMOVEDIR);
  }

  DosError Rename(const DosPath& from, const DosPath& to) override {
    if (write_protected_) return DosError::kWriteProtected;
    FlushAttributes();
    auto found = Find(from);
    if (!found) return found.error();
    if (Find(to)) return DosError::kAccessDenied;
    auto parent = HostDirectory(DosPath(to.begin(), to.end() - 1));
    if (!parent) return DosError::kPathNotFound;
    int a = root_.Open(ParentOf(found->rel), O_RDONLY | O_DIRECTORY);
    int b = root_.Open(*parent, O_RDONLY | O_DIRECTORY);
    int r = -1, e = EBADF;
    if (a >= 0 && b >= 0) {
      r = renameat(a, BaseOf(found->rel).c_str(), b, to.back().c_str());
      e = errno;
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (r == 0) attributes_.Renamed(found->rel, Child(*parent, to.back()));
    Invalidate();
    return r == 0 ? DosError::kNone : FromErrno(e);
  }

  DosError SetAttributes(const DosPath& path, uint8_t attributes) override {
    if (write_protected_) return DosError::kWriteProtected;
    auto found = Find(path);
    if (!found) return found.error();
    bool directory = found->dos.attributes & kAttrDirectory;
    // Attributes set to what they are change nothing on the host (a walk that sets each
    // file's attributes and puts them back writes nothing).
    if (found->dos.attributes == ((attributes & kSettableBits) | (directory ? kAttrDirectory : 0)))
      return DosError::kNone;
    // The extended attribute needs write permission on the host: it is written while the
    // file is still writable (before read-only is set, after it is cleared).
    bool read_only = !directory && (attributes & kAttrReadOnly);
    uint8_t listed = attributes & kXattrBits;
    if (directory) listed |= kAttrDirectory;
    if (read_only) listed |= kAttrReadOnly;
    if (BaseOf(found->rel)[0] == '.') listed |= kAttrHidden;
    // Attributes that DOS already sees need nothing written (a program that sets a file's
    // attributes for its work and back again leaves the host alone).
    if (listed == found->dos.attributes) return DosError::kNone;
    if (attributes_.HoldsOtherThan(found->rel)) attributes_.Flush();
    // From the folder's descriptor there is one name to look up instead of the whole path;
    // a link is reached through a descriptor of its own, opened beneath the drive. Either
    // fails when the folder or link now leads outside: nothing there is read or changed.
    int dir_fd = -1, entry_fd = -1;
    if (found->link)
      entry_fd = root_.Open(found->rel, O_PATH);
    else
      dir_fd = root_.FolderFd(ParentOf(found->rel));
    if (dir_fd < 0 && entry_fd < 0) return FromErrno(errno);
    bool was_read_only = found->dos.attributes & kAttrReadOnly;
    if (!directory && !found->link && !read_only && !was_read_only &&
        attributes_.Defer(found->rel, dir_fd, found->dos.attributes & kXattrBits,
                          attributes & kXattrBits)) {
      UpdateListedAttributes(found->rel, listed);
      return DosError::kNone;
    }
    attributes_.DropHeldBack();  // of this file, if any: written now with the rest
    if (read_only)
      attributes_.Write(found->rel, attributes & kXattrBits, directory, dir_fd, entry_fd);
    // A file that is writable and stays so keeps its host permissions as they are.
    if (!directory && (read_only || was_read_only)) {
      // A descriptor opened beneath the drive: the change never follows a swapped folder.
      int fd = root_.Open(found->rel, O_PATH);
      if (fd < 0) {
        int e = errno;
        if (entry_fd >= 0) close(entry_fd);
        return FromErrno(e);
      }
      struct stat st {};
      fstat(fd, &st);
      mode_t mode = st.st_mode & 07777;
      if (read_only)
        mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
      else if (!(mode & S_IWUSR))
        mode |= S_IWUSR | ((S_IWGRP | S_IWOTH) & ~CurrentUmask());
      int changed = chmod(ProcPath(fd).c_str(), mode);
      int e = errno;
      close(fd);
      if (changed != 0) {
        if (entry_fd >= 0) close(entry_fd);
        Invalidate(ParentOf(found->rel));
        return FromErrno(e);
      }
    }
    if (!read_only)
      attributes_.Write(found->rel, attributes & kXattrBits, directory, dir_fd, entry_fd);
    if (entry_fd >= 0) close(entry_fd);
    UpdateListedAttributes(found->rel, listed);
    return DosError::kNone;
  }

  std::string HostRefusal(const DosPath& path, bool with_folder) override {
    if (write_protected_) return {};
    auto found = Find(path);
    // A directory is never opened or written as a file: DOS refuses that itself.
    if (!found || (found->dos.attributes & kAttrDirectory)) return {};
    int fd = root_.Open(found->rel, O_PATH);
    if (fd < 0) return {};
    struct stat st {};
    fstat(fd, &st);
    int refused = WriteRefusal(fd);
    close(fd);
    // The owner's write permission of a file is its DOS read-only attribute: DOS's own rule.
    bool dos_read_only = st.st_uid == geteuid() && !(st.st_mode & S_IWUSR);
    if (refused != 0 && !(refused == EACCES && dos_read_only)) return ErrnoText(refused);
    if (!with_folder) return {};
    int dir = root_.Open(ParentOf(found->rel), O_PATH | O_DIRECTORY);
    if (dir < 0) return {};
    refused = WriteRefusal(dir);
    close(dir);
    return refused != 0 ? ErrnoText(refused) + " (its folder)" : std::string();
  }

  // Writes a held-back attribute change to the host.
  void FlushAttributes() { attributes_.Flush(); }

  // An attribute change alters one entry of its folder: the cached listing gets the new
  // attributes instead of being read again from the host (which costs two system calls an
  // entry, for every file of a folder whose files all have their attributes changed). A
  // search under way in the folder sees the change, as it would on a disk.
  void UpdateListedAttributes(const std::string& rel, uint8_t attributes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string folder = ParentOf(rel), base = BaseOf(rel);
    Changed(folder);
    auto cached = cache_.find(folder);
    if (cached == cache_.end()) {
      if (last_listed_rel_ == folder) last_listed_.reset();
      return;
    }
    Listed& listed = *cached->second;
    size_t dots = listed.dos.size() - listed.entries.size();
    for (size_t i = 0; i < listed.entries.size(); ++i) {
      if (listed.entries[i].host != base) continue;
      listed.entries[i].dos.attributes = attributes;
      listed.dos[dots + i].attributes = attributes;
    }
    if (last_listed_rel_ == folder && last_listed_ != cached->second) last_listed_.reset();
  }

  // A write changes one file's size and time stamp: its entry in the cached listing is
  // brought up to date from the open file, instead of the whole folder being read again.
  void UpdateListedFile(const std::string& folder, const std::string& dos_name, int fd) {
    struct stat st {};
    bool known = fstat(fd, &st) == 0;
    std::lock_guard<std::mutex> lock(mutex_);
    Changed(folder);
    auto cached = cache_.find(folder);
    bool updated = false;
    if (known && cached != cache_.end()) {
      Listed& listed = *cached->second;
      size_t dots = listed.dos.size() - listed.entries.size();
      for (size_t i = 0; i < listed.entries.size(); ++i) {
        DirEntry& e = listed.entries[i].dos;
        if (e.name != dos_name || (e.attributes & kAttrDirectory)) continue;
        e.size = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
        ToDosStamp(st.st_mtime, e.time, e.date);
        listed.dos[dots + i] = e;
        updated = true;
      }
    }
    if (!updated && cached != cache_.end()) Unkeep(cached);
    if (last_listed_rel_ == folder && (!updated || last_listed_ != cached->second))
      last_listed_.reset();
  }

  // Listings that a change may have made stale: one folder's, or (for folders that move or go)
  // all of them. Every change also moves the write generation on.
  void Invalidate(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto kept = cache_.find(folder); kept != cache_.end()) Unkeep(kept);
    if (last_listed_rel_ == folder) last_listed_.reset();
    Changed(folder);
  }
  void Invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_listed_.reset();
    last_directory_.clear();
    cache_.clear();
    cache_order_.clear();
    ahead_order_.clear();
    cached_entries_ = ahead_entries_ = 0;
    folders_.clear();
    prefetch_.clear();
    queued_.clear();
    walk_position_.clear();
    root_.ForgetFolders();
    ++generation_;
    everything_changed_at_ = generation_;
    changed_at_.clear();
  }
  // Called with the mutex held: a folder's listing changed (the write generation moves on).
  void Changed(const std::string& folder) { changed_at_[folder] = ++generation_; }
  // Called with the mutex held: has the folder changed since the generation `since`?
  bool ChangedSince(const std::string& folder, uint64_t since) const {
    auto at = changed_at_.find(folder);
    return everything_changed_at_ > since || (at != changed_at_.end() && at->second > since);
  }
  uint64_t generation() const { return generation_; }
  // The locks this run holds (see LockForWriting), as handles take them on and let them go.
  void Relocked(const FileKey& old_key, const FileKey& new_key) {
    Unlocked(old_key);
    ++locks_[new_key];
  }
  void Unlocked(const FileKey& key) {
    if (auto held = locks_.find(key); held != locks_.end() && --held->second == 0)
      locks_.erase(held);
  }
  int OpenFolder(const std::string& rel) { return root_.OpenFolder(rel); }

 private:
  struct HostEntry {
    std::string host;  // name on the host
    DirEntry dos;
    bool link = false;  // a host link that stays inside the drive
  };
  struct Listed {
    std::vector<HostEntry> entries;  // sorted by DOS name, without "." and ".."
    std::vector<DirEntry> dos;       // what a find lists
    bool used = false;               // listed by the walk (not only read ahead)
  };
  struct Found {
    std::string rel;
    DirEntry dos;
    bool link = false;
  };

  DosError Unlink(const std::string& rel, int flags) {
    int dirfd = root_.Open(ParentOf(rel), O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return FromErrno(errno);
    int r = unlinkat(dirfd, BaseOf(rel).c_str(), flags);
    int e = errno;
    close(dirfd);
    if (flags & AT_REMOVEDIR)
      Invalidate();
    else
      Invalidate(ParentOf(rel));
    if (r == 0) attributes_.Removed(rel);
    return r == 0 ? DosError::kNone : FromErrno(e);
  }

  DosResult<std::shared_ptr<Listed>> Listing(const std::string& rel) {
    // A walk asks for the same folder again and again: the last one is at hand.
    if (last_listed_ && last_listed_rel_ == rel) return last_listed_;
    std::shared_ptr<Listed> listed;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A folder being read ahead is waited for, never read twice.
      prefetched_.wait(lock, [&] { return !in_flight_.count(rel); });
      if (auto cached = cache_.find(rel); cached != cache_.end()) listed = cached->second;
    }
    if (!listed) {
      auto read = ReadListing(rel);
      if (!read) return read;
      listed = *read;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!cache_.count(rel)) Keep(rel, listed);
      listed = cache_.at(rel);  // (a reader may have kept its own read meanwhile)
      Use(rel, *listed);
    }
    last_listed_rel_ = rel;
    last_listed_ = listed;
    Prefetch(rel, *listed);
    return listed;
  }

  // The whole tree below a folder the walk lists is read ahead, on a few threads, in the
  // order a walk needs it: each folder read puts its subfolders at the front of the queue
  // (depth first, in name order), so the readers stay ahead of the walk however deep it goes;
  // for a walk that goes level by level, at the back.
  // Every folder is read once: one in flight is waited for, one listed is not queued again.
  void Prefetch(const std::string& rel, const Listed& listed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A program that lists a subfolder walks the tree: from then on the readers go deep,
    // below what they have read already too. One that lists only its root gets the root's
    // subfolders read ahead, no more.
    size_t queued = 0;
    if (!rel.empty() && !walking_) {
      walking_ = true;
      for (const auto& [kept, kept_listing] : cache_)
        queued += QueueSubfolders(kept, *kept_listing);
    }
    // A folder above where the walk is, listed again on the way to a path, is no step of it:
    // what lies below it was queued when the walk listed it.
    if (Encloses(rel, walk_position_) && rel != walk_position_) return;
    // A walk that lists a folder with subfolders and next goes anywhere but into one of them
    // takes the tree level by level: the readers do too, from then on.
    if (!breadth_first_ && last_had_subfolders_ && rel != last_rel_ && ParentOf(rel) != last_rel_) {
      breadth_first_ = true;
      std::set<std::string, WalkOrder> level_by_level(WalkOrder{.breadth_first = true});
      level_by_level.insert(prefetch_.begin(), prefetch_.end());
      prefetch_.swap(level_by_level);
    }
    last_rel_ = rel;
    last_had_subfolders_ =
        std::any_of(listed.entries.begin(), listed.entries.end(),
                    [](const auto& e) { return (e.dos.attributes & kAttrDirectory) && !e.link; });
    // Where the walk is: the furthest folder it has listed. Going back to one it had passed
    // starts another walk: what has gone since is read ahead again, from there on.
    const WalkOrder& order = prefetch_.key_comp();
    if (order(rel, walk_position_)) {
      queued_.clear();
      walk_position_ = rel;
      for (std::string above = rel; !above.empty();) {
        above = ParentOf(above);
        if (auto kept = cache_.find(above); kept != cache_.end())
          queued += QueueSubfolders(above, *kept->second);
      }
    } else if (order(walk_position_, rel)) {
      walk_position_ = rel;
    }
    queued += QueueSubfolders(rel, listed);
    // What the walk has gone past is not read ahead any more, and what was read ahead of it
    // there (folders it did not enter) goes.
    prefetch_.erase(prefetch_.begin(), prefetch_.lower_bound(walk_position_));
    while (!ahead_order_.empty()) {
      auto oldest = cache_.find(ahead_order_.front());
      if (oldest != cache_.end() && !oldest->second->used) {
        if (!order(oldest->first, walk_position_) || Encloses(oldest->first, walk_position_)) break;
        Unkeep(oldest);
      }
      ahead_order_.pop_front();
    }
    if (prefetch_.empty()) return;
    if (prefetchers_.empty()) {
      unsigned cores = UsableCores();
      unsigned readers = cores >= 4 ? 3 : cores >= 2 ? 2 : 1;
      // Signals are the walk's thread's: a handler there finds the drive standing still.
      sigset_t all, before;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &before);
      for (unsigned i = 0; i < readers; ++i) prefetchers_.emplace_back([this] { ServePrefetch(); });
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    if (queued > 0) want_prefetch_.notify_all();
  }

  // Called with the mutex held: keeps a listing, read ahead or used.
  void Keep(const std::string& rel, const std::shared_ptr<Listed>& listed) {
    auto [at, added] = cache_.emplace(rel, listed);
    if (!added) return;
    cached_entries_ += listed->entries.size();
    if (listed->used) {
      cache_order_.push_back(rel);
      DropLeftBehind(rel);
    } else {
      ahead_entries_ += listed->entries.size();
      ahead_order_.push_back(rel);
    }
  }

  // Called with the mutex held: the walk lists a folder. One read ahead now counts among the
  // used ones, and the readers may go on.
  void Use(const std::string& rel, Listed& listed) {
    if (listed.used) return;
    listed.used = true;
    bool readers_full = ahead_entries_ >= kAheadEntries;
    if (cache_.count(rel)) {
      ahead_entries_ -= std::min(ahead_entries_, listed.entries.size());
      cache_order_.push_back(rel);
      DropLeftBehind(rel);
    }
    while (!ahead_order_.empty()) {
      auto front = cache_.find(ahead_order_.front());
      if (front != cache_.end() && !front->second->used) break;
      ahead_order_.pop_front();
    }
    if (readers_full && ahead_entries_ < kAheadEntries) want_prefetch_.notify_all();
  }

  // Called with the mutex held: used listings over their bound go, the oldest first, except
  // `keep` and those a search still holds (a walk's folders above the one it is in).
  void DropLeftBehind(const std::string& keep) {
    for (auto it = cache_order_.begin();
         (cached_entries_ - ahead_entries_ > kUsedEntries || cache_.size() > kCachedFolders) &&
         it != cache_order_.end();) {
      auto kept = cache_.find(*it);
      if (kept == cache_.end()) {
        it = cache_order_.erase(it);
      } else if (kept->first == keep || kept->second.use_count() > 1) {
        ++it;
      } else {
        Unkeep(kept);
        it = cache_order_.erase(it);
      }
    }
  }

  // Called with the mutex held: drops a kept listing.
  void Unkeep(std::map<std::string, std::shared_ptr<Listed>>::iterator kept) {
    size_t n = kept->second->entries.size();
    cached_entries_ -= std::min(cached_entries_, n);
    if (!kept->second->used) ahead_entries_ -= std::min(ahead_entries_, n);
    cache_.erase(kept);
  }

  // Called with the mutex held; the number of folders queued.
  size_t QueueSubfolders(const std::string& rel, const Listed& listed) {
    size_t queued = 0;
    for (const auto& e : listed.entries) {
      if (!(e.dos.attributes & kAttrDirectory) || e.link) continue;
      if (prefetch_.size() >= kReadAheadFolders || cache_.size() >= kCachedFolders) break;
      std::string child = Child(rel, e.host);
      if (cache_.count(child) || in_flight_.count(child) || !queued_.insert(child).second) continue;
      prefetch_.insert(std::move(child));
      ++queued;
    }
    return queued;
  }

  void ServePrefetch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // Readers stop while their share of listings waits for the walk.
      want_prefetch_.wait(lock, [&] {
        return stopping_ || (!prefetch_.empty() && ahead_entries_ < kAheadEntries);
      });
      if (stopping_) return;
      std::string rel = *prefetch_.begin();
      prefetch_.erase(prefetch_.begin());
      if (cache_.count(rel) || in_flight_.count(rel)) continue;
      in_flight_.insert(rel);
      uint64_t generation = generation_;
      lock.unlock();
      auto read = ReadListing(rel);
      lock.lock();
      in_flight_.erase(rel);
      // A read that a change of its folder overtook is dropped (writes elsewhere do not matter).
      if (read && !ChangedSince(rel, generation) && cache_.size() < kCachedFolders) {
        Keep(rel, *read);
        if (walking_ && QueueSubfolders(rel, **read) > 0) want_prefetch_.notify_all();
      }
      prefetched_.notify_all();
    }
  }

  // Reads a folder from the host: its entries, their DOS names and attributes.
  DosResult<std::shared_ptr<Listed>> ReadListing(const std::string& rel) {
    // A folder that is there but cannot be read is a read fault, not a missing path.
    auto failed = [](int e) {
      bool missing = e == ENOENT || e == ENOTDIR || e == EXDEV || e == ELOOP;
      return DosFail(missing ? DosError::kPathNotFound : DosError::kReadFault);
    };
    int fd = root_.Open(rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return failed(errno);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      close(fd);
      return failed(e);
    }
    struct Raw {
      std::string host;
      unsigned char type;
      struct stat st;
      int link_fd;
      bool keep;
      std::optional<uint8_t> stored;  // user.DOSATTRIB, when the entry has one
    };
    std::vector<Raw> raws;
    while (true) {
      errno = 0;
      struct dirent* d = readdir(dir);
      if (d == nullptr) break;
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      raws.push_back(Raw{std::move(name), d->d_type, {}, -1, false, std::nullopt});
    }
    if (errno != 0) {
      int e = errno;
      closedir(dir);
      return failed(e);
    }
    // Two system calls an entry: the read-ahead thread does most of this while the walk
    // examines the files of the folder before.
    for (size_t i = 0; i < raws.size(); ++i) {
      Raw& raw = raws[i];
      if (raw.type == DT_LNK || raw.type == DT_UNKNOWN) {
        raw.link_fd = root_.Open(Child(rel, raw.host), O_PATH);
        if (raw.link_fd < 0 || fstat(raw.link_fd, &raw.st) != 0) continue;  // leads outside
      } else if (fstatat(fd, raw.host.c_str(), &raw.st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (!S_ISREG(raw.st.st_mode) && !S_ISDIR(raw.st.st_mode)) continue;
      // A file DOS cannot describe (4 GiB or more) is not listed, as sockets are not.
      if (S_ISREG(raw.st.st_mode) && raw.st.st_size > off_t{UINT32_MAX}) continue;
      raw.keep = true;
      raw.stored = attributes_.Read(Child(rel, raw.host), fd, raw.host, raw.link_fd);
    }
    std::erase_if(raws, [](Raw& raw) {
      if (raw.keep) return false;
      if (raw.link_fd >= 0) close(raw.link_fd);
      return true;
    });
    std::sort(raws.begin(), raws.end(), [](const Raw& a, const Raw& b) { return a.host < b.host; });

    std::vector<std::string> hosts(raws.size());
    for (size_t i = 0; i < raws.size(); ++i) hosts[i] = raws[i].host;
    std::vector<std::string> names = folder::ShortNames(hosts);

    auto listed = std::make_shared<Listed>();
    for (size_t i = 0; i < raws.size(); ++i) {
      const Raw& raw = raws[i];
      HostEntry e;
      e.host = raw.host;
      e.dos.name = names[i];
      bool directory = S_ISDIR(raw.st.st_mode);
      const auto& stored = raw.stored;
      uint8_t attributes = stored ? (*stored & kXattrBits) : (directory ? 0 : kAttrArchive);
      if (directory)
        attributes |= kAttrDirectory;
      else if (!(raw.st.st_mode & S_IWUSR))
        attributes |= kAttrReadOnly;
      if (raw.host[0] == '.') attributes |= kAttrHidden;
      e.dos.attributes = attributes;
      e.dos.size =
          directory ? 0 : static_cast<uint32_t>(std::min<off_t>(raw.st.st_size, UINT32_MAX));
      ToDosStamp(raw.st.st_mtime, e.dos.time, e.dos.date);
      e.link = raw.link_fd >= 0;
      if (raw.link_fd >= 0) close(raw.link_fd);
      listed->entries.push_back(std::move(e));
    }
    std::sort(listed->entries.begin(), listed->entries.end(),
              [](const HostEntry& a, const HostEntry& b) { return a.dos.name < b.dos.name; });
    if (!rel.empty()) {
      struct stat st {};
      fstat(fd, &st);
      DirEntry dot{".", kAttrDirectory, 0, 0, 0};
      ToDosStamp(st.st_mtime, dot.time, dot.date);
      listed->dos.push_back(dot);
      dot.name = "..";
      listed->dos.push_back(dot);
    }
    closedir(dir);
    for (const auto& e : listed->entries) listed->dos.push_back(e.dos);
    return listed;
  }

  // The host directory of a DOS directory path (remembered: the walks ask again and again).
  DosResult<std::string> HostDirectory(const DosPath& directory) {
    if (!last_directory_.empty() && directory == last_path_) return last_directory_;
    std::string key;
    for (const auto& part : directory) {
      key += '\\';
      key += part;
    }
    if (auto known = folders_.find(key); known != folders_.end()) {
      last_path_ = directory;
      last_directory_ = known->second;
      return known->second;
    }
    std::string rel;
    for (const auto& part : directory) {
      auto listing = Listing(rel);
      if (!listing) return DosFail(listing.error());
      const HostEntry* e = Lookup(**listing, part);
      if (e == nullptr || !(e->dos.attributes & kAttrDirectory))
        return DosFail(DosError::kPathNotFound);
      rel = Child(rel, e->host);
    }
    if (folders_.size() >= 16384) folders_.clear();
    folders_.emplace(std::move(key), rel);
    return rel;
  }

  // A file of a folder opened from the folder's own descriptor: one name to look up, and
  // O_NOFOLLOW keeps it to the entry the listing saw. Links go the long way, from the root.
  int OpenEntry(const Found& found, int flags, struct stat* seen = nullptr) {
    return OnlyRegular(OpenEntryAsListed(found, flags | O_NONBLOCK), seen);
  }
  int OpenEntryAsListed(const Found& found, int flags) {
    if (found.link) return root_.Open(found.rel, flags);
    int dir_fd = root_.FolderFd(ParentOf(found.rel));
    if (dir_fd < 0) return -1;
    return openat(dir_fd, BaseOf(found.rel).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }

  // Two runs must never repair one file at once: a file opened for writing is locked (flock)
  // until it is closed, and another run waits for it, with a line on standard error. When the
  // run that held it replaced the file meanwhile (a repair), the name is opened again, so the
  // waiting run reads what that repair left. One lock a file in this run, however many handles.
  // The descriptor to use (fd or its successor), or -1.
  // `seen`: the descriptor's stat when the caller has just taken it; without it, with no
  // file of this run locked, the lock is tried first (see Open).
  int LockForWriting(int fd, const Found& found, FileKey& key, bool& waited,
                     const struct stat* seen = nullptr) {
    if (seen == nullptr && locks_.empty() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0) {
        key = {st.st_dev, st.st_ino};
        locks_[key] = 1;
        return fd;
      }
      bool regular = S_ISREG(st.st_mode);
      close(fd);
      if (!regular) {
        errno = ENOENT;
        return -1;
      }
      fd = OpenEntry(found, O_RDWR);  // replaced meanwhile: the name holds another file now
    }
    for (int tries = 0; fd >= 0 && tries < 100; ++tries) {
      struct stat st {};
      if (tries == 0 && seen != nullptr)
        st = *seen;
      else if (fstat(fd, &st) != 0)
        break;
      if (!S_ISREG(st.st_mode)) {
        errno = ENOENT;
        break;
      }
      key = {st.st_dev, st.st_ino};
      if (auto held = locks_.find(key); held != locks_.end()) {
        ++held->second;
        return fd;
      }
      // (A file system without locks: the file is used unlocked, as before.)
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        fprintf(stderr, "waiting for another run to finish with %s\n",
                ShownValue(found.rel).c_str());
        waited = true;
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
      }
      if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
        locks_[key] = 1;
        return fd;
      }
      close(fd);  // replaced while we waited: the name holds another file now
      fd = OpenEntry(found, O_RDWR);
    }
    if (fd >= 0) close(fd);
    return -1;
  }

  DosResult<Found> Find(const DosPath& path) {
    if (path.empty()) return DosFail(DosError::kFileNotFound);
    auto dir = HostDirectory(DosPath(path.begin(), path.end() - 1));
    if (!dir) return DosFail(DosError::kPathNotFound);
    auto listing = Listing(*dir);
    if (!listing) return DosFail(DosError::kPathNotFound);
    const HostEntry* e = Lookup(**listing, path.back());
    if (e == nullptr) return DosFail(DosError::kFileNotFound);
    return Found{Child(*dir, e->host), e->dos, e->link};
  }

  static const HostEntry* Lookup(const Listed& listed, const std::string& name) {
    auto it =
        std::lower_bound(listed.entries.begin(), listed.entries.end(), name,
                         [](const HostEntry& e, const std::string& n) { return e.dos.name < n; });
    if (it == listed.entries.end() || it->dos.name != name) return nullptr;
    return &*it;
  }

  Root root_;
  Attributes attributes_{root_};
  bool write_protected_;
  std::mutex mutex_;  // the prefetching thread shares the listings and the fields below
  std::map<std::string, std::shared_ptr<Listed>> cache_;
  std::deque<std::string> cache_order_;  // used listings, in the order the walk took them
  std::deque<std::string> ahead_order_;  // listings read ahead, in the order read
  size_t cached_entries_ = 0, ahead_entries_ = 0;
  // The order a walk lists folders in: depth first (a folder, all that lies below it, then
  // the next one), or level by level.
  struct WalkOrder {
    bool breadth_first = false;
    bool operator()(const std::string& a, const std::string& b) const {
      if (breadth_first) {
        auto depth_a = std::count(a.begin(), a.end(), '/'),
             depth_b = std::count(b.begin(), b.end(), '/');
        if (depth_a != depth_b) return depth_a < depth_b;
      }
      // "A/B" comes before "A-B": the separator sorts before every name character.
      auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [&](char x, char y) { return key(x) < key(y); });
    }
  };
  std::set<std::string, WalkOrder> prefetch_;  // folders to read ahead, the next first
  std::set<std::string> queued_;     // every folder queued in this walk, to queue each once
  std::string walk_position_;        // the furthest folder this walk has listed
  std::set<std::string> in_flight_;  // folders the readers are reading now
  bool stopping_ = false;
  bool walking_ = false;              // a subfolder has been listed: read the whole tree ahead
  bool breadth_first_ = false;        // the walk goes level by level: so do the readers
  bool last_had_subfolders_ = false;  // of the walk's last listing
  std::string last_rel_;
  std::condition_variable want_prefetch_, prefetched_;
  std::vector<std::thread> prefetchers_;
  std::map<std::string, std::string> folders_;  // "\\GAMES\\OLD" -> host folder
  DosPath last_path_;                           // the folder asked for last, and its host folder
  std::string last_directory_;  // (empty: nothing remembered; the root needs no lookup)
  std::string last_listed_rel_;
  std::shared_ptr<Listed> last_listed_;  // the listing the walk asked for last
  std::map<FileKey, int> locks_;         // files this run holds locked, and how many handles each
  uint64_t generation_ = 1;
  uint64_t everything_changed_at_ = 0;          // the generation of the last Invalidate()
  std::map<std::string, uint64_t> changed_at_;  // each changed folder's generation since
};

uint32_t HostFile::Length() {
  if (length_generation_ == drive_->generation()) return length_;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return 0;
  length_ = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
  length_generation_ = drive_->generation();
  return length_;
}

DosResult<uint32_t> HostFile::Write(uint32_t position, std::span<const uint8_t> from) {
  if (write_protected_) return DosFail(DosError::kWriteProtected);
  drive_->FlushAttributes();
  if (DosError e = OwnInode(); e != DosError::kNone) return DosFail(e);
  uint32_t length = Length();
  // The folder's listing goes stale after the change, so that a listing read meanwhile by
  // the read-ahead thread is not kept.
  ssize_t n = pwrite(fd_, from.data(), from.size(), position);
  int e = errno;
  drive_->UpdateListedFile(parent_, name_, fd_);
  if (n < 0) return e == ENOSPC ? DosResult<uint32_t>(0) : DosFail(DosError::kWriteFault);
  KnowLength(std::max<uint32_t>(length, position + static_cast<uint32_t>(n)), drive_->generation());
  return static_cast<uint32_t>(n);
}

DosError HostFile::SetLength(uint32_t length) {
  if (write_protected_) return DosError::kWriteProtected;
  drive_->FlushAttributes();
  if (DosError e = OwnInode(); e != DosError::kNone) return e;
  int r = ftruncate(fd_, length);
  drive_->UpdateListedFile(parent_, name_, fd_);
  if (r != 0) return DosError::kWriteFault;
  KnowLength(length, drive_->generation());
  return DosError::kNone;
}

DosError HostFile::Replace(std::span<const uint8_t> start, uint32_t length) {
  int dir = drive_->OpenFolder(parent_);
  if (dir < 0) return DosError::kWriteFault;
  int fresh = WriteReplacement(dir, fd_, host_name_, start, length);
  close(dir);
  if (fresh < 0) {
    drive_->Invalidate(parent_);
    return DosError::kWriteFault;
  }
  // The name, its attributes and mode are what they were: only the entry's size and time
  // stamp change in the folder's listing.
  drive_->UpdateListedFile(parent_, name_, fresh);
  if (lock_) {
    // Locked before the old file's lock goes, so that a run waiting for it finds the
    // replacement locked in turn.
    flock(fresh, LOCK_EX);
    struct stat st {};
    fstat(fresh, &st);
    FileKey key{st.st_dev, st.st_ino};
    drive_->Relocked(*lock_, key);
    lock_ = key;
  }
  close(fd_);
  fd_ = fresh;
  own_inode_ = true;
  KnowLength(length, drive_->generation());
  return DosError::kNone;
}

DosError HostFile::Close() {
  if (fd_ < 0) return DosError::kNone;
  int r = close(fd_);
  fd_ = -1;
  if (lock_) drive_->Unlocked(*lock_);
  lock_.reset();
  return r == 0 ? DosError::kNone : DosError::kGeneralFailure;
}

DosError HostFile::OwnInode() {
  if (own_inode_ || host_name_.empty()) return DosError::kNone;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return DosError::kWriteFault;
  if (st.st_nlink <= 1) {
    own_inode_ = true;
    return DosError::kNone;
  }
  return Replace({}, Length());
}

DosError HostFile::Rewrite(std::span<const uint8_t> start, uint32_t length) {
  if (write_protected_) return DosError::kWriteProtected;
  drive_->FlushAttributes();
  if (start.size() > length || length > Length()) return DosError::kGeneralFailure;
  if (!host_name_.empty()) return Replace(start, length);
  // Reached through a link inside the drive: its own folder is not known, so in place.
  if (pwrite(fd_, start.data(), start.size(), 0) != static_cast<ssize_t>(start.size()))
    return DosError::kWriteFault;
  return SetLength(length);
}

DosError HostFile::SetTime(uint16_t time, uint16_t date) {
  if (write_protected_) return DosError::kWriteProtected;
  drive_->FlushAttributes();
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = FromDosStamp(time, date);
  times[1].tv_nsec = 0;
  int r = futimens(fd_, times);
  drive_->Invalidate(parent_);
  return r == 0 ? DosError::kNone : DosError::kAccessDenied;
}

}  // namespace

std::unique_ptr<Drive> MakeDirectoryDrive(const std::string& host_path, bool write_protected) {
  char* real = realpath(host_path.c_str(), nullptr);
  if (real == nullptr) return MakeEmptyDrive();
  int fd = open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  free(real);
  if (fd < 0) return MakeEmptyDrive();
  return std::make_unique<DirectoryDrive>(fd, write_protected);
}
