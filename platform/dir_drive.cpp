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
#include "platform/folder/short_names.h"
#include "platform/host_process.h"

namespace {

constexpr const char* kAttrName = "user.DOSATTRIB";
constexpr uint8_t kXattrBits = kAttrHidden | kAttrSystem | kAttrArchive;
constexpr uint8_t kSettableBits = kAttrReadOnly | kXattrBits;

std::atomic<bool> have_openat2 = true;

// Without openat2 (older kernels, some sandboxes): one component at a time, never through
// a link. Links inside the drive then do not work; nothing outside it is ever reached.
int OpenComponentwise(int root, const std::string& rel, int flags, mode_t mode) {
  int fd = openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0) {
    size_t slash = rel.find('/', start);
    std::string part =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      close(fd);
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      int last =
          openat(fd, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      int e = errno;
      close(fd);
      errno = e;
      return last;
    }
    int next = part.empty()
                   ? dup(fd)
                   : openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(fd);
    errno = e;
    fd = next;
    start = slash + 1;
  }
  return -1;
}

int OpenBeneath(int root, const std::string& rel, int flags, mode_t mode = 0) {
  if (have_openat2) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(
        syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
    have_openat2 = false;
  }
  return OpenComponentwise(root, rel, flags, (flags & O_CREAT) ? mode : 0);
}

DosError FromErrno(int e, DosError missing = DosError::kFileNotFound) {
  switch (e) {
    case ENOENT:
    case EXDEV:  // a link that leads outside the drive
    case ELOOP:
      return missing;
    case ENOTDIR:
      return DosError::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENOTEMPTY:
    case EEXIST:
      return DosError::kAccessDenied;
    case EROFS:
      return DosError::kWriteProtected;
    case EMFILE:
    case ENFILE:
      return DosError::kTooManyOpenFiles;
    default:
      return DosError::kGeneralFailure;
  }
}

// user.DOSATTRIB as text "0x%x" (with or without a NUL) or as Samba's binary blob.
std::optional<uint8_t> ParseDosAttrib(const char* value, ssize_t size) {
  if (size <= 0) return std::nullopt;
  std::string text(value, strnlen(value, size));
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str() + 2, &end, 16);
    if (end != text.c_str() + 2) return static_cast<uint8_t>(v);
  }
  // Older binary forms: version word, then the attribute (after a flags word in 4 and 5).
  if (size >= 8) {
    int version = Le16(std::span(reinterpret_cast<const uint8_t*>(value), 2), 0);
    if (version >= 1 && version <= 3) return static_cast<uint8_t>(value[4]);
    if ((version == 4 || version == 5) && size >= 12) return static_cast<uint8_t>(value[8]);
  }
  return std::nullopt;
}

// A deferred attribute change kept ready for a signal handler: a descriptor and the bits to
// write (-1: none). The descriptor is the file's own, or its folder's with the file's name
// beside it (setxattrat: no descriptor of each file to open and close). One slot a drive; a
// drive without one defers nothing.
struct ReadyAttributes {
  std::atomic<bool> taken = false;
  std::atomic<int> fd = -1;
  std::atomic<bool> by_name = false;
  std::atomic<int> bits = -1;
  char name[256] = {};
};
std::array<ReadyAttributes, 32> ready_attributes;

ReadyAttributes* TakeReadySlot() {
  for (ReadyAttributes& slot : ready_attributes) {
    bool free = false;
    if (slot.taken.compare_exchange_strong(free, true)) return &slot;
  }
  return nullptr;
}

// "0x26": the text user.DOSATTRIB holds, made without allocating (signal handlers use it).
int AttributeText(int bits, char (&text)[8]) {
  static constexpr char kHex[] = "0123456789abcdef";
  int n = 0;
  text[n++] = '0';
  text[n++] = 'x';
  if (bits >= 16) text[n++] = kHex[bits >> 4 & 0xF];
  text[n++] = kHex[bits & 0xF];
  return n;
}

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

// Read and write user.DOSATTRIB of a name in a folder without walking the whole host path
// again (getxattrat, setxattrat, Linux 6.13; never following a link); callers fall back to
// a descriptor of the entry opened beneath the drive where they are missing.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
std::atomic<bool> getxattrat_works = true;
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
std::atomic<bool> setxattrat_works = true;

int SetXattrAt(int dir_fd, const char* name, const char* value, size_t size) {
  struct {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  } args{reinterpret_cast<uint64_t>(value), static_cast<uint32_t>(size), 0};
  return static_cast<int>(
      syscall(SYS_setxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, kAttrName, &args, sizeof args));
}

// Does the kernel have setxattrat? Asked once (a descriptor that is none tells it).
bool HaveSetXattrAt() {
  static const bool have = [] {
    char none = 0;
    return SetXattrAt(-1, &none, &none, 0) == 0 || errno != ENOSYS;
  }();
  return have && setxattrat_works;
}

ssize_t GetXattrAt(int dir_fd, const char* name, char* value, size_t size) {
  struct {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  } args{reinterpret_cast<uint64_t>(value), static_cast<uint32_t>(size), 0};
  return syscall(SYS_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, kAttrName, &args, sizeof args);
}

// user.DOSATTRIB of what a descriptor (O_PATH ones included) refers to, through its
// /proc/self/fd link: the descriptor's own file, whatever its path has become since.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
ssize_t GetXattrOf(int fd, char* value, size_t size) {
  return getxattr(ProcPath(fd).c_str(), kAttrName, value, size);
}
bool SetXattrOf(int fd, const char* text, int len) {
  return setxattr(ProcPath(fd).c_str(), kAttrName, text, len, 0) == 0;
}

// The errno with which the host refuses to let this process write what the descriptor (an
// O_PATH one too) refers to: EACCES, EPERM (an immutable file), EROFS; 0 when it would not.
int WriteRefusal(int fd) {
  if (faccessat(AT_FDCWD, ProcPath(fd).c_str(), W_OK, AT_EACCESS) == 0) return 0;
  return errno == EACCES || errno == EPERM || errno == EROFS ? errno : 0;
}

// A DOS open reaches regular files only. The host open is non-blocking (a file swapped for a
// pipe or a device since the listing must not hang it); anything else is "file not found".
int OnlyRegular(int fd, struct stat* seen = nullptr) {
  if (fd < 0) return fd;
  struct stat st {};
  if (seen == nullptr) seen = &st;
  if (fstat(fd, seen) != 0 || !S_ISREG(seen->st_mode)) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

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
  ssize_t attribute = fgetxattr(from, kAttrName, value, sizeof value);
  if (attribute > 0) fsetxattr(fd, kAttrName, value, attribute, 0);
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
      : root_fd_(root_fd), write_protected_(write_protected), ready_(TakeReadySlot()) {}
  ~DirectoryDrive() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    want_prefetch_.notify_all();
    for (auto& t : prefetchers_)
      if (t.joinable()) t.join();
    FlushAttributes();
    if (ready_ != nullptr) ready_->taken = false;
    if (ready_folder_fd_ >= 0) close(ready_folder_fd_);
    Invalidate();
    close(root_fd_);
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
      fd = OnlyRegular(OpenBeneath(root_fd_, rel, O_RDWR | O_NONBLOCK));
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
      fd = OpenBeneath(root_fd_, rel, O_RDWR | O_CREAT | O_EXCL, 0666);
    }
    if (fd < 0) return DosFail(FromErrno(errno, DosError::kPathNotFound));
    Invalidate(ParentOf(rel));
    uint8_t bits = (attributes & kXattrBits) | kAttrArchive;
    if (bits != kAttrArchive || (found && found->dos.attributes != kAttrArchive))
      WriteAttributes(rel, bits, false, -1, fd);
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
    int dirfd = OpenBeneath(root_fd_, *parent, O_RDONLY | O_DIRECTORY);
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
    int a = OpenBeneath(root_fd_, ParentOf(found->rel), O_RDONLY | O_DIRECTORY);
    int b = OpenBeneath(root_fd_, *parent, O_RDONLY | O_DIRECTORY);
    int r = -1, e = EBADF;
    if (a >= 0 && b >= 0) {
      r = renameat(a, BaseOf(found->rel).c_str(), b, to.back().c_str());
      e = errno;
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (r == 0) Renamed(found->rel, Child(*parent, to.back()));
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
    if (pending_ && pending_->rel != found->rel) FlushAttributes();
    // From the folder's descriptor there is one name to look up instead of the whole path;
    // a link is reached through a descriptor of its own, opened beneath the drive. Either
    // fails when the folder or link now leads outside: nothing there is read or changed.
    int dir_fd = -1, entry_fd = -1;
    if (found->link)
      entry_fd = OpenBeneath(root_fd_, found->rel, O_PATH);
    else
      dir_fd = FolderFd(ParentOf(found->rel));
    if (dir_fd < 0 && entry_fd < 0) return FromErrno(errno);
    bool was_read_only = found->dos.attributes & kAttrReadOnly;
    if (!directory && !found->link && !read_only && !was_read_only &&
        DeferAttributes(found->rel, dir_fd, found->dos.attributes & kXattrBits,
                        attributes & kXattrBits)) {
      UpdateListedAttributes(found->rel, listed);
      return DosError::kNone;
    }
    DropPending();  // of this file, if any: written now with the rest
    if (read_only)
      WriteAttributes(found->rel, attributes & kXattrBits, directory, dir_fd, entry_fd);
    // A file that is writable and stays so keeps its host permissions as they are.
    if (!directory && (read_only || was_read_only)) {
      // A descriptor opened beneath the drive: the change never follows a swapped folder.
      int fd = OpenBeneath(root_fd_, found->rel, O_PATH);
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
      WriteAttributes(found->rel, attributes & kXattrBits, directory, dir_fd, entry_fd);
    if (entry_fd >= 0) close(entry_fd);
    UpdateListedAttributes(found->rel, listed);
    return DosError::kNone;
  }

  std::string HostRefusal(const DosPath& path, bool with_folder) override {
    if (write_protected_) return {};
    auto found = Find(path);
    // A directory is never opened or written as a file: DOS refuses that itself.
    if (!found || (found->dos.attributes & kAttrDirectory)) return {};
    int fd = OpenBeneath(root_fd_, found->rel, O_PATH);
    if (fd < 0) return {};
    struct stat st {};
    fstat(fd, &st);
    int refused = WriteRefusal(fd);
    close(fd);
    // The owner's write permission of a file is its DOS read-only attribute: DOS's own rule.
    bool dos_read_only = st.st_uid == geteuid() && !(st.st_mode & S_IWUSR);
    if (refused != 0 && !(refused == EACCES && dos_read_only)) return ErrnoText(refused);
    if (!with_folder) return {};
    int dir = OpenBeneath(root_fd_, ParentOf(found->rel), O_PATH | O_DIRECTORY);
    if (dir < 0) return {};
    refused = WriteRefusal(dir);
    close(dir);
    return refused != 0 ? ErrnoText(refused) + " (its folder)" : std::string();
  }

  // A change of the bits that only the extended attribute holds (hidden, system, archive of a
  // writable file reached without a link) is written when the file is next changed, another
  // file's attributes are set, the drive changes otherwise, or the run ends; meanwhile DOS
  // sees it. A program that sets a file's attributes for its work and puts them back writes
  // nothing. Only a file whose host attributes this run has not written yet is deferred, so a
  // run killed at any moment leaves each file with the attributes it had before the run or
  // those set last; on a catchable signal the deferred change is written
  // (WriteDeferredAttributesNow), from the descriptor and bits kept ready.
  // False when the change is to be written now.
  bool DeferAttributes(const std::string& rel, int dir_fd, uint8_t current, uint8_t bits) {
    if (ready_ == nullptr || dir_fd < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_) {
      // The host keeps none for it, or holds what this run wrote: written now.
      if (memory_attributes_.count(rel) || attributes_written_.count(rel)) return false;
      if (!KeepReady(ParentOf(rel), BaseOf(rel), dir_fd, bits)) return false;
      pending_ = PendingAttributes{rel, current};
    }
    if (bits == pending_->host_bits) {
      memory_attributes_.erase(rel);
      ReleaseReady();
      pending_.reset();
    } else {
      memory_attributes_[rel] = bits;
      has_memory_attributes_ = true;
      ready_->bits = bits;
    }
    return true;
  }

  // Writes a deferred attribute change to the host.
  void FlushAttributes() {
    if (!pending_) return;
    std::string rel = std::move(pending_->rel);
    pending_.reset();
    uint8_t bits;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = memory_attributes_.find(rel);
      if (it == memory_attributes_.end()) {
        ReleaseReady();
        return;
      }
      bits = it->second;
    }
    WriteAttributes(rel, bits, false, FolderFd(ParentOf(rel)));
    ReleaseReady();  // after the write: a signal meanwhile writes the same bits
  }

  // A deferred change that is about to be written with the others (SetAttributes).
  void DropPending() {
    if (!pending_) return;
    pending_.reset();
    ReleaseReady();
  }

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
    for (auto& [rel, fd] : folder_fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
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
  int OpenFolder(const std::string& rel) {
    return OpenBeneath(root_fd_, rel, O_RDONLY | O_DIRECTORY);
  }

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

  static mode_t CurrentUmask() {
    static const mode_t mask = [] {
      mode_t m = umask(022);
      umask(m);
      return m;
    }();
    return mask;
  }
  static std::string Child(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }
  static std::string ParentOf(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
  // Is the folder `outer` the folder `rel` or one above it?
  static bool Encloses(const std::string& outer, const std::string& rel) {
    return outer.empty() || rel == outer ||
           (rel.size() > outer.size() && rel.compare(0, outer.size(), outer) == 0 &&
            rel[outer.size()] == '/');
  }
  static std::string BaseOf(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
  }

  DosError Unlink(const std::string& rel, int flags) {
    int dirfd = OpenBeneath(root_fd_, ParentOf(rel), O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return FromErrno(errno);
    int r = unlinkat(dirfd, BaseOf(rel).c_str(), flags);
    int e = errno;
    close(dirfd);
    if (flags & AT_REMOVEDIR)
      Invalidate();
    else
      Invalidate(ParentOf(rel));
    if (r == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      memory_attributes_.erase(rel);
      attributes_written_.erase(rel);
    }
    return r == 0 ? DosError::kNone : FromErrno(e);
  }

  // What this run wrote goes with the file, and with everything in a folder, to the new name.
  void Renamed(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (attributes_written_.erase(from)) attributes_written_.insert(to);
    const std::string below = from + "/";
    for (auto it = attributes_written_.lower_bound(below);
         it != attributes_written_.end() && it->starts_with(below);) {
      std::string moved = to + it->substr(from.size());
      it = attributes_written_.erase(it);
      attributes_written_.insert(moved);
    }
  }

  // Makes a change ready for a signal handler: by name from a descriptor of its folder, kept
  // while the changes stay in that folder, or else from a descriptor of the file (read-only is
  // enough to change the extended attribute of one's own file). False when neither opens.
  bool KeepReady(const std::string& folder, const std::string& name, int dir_fd, uint8_t bits) {
    bool by_name = HaveSetXattrAt() && name.size() < sizeof ready_->name;
    int fd;
    if (by_name) {
      if (ready_folder_fd_ < 0 || ready_folder_ != folder) {
        if (ready_folder_fd_ >= 0) close(ready_folder_fd_);
        ready_folder_fd_ = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
        ready_folder_ = folder;
        if (ready_folder_fd_ < 0) return false;
      }
      fd = ready_folder_fd_;
      std::memcpy(ready_->name, name.c_str(), name.size() + 1);
    } else {
      fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
    }
    ready_->by_name = by_name;
    ready_->bits = bits;
    ready_->fd = fd;  // last: from here on a signal handler writes the change
    return true;
  }

  // The ready change goes: no signal writes it any more.
  void ReleaseReady() {
    if (ready_ == nullptr) return;
    int fd = ready_->fd.exchange(-1);
    ready_->bits = -1;
    if (fd >= 0 && !ready_->by_name) close(fd);
  }

  std::optional<uint8_t> ReadAttributes(const std::string& rel, int dir_fd, const std::string& name,
                                        int fd_for_link) {
    // Attributes the host would not store are kept for the run and win over the host's.
    if (has_memory_attributes_) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = memory_attributes_.find(rel);
      if (it != memory_attributes_.end()) return it->second;
    }
    char value[256];
    ssize_t n = -1;
    if (fd_for_link < 0 && getxattrat_works) {
      n = GetXattrAt(dir_fd, name.c_str(), value, sizeof value);
      if (n < 0 && errno == ENOSYS) getxattrat_works = false;
    }
    if (fd_for_link >= 0) {
      n = GetXattrOf(fd_for_link, value, sizeof value);
    } else if (!getxattrat_works) {
      // The entry itself, from its folder's descriptor: never a path from the drive's root.
      int fd = openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        n = GetXattrOf(fd, value, sizeof value);
        close(fd);
      }
    }
    if (n < 0) return std::nullopt;  // no attribute: archive
    return ParseDosAttrib(value, n);
  }

  // Written through the entry's own descriptor (`entry_fd`), from its folder's descriptor by
  // name (never following a link), else through a descriptor of the entry opened beneath
  // the drive: a folder swapped for a link meanwhile never leads the change outside.
  void WriteAttributes(const std::string& rel, uint8_t bits, bool directory, int dir_fd = -1,
                       int entry_fd = -1) {
    char text[16];
    int len = snprintf(text, sizeof text, "0x%x", bits | (directory ? kAttrDirectory : 0));
    bool stored = false, done = false;
    if (entry_fd >= 0) {
      stored = SetXattrOf(entry_fd, text, len);
      done = true;
    }
    if (!done && dir_fd >= 0 && setxattrat_works) {
      stored = SetXattrAt(dir_fd, BaseOf(rel).c_str(), text, len) == 0;
      done = stored || errno != ENOSYS;
      if (!done) setxattrat_works = false;
    }
    if (!done) {
      int own = OpenBeneath(root_fd_, rel, O_PATH);
      stored = own >= 0 && SetXattrOf(own, text, len);
      if (own >= 0) close(own);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    attributes_written_.insert(rel);
    if (stored) {
      memory_attributes_.erase(rel);
    } else {
      memory_attributes_[rel] = bits;  // the host keeps none here: kept for the run
      has_memory_attributes_ = true;
    }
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
    int fd = OpenBeneath(root_fd_, rel, O_RDONLY | O_DIRECTORY);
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
        raw.link_fd = OpenBeneath(root_fd_, Child(rel, raw.host), O_PATH);
        if (raw.link_fd < 0 || fstat(raw.link_fd, &raw.st) != 0) continue;  // leads outside
      } else if (fstatat(fd, raw.host.c_str(), &raw.st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (!S_ISREG(raw.st.st_mode) && !S_ISDIR(raw.st.st_mode)) continue;
      // A file DOS cannot describe (4 GiB or more) is not listed, as sockets are not.
      if (S_ISREG(raw.st.st_mode) && raw.st.st_size > off_t{UINT32_MAX}) continue;
      raw.keep = true;
      raw.stored = ReadAttributes(Child(rel, raw.host), fd, raw.host, raw.link_fd);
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
    if (found.link) return OpenBeneath(root_fd_, found.rel, flags);
    int dir_fd = FolderFd(ParentOf(found.rel));
    if (dir_fd < 0) return -1;
    return openat(dir_fd, BaseOf(found.rel).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }

  // A descriptor of a folder, kept among the last few used; -1 when it does not open.
  int FolderFd(const std::string& parent) {
    for (auto& [rel, fd] : folder_fds_)
      if (rel == parent && fd >= 0) return fd;
    int dir_fd = OpenBeneath(root_fd_, parent, O_PATH | O_DIRECTORY);
    if (dir_fd < 0) return -1;
    auto& slot = folder_fds_[next_folder_fd_++ % folder_fds_.size()];
    if (slot.second >= 0) close(slot.second);
    slot = {parent, dir_fd};
    return dir_fd;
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

  int root_fd_;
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
  std::array<std::pair<std::string, int>, 8> folder_fds_{
      {{"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}}};
  unsigned next_folder_fd_ = 0;
  std::map<std::string, uint8_t> memory_attributes_;
  struct PendingAttributes {
    std::string rel;
    uint8_t host_bits;  // what the host holds for it
  };
  std::optional<PendingAttributes> pending_;  // a change not yet written (DeferAttributes)
  ReadyAttributes* ready_;                    // that change, ready for a signal handler
  int ready_folder_fd_ = -1;                  // the folder of the last change made ready
  std::string ready_folder_;
  std::set<std::string> attributes_written_;  // files whose host attributes this run wrote
  std::map<FileKey, int> locks_;  // files this run holds locked, and how many handles each
  std::atomic<bool> has_memory_attributes_ = false;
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

void WriteDeferredAttributesNow() {
  for (const ReadyAttributes& slot : ready_attributes) {
    int fd = slot.fd, bits = slot.bits;
    if (fd < 0 || bits < 0) continue;
    char text[8];
    int length = AttributeText(bits, text);
    if (slot.by_name)
      SetXattrAt(fd, slot.name, text, static_cast<size_t>(length));
    else
      fsetxattr(fd, kAttrName, text, static_cast<size_t>(length), 0);
  }
}

std::unique_ptr<Drive> MakeDirectoryDrive(const std::string& host_path, bool write_protected) {
  char* real = realpath(host_path.c_str(), nullptr);
  if (real == nullptr) return MakeEmptyDrive();
  int fd = open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  free(real);
  if (fd < 0) return MakeEmptyDrive();
  return std::make_unique<DirectoryDrive>(fd, write_protected);
}
