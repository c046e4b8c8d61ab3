// An open file of a folder drive: reads and writes through its descriptor, the one-step
// rewrite by a replacement put in place with one rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/dos_stamp.h"
#include "platform/drive.h"

namespace folder {

using FileKey = std::pair<dev_t, ino_t>;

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
  // descriptor now.
  virtual void FileChanged(const std::string& folder, const std::string& dos_name, int fd) = 0;
  virtual void Invalidate(const std::string& folder) = 0;  // the folder's listing is stale
  virtual uint64_t generation() = 0;                       // moves on with every change
  virtual int OpenFolder(const std::string& rel) = 0;
  // The file's lock moved to its replacement, or went.
  virtual void Relocked(const FileKey& old_key, const FileKey& new_key) = 0;
  virtual void Unlocked(const FileKey& key) = 0;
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
  // The file's lock, taken when it was opened for writing (see FileLocks).
  void HoldLock(FileKey key) { lock_ = key; }

 private:
  FileHost* drive_;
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

}  // namespace folder
