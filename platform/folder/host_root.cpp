/*
 * Opens host paths relative to the drive's root descriptor without leaving it. It uses openat2
 * with RESOLVE_BENEATH where the kernel has it, and otherwise walks one component at a time with
 * O_NOFOLLOW. After the first ENOSYS, have_openat2 stays false and every later open walks.
 * Alongside this it maps errno to DOS errors, asks through /proc/self/fd whether a write would be
 * refused, reads the umask once, and keeps eight folder descriptors in a round-robin array under a
 * mutex.
 */
#include "platform/folder/host_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace folder {
namespace {

// Shared by all threads; it is cleared once openat2 returns ENOSYS and is never set again.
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
    // ".." is refused with EXDEV, which FromErrno reports as the caller's "missing" error.
    if (part == "..") {
      close(fd);
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      // An empty last part (rel "" or a trailing slash) opens the folder reached so far.
      int last =
          openat(fd, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      int e = errno;
      close(fd);
      errno = e;
      return last;
    }
    // An empty part, as in "a//b", keeps the walk in the same folder through dup.
    int next = part.empty()
                   ? dup(fd)
                   : openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved across close so the caller sees the open's error.
    int e = errno;
    close(fd);
    errno = e;
    fd = next;
    start = slash + 1;
  }
  // Reached when an inner folder fails to open; errno is still that open's.
  return -1;
}

}  // namespace

int OpenBeneath(int root, const std::string& rel, int flags, mode_t mode) {
  if (have_openat2) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(
        syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
    // Only ENOSYS falls back, so EXDEV or ELOOP from a link leading out is returned as it is.
    if (fd >= 0 || errno != ENOSYS) return fd;
    have_openat2 = false;
  }
  return OpenComponentwise(root, rel, flags, (flags & O_CREAT) ? mode : 0);
}

DosError FromErrno(int e, DosError missing) {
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

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int WriteRefusal(int fd) {
  // AT_EACCESS checks with the effective ids; other failures, such as ENOENT, count as no refusal.
  if (faccessat(AT_FDCWD, ProcPath(fd).c_str(), W_OK, AT_EACCESS) == 0) return 0;
  return errno == EACCES || errno == EPERM || errno == EROFS ? errno : 0;
}

mode_t CurrentUmask() {
  // The umask can be read only by setting it, so it is put back at once.
  static const mode_t mask = [] {
    mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

int OnlyRegular(int fd, struct stat* seen) {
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

Root::~Root() {
  ForgetFolders();
  close(root_fd_);
}

int Root::OpenFolder(const std::string& rel) const {
  return OpenBeneath(root_fd_, rel, O_RDONLY | O_DIRECTORY);
}

int Root::FolderFd(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Slots cleared by ForgetFolders hold -1 and never match.
  for (auto& [rel, fd] : folder_fds_)
    if (rel == folder && fd >= 0) return fd;
  int dir_fd = OpenBeneath(root_fd_, folder, O_PATH | O_DIRECTORY);
  if (dir_fd < 0) return -1;
  // With eight slots, the ninth new folder takes slot 0 and closes the descriptor held there.
  auto& slot = folder_fds_[next_folder_fd_++ % folder_fds_.size()];
  if (slot.second >= 0) close(slot.second);
  slot = {folder, dir_fd};
  return dir_fd;
}

void Root::ForgetFolders() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [rel, fd] : folder_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace folder
