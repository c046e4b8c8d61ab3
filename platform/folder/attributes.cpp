#include "platform/folder/attributes.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/bytes.h"
#include "platform/drive.h"

namespace folder {

// A held-back attribute change kept ready for a signal handler: a descriptor and the bits to
// write (-1: none). The descriptor is the file's own, or its folder's with the file's name
// beside it (setxattrat: no descriptor of each file to open and close). One slot a drive; a
// drive without one holds nothing back.
struct ReadyAttributes {
  std::atomic<bool> taken = false;
  std::atomic<int> fd = -1;
  std::atomic<bool> by_name = false;
  std::atomic<int> bits = -1;
  char name[256] = {};
};

namespace {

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

// Read and write user.DOSATTRIB of a name in a folder without walking the whole host path
// again (getxattrat, setxattrat, Linux 6.13; never following a link). Where they are missing,
// a read goes through the folder's /proc/self/fd link, a write through a descriptor of the
// entry opened beneath the drive.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
std::atomic<bool> getxattrat_works = true;
std::atomic<bool> getxattrat_wanted = true;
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
  return static_cast<int>(syscall(SYS_setxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, kDosAttribName,
                                  &args, sizeof args));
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
  return syscall(SYS_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, kDosAttribName, &args,
                 sizeof args);
}

// user.DOSATTRIB of what a descriptor (O_PATH ones included) refers to, through its
// /proc/self/fd link: the descriptor's own file, whatever its path has become since.
ssize_t GetXattrOf(int fd, char* value, size_t size) {
  return getxattr(ProcPath(fd).c_str(), kDosAttribName, value, size);
}
bool SetXattrOf(int fd, const char* text, int len) {
  return setxattr(ProcPath(fd).c_str(), kDosAttribName, text, len, 0) == 0;
}

// user.DOSATTRIB of the entry `name` of the folder `dir_fd`, never what a link there points
// to, in one call: by name from the folder's descriptor, else through the folder's
// /proc/self/fd link with the name beside it (the folder the descriptor is, whatever its path
// has become; lgetxattr reads the entry itself).
ssize_t GetXattrInFolder(int dir_fd, const std::string& name, char* value, size_t size) {
  if (getxattrat_works && getxattrat_wanted) {
    ssize_t n = GetXattrAt(dir_fd, name.c_str(), value, size);
    if (n >= 0 || errno != ENOSYS) return n;
    getxattrat_works = false;
  }
  return lgetxattr((ProcPath(dir_fd) + "/" + name).c_str(), kDosAttribName, value, size);
}

}  // namespace

void UseGetXattrAt(bool use) { getxattrat_wanted = use; }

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

Attributes::Attributes(Root& root) : root_(root), ready_(TakeReadySlot()) {}

Attributes::~Attributes() {
  Flush();
  if (ready_ != nullptr) ready_->taken = false;
  if (ready_folder_fd_ >= 0) close(ready_folder_fd_);
}

std::optional<uint8_t> Attributes::Read(const std::string& rel, int dir_fd, const std::string& name,
                                        int fd_for_link) {
  if (has_memory_attributes_) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = memory_attributes_.find(rel);
    if (it != memory_attributes_.end()) return it->second;
  }
  char value[256];
  ssize_t n = fd_for_link >= 0 ? GetXattrOf(fd_for_link, value, sizeof value)
                               : GetXattrInFolder(dir_fd, name, value, sizeof value);
  if (n < 0) return std::nullopt;  // no attribute: archive
  return ParseDosAttrib(value, n);
}

void Attributes::Write(const std::string& rel, uint8_t bits, bool directory, int dir_fd,
                       int entry_fd) {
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
    int own = root_.Open(rel, O_PATH);
    stored = own >= 0 && SetXattrOf(own, text, len);
    if (own >= 0) close(own);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  attributes_written_.insert(rel);
  if (stored)
    Forget(rel);
  else
    Remember(rel, bits);  // the host keeps none here: kept for the run
}

bool Attributes::Defer(const std::string& rel, const std::string& folder, const std::string& name,
                       int dir_fd, uint8_t current, uint8_t bits) {
  if (ready_ == nullptr || dir_fd < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_back_) {
    // The host keeps none for it, or holds what this run wrote: written now.
    if (memory_attributes_.count(rel) || attributes_written_.count(rel)) return false;
    if (!KeepReady(folder, name, dir_fd, bits)) return false;
    held_back_ = HeldBack{rel, current};
  }
  if (bits == held_back_->host_bits) {
    Forget(rel);
    ReleaseReady();
    held_back_.reset();
  } else {
    Remember(rel, bits);
    ready_->bits = bits;
  }
  return true;
}

void Attributes::Flush() {
  std::string rel;
  uint8_t bits;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_back_) return;
    rel = std::move(held_back_->rel);
    held_back_.reset();
    auto it = memory_attributes_.find(rel);
    if (it == memory_attributes_.end()) {
      ReleaseReady();
      return;
    }
    bits = it->second;
  }
  Write(rel, bits, false, root_.FolderFd(ParentOf(rel)));
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseReady();  // after the write: a signal meanwhile writes the same bits
}

bool Attributes::HoldsOtherThan(const std::string& rel) {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_back_ && held_back_->rel != rel;
}

void Attributes::DropHeldBack() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_back_) return;
  held_back_.reset();
  ReleaseReady();
}

void Attributes::Removed(const std::string& rel) {
  std::lock_guard<std::mutex> lock(mutex_);
  Forget(rel);
  attributes_written_.erase(rel);
}

void Attributes::Renamed(const std::string& from, const std::string& to) {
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

// A change held back comes and goes for every file a walk works on: the map's node is kept for
// the next one instead of being freed and allocated again.
void Attributes::Remember(const std::string& rel, uint8_t bits) {
  auto at = memory_attributes_.lower_bound(rel);
  if (at != memory_attributes_.end() && at->first == rel) {
    at->second = bits;
  } else if (spare_.empty()) {
    memory_attributes_.emplace_hint(at, rel, bits);
  } else {
    spare_.key() = rel;
    spare_.mapped() = bits;
    memory_attributes_.insert(at, std::move(spare_));
  }
  has_memory_attributes_ = true;
}

void Attributes::Forget(const std::string& rel) {
  if (auto node = memory_attributes_.extract(rel)) spare_ = std::move(node);
}

// Makes a change ready for a signal handler: by name from a descriptor of its folder, kept
// while the changes stay in that folder, or else from a descriptor of the file (read-only is
// enough to change the extended attribute of one's own file). False when neither opens.
bool Attributes::KeepReady(const std::string& folder, const std::string& name, int dir_fd,
                           uint8_t bits) {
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
void Attributes::ReleaseReady() {
  if (ready_ == nullptr) return;
  int fd = ready_->fd.exchange(-1);
  ready_->bits = -1;
  if (fd >= 0 && !ready_->by_name) close(fd);
}

}  // namespace folder

void WriteDeferredAttributesNow() {
  for (const folder::ReadyAttributes& slot : folder::ready_attributes) {
    int fd = slot.fd, bits = slot.bits;
    if (fd < 0 || bits < 0) continue;
    char text[8];
    int length = folder::AttributeText(bits, text);
    if (slot.by_name)
      folder::SetXattrAt(fd, slot.name, text, static_cast<size_t>(length));
    else
      fsetxattr(fd, folder::kDosAttribName, text, static_cast<size_t>(length), 0);
  }
}
