// An open file of a folder drive: reads and writes through its descriptor, the one-step
// rewrite by a replacement put in place with one rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/dos_stamp.h"
#include "platform/drive.h"

namespace folder {

using FileKey = std::pair<dev_t, ino_t>;
// A run lock held on a file (see FileLocks); 0 for none.
using LockId = uint64_t;

// What a file opened for reading is read as at once: a file of up to kWholeFile bytes whole, a
// longer one its last kTailBlock bytes. The finders read the last 1800 or 3000 bytes and the
// cleaners 5 bytes near the end (and the first bytes): one read at the open serves them.
inline constexpr uint32_t kWholeFile = 16384;
inline constexpr uint32_t kTailBlock = 4096;

// A new file beside `from` (named `name` in the folder `dir`) holding its first `length` bytes
// with `start` written over the first ones, carrying its mode, owner and DOS attributes, put
// in place of it by one rename: its descriptor, or -1 with the old file untouched. A crash
// at any point leaves the old file, or the new one, under the name.
int WriteReplacement(int dir, int from, const std::string& name, std::span<const uint8_t> start,
                     uint32_t length);

// What an open file asks of its drive.
class FileHost {
 public:
  virtual ~FileHost() = default;
  virtual void FlushAttributes() = 0;  // before the file changes
  // The file `dos_name` in the host folder `folder` changed (size, time stamp): `fd` is its
  // descriptor now; `st` its stat when the caller has it.
  virtual void FileChanged(const std::string& folder, const std::string& dos_name, int fd,
                           const struct stat* st) = 0;
  virtual void Invalidate(const std::string& folder) = 0;  // the folder's listing is stale
  virtual uint64_t generation() = 0;                       // moves on with every change
  virtual int OpenFolder(const std::string& rel) = 0;
  // The file's lock moved to its replacement (key `key`), or went.
  virtual LockId Relocked(LockId lock, const FileKey& key) = 0;
  virtual void Unlocked(LockId lock) = 0;
};

class HostFile final : public OpenFile {
 public:
  HostFile(FileHost* drive, int fd, bool write_protected, std::string name, std::string parent,
           std::string host_name, uint32_t length)
      : drive_(drive),
        fd_(fd),
        write_protected_(write_protected),
        name_(std::move(name)),
        parent_(std::move(parent)),
        host_name_(std::move(host_name)),
        length_(length) {}
  ~HostFile() override { Close(); }
  // The first read, when the file is opened (see kWholeFile), which also shows that the
  // descriptor is a regular file: false (the file closed) when it is not. `listed`: its size in
  // the folder's listing. A result that does not agree with it is checked by one stat.
  bool ReadAtOpen(uint32_t listed, uint64_t generation);
  DosResult<uint32_t> Read(uint32_t position, std::span<uint8_t> into) override;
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
    known_generation_ = generation;
  }
  DosError Close() override;
  // The file's lock, taken when it was opened for writing (see FileLocks).
  void HoldLock(LockId lock) { lock_ = lock; }

 private:
  FileHost* drive_;
  int fd_;
  bool write_protected_;
  std::string name_;
  // Puts a replacement in place of the file and takes it on (see WriteReplacement).
  DosError Replace(std::span<const uint8_t> start, uint32_t length);
  // Before the first change: a file with other names (hard links) is first replaced by a copy
  // of its own, so that no change reaches those other names; anything but a regular file is
  // never changed.
  DosError OwnInode();
  // Keeps the held bytes true after the file changed: `from` written at `position`, or (Cut)
  // the file now ends at `length`. Forget: what they were is not known.
  void HeldWritten(uint32_t position, std::span<const uint8_t> from);
  void HeldCut(uint32_t length);
  // Is what this handle knows of its file (length, held bytes) still good? The held bytes go
  // when it is not.
  bool Current();
  void ForgetHeld() {
    held_size_ = 0;
    held_to_end_ = false;
  }

  std::string parent_;     // host folder of the file, whose listing a write makes stale
  std::string host_name_;  // its name there; empty when it was reached through a link
  // Length and held bytes are good while nothing on the drive was written since (the drive's
  // generation is still known_generation_).
  uint32_t length_;
  uint64_t known_generation_ = 0;
  // The file's bytes from held_at_ on, as read at the open and kept up to date by this handle's
  // own changes; held_to_end_: the file ends where they end.
  std::unique_ptr<uint8_t[]> held_;
  uint32_t held_at_ = 0, held_size_ = 0;
  bool held_to_end_ = false;
  bool own_inode_ = false;  // known to have no other names
  LockId lock_ = 0;
};

}  // namespace folder
