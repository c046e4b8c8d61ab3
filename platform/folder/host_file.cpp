#include "platform/folder/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/dos_stamp.h"
#include "platform/folder/attributes.h"
#include "platform/folder/host_root.h"
#include "platform/run_lock.h"

namespace folder {

// A new file beside `from` (named `name` in the folder `dir`) holding its first `length` bytes
// with `start` written over the first ones, carrying its mode, owner and DOS attributes, put
// in place of it by one rename: its descriptor, or -1 with the old file untouched. A crash
// at any point leaves the old file, or the new one, under the name.
int WriteReplacement(int dir, int from, const std::string& name, std::span<const uint8_t> start,
                     uint32_t length) {
  struct stat st {
  }, named{};
  if (fstat(from, &st) != 0 || fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != st.st_ino || named.st_dev != st.st_dev || !S_ISREG(st.st_mode) ||
      start.size() > length) {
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

bool HostFile::ReadAtOpen(uint32_t listed, uint64_t generation) {
  uint32_t at = listed <= kWholeFile ? 0 : listed - kTailBlock;
  // One byte more than listed: a read that stops at the listed end shows that the file ends
  // there.
  size_t want = size_t{listed - at} + 1;
  held_ = std::make_unique_for_overwrite<uint8_t[]>(want);
  ssize_t n = pread(fd_, held_.get(), want, at);
  if (n >= 0 && static_cast<size_t>(n) + 1 == want) {
    held_at_ = at;
    held_size_ = static_cast<uint32_t>(n);
    held_to_end_ = true;
    KnowLength(listed, generation);
    return true;
  }
  // The file changed since it was listed, or is no regular file (a pipe or a folder swapped
  // in fails the read with ESPIPE or EISDIR, a device gives other bytes than listed).
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    errno = ENOENT;
    return false;
  }
  KnowLength(static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX)), generation);
  ForgetHeld();
  if (n > 0) {
    held_at_ = at;
    held_size_ = static_cast<uint32_t>(n);
    held_to_end_ = off_t{at} + n == st.st_size;
  }
  return true;
}

bool HostFile::Current() {
  if (known_generation_ == drive_->generation()) return true;
  ForgetHeld();
  return false;
}

DosResult<uint32_t> HostFile::Read(uint32_t position, std::span<uint8_t> into) {
  uint64_t end = uint64_t{held_at_} + held_size_;
  if (Current() && position >= held_at_ && (position + into.size() <= end || held_to_end_)) {
    size_t n = position >= end ? 0 : std::min<uint64_t>(into.size(), end - position);
    if (n > 0) std::memcpy(into.data(), held_.get() + (position - held_at_), n);
    return static_cast<uint32_t>(n);
  }
  ssize_t n = pread(fd_, into.data(), into.size(), position);
  if (n < 0) return DosFail(DosError::kReadFault);
  return static_cast<uint32_t>(n);
}

void HostFile::HeldWritten(uint32_t position, std::span<const uint8_t> from) {
  uint64_t end = uint64_t{held_at_} + held_size_;
  uint64_t first = std::max(position, held_at_), last = std::min(position + from.size(), end);
  if (first < last)
    std::memcpy(held_.get() + (first - held_at_), from.data() + (first - position), last - first);
  if (position + from.size() > end) held_to_end_ = false;  // longer now
}

void HostFile::HeldCut(uint32_t length) {
  if (length < held_at_) {
    held_at_ = length;
    held_size_ = 0;
  } else if (length <= uint64_t{held_at_} + held_size_) {
    held_size_ = length - held_at_;
  } else {
    held_to_end_ = false;  // longer now
    return;
  }
  held_to_end_ = true;
}

uint32_t HostFile::Length() {
  if (Current()) return length_;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return 0;
  length_ = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
  known_generation_ = drive_->generation();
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
  drive_->FileChanged(parent_, name_, fd_, nullptr);
  if (n < 0) return e == ENOSPC ? DosResult<uint32_t>(0) : DosFail(DosError::kWriteFault);
  HeldWritten(position, from.first(static_cast<size_t>(n)));
  KnowLength(std::max<uint32_t>(length, position + static_cast<uint32_t>(n)), drive_->generation());
  return static_cast<uint32_t>(n);
}

DosError HostFile::SetLength(uint32_t length) {
  if (write_protected_) return DosError::kWriteProtected;
  drive_->FlushAttributes();
  Current();
  if (DosError e = OwnInode(); e != DosError::kNone) return e;
  int r = ftruncate(fd_, length);
  drive_->FileChanged(parent_, name_, fd_, nullptr);
  if (r != 0) return DosError::kWriteFault;
  HeldCut(length);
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
  struct stat st {};
  bool known = fstat(fresh, &st) == 0;
  drive_->FileChanged(parent_, name_, fresh, known ? &st : nullptr);
  if (lock_ != 0) {
    // Locked before the old file's lock goes, so that a run waiting for it finds the
    // replacement locked in turn.
    WaitForRunLock(fresh, Child(parent_, host_name_), true);
    lock_ = drive_->Relocked(lock_, FileKey{st.st_dev, st.st_ino});
  }
  close(fd_);
  fd_ = fresh;
  own_inode_ = true;
  HeldWritten(0, start);
  HeldCut(length);
  KnowLength(length, drive_->generation());
  return DosError::kNone;
}

DosError HostFile::Close() {
  if (fd_ < 0) return DosError::kNone;
  if (lock_ != 0) drive_->Unlocked(lock_);
  lock_ = 0;
  int r = close(fd_);
  fd_ = -1;
  held_.reset();
  ForgetHeld();
  return r == 0 ? DosError::kNone : DosError::kGeneralFailure;
}

DosError HostFile::OwnInode() {
  if (own_inode_) return DosError::kNone;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return DosError::kWriteFault;
  // Reached through a link inside the drive, its folder is not known: changed in place.
  if (host_name_.empty() || st.st_nlink <= 1) {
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
  if (DosError e = OwnInode(); e != DosError::kNone) return e;
  if (pwrite(fd_, start.data(), start.size(), 0) != static_cast<ssize_t>(start.size())) {
    ForgetHeld();  // changed in part
    return DosError::kWriteFault;
  }
  HeldWritten(0, start);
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

}  // namespace folder
