// The host folder a folder drive is: its descriptor, every host path opened beneath it, and a
// few folder descriptors kept at hand. Every host access of the drive goes through openat2
// with RESOLVE_BENEATH from the root's descriptor, so no DOS path or host link leads out of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dos_types.h"

namespace folder {

// Paths inside the drive are host paths relative to its root, "" for the root itself.
inline std::string Child(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string rel;  // made in one allocation
  rel.reserve(dir.size() + 1 + name.size());
  rel += dir;
  rel += '/';
  rel += name;
  return rel;
}
inline std::string ParentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
inline std::string BaseOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
// Is the folder `outer` the folder `rel` or one above it?
inline bool Encloses(const std::string& outer, const std::string& rel) {
  return outer.empty() || rel == outer ||
         (rel.size() > outer.size() && rel.compare(0, outer.size(), outer) == 0 &&
          rel[outer.size()] == '/');
}

// `rel` opened beneath the folder `root` (never through "..", a magic link or a link that
// leads outside): a descriptor, or -1 with errno.
int OpenBeneath(int root, const std::string& rel, int flags, mode_t mode = 0);

// The DOS error for a failed host call.
DosError FromErrno(int e, DosError missing = DosError::kFileNotFound);

// "/proc/self/fd/N": what a descriptor (O_PATH ones included) refers to, whatever its path has
// become since.
std::string ProcPath(int fd);

// The errno with which the host refuses to let this process write what the descriptor (an
// O_PATH one too) refers to: EACCES, EPERM (an immutable file), EROFS; 0 when it would not.
int WriteRefusal(int fd);

// The process's umask, read once.
mode_t CurrentUmask();

// A DOS open reaches regular files only. The host open is non-blocking (a file swapped for a
// pipe or a device since the listing must not hang it); anything else is "file not found".
int OnlyRegular(int fd, struct stat* seen = nullptr);

class Root {
 public:
  explicit Root(int root_fd) : root_fd_(root_fd) {}
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  int Open(const std::string& rel, int flags, mode_t mode = 0) const {
    return OpenBeneath(root_fd_, rel, flags, mode);
  }
  int OpenFolder(const std::string& rel) const;  // O_RDONLY | O_DIRECTORY
  // A descriptor (O_PATH) of a folder, kept among the last few used; -1 when it does not
  // open. It stays open until eight other folders were asked for, or until ForgetFolders.
  int FolderFd(const std::string& folder);
  // Closes the kept folder descriptors (folders that moved or went).
  void ForgetFolders();

 private:
  const int root_fd_;
  std::mutex mutex_;  // the kept folder descriptors
  std::array<std::pair<std::string, int>, 8> folder_fds_{
      {{"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}, {"", -1}}};
  unsigned next_folder_fd_ = 0;
};

}  // namespace folder
