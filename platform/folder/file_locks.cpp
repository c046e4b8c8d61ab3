#include "platform/folder/file_locks.h"

#include <unistd.h>

#include <cerrno>

#include "platform/run_lock.h"

namespace folder {

bool FileLocks::None() {
  std::lock_guard<std::mutex> lock(mutex_);
  return locks_.empty();
}

int FileLocks::Lock(int fd, const std::string& rel, const std::function<int()>& reopen,
                    FileKey& key, bool& waited, const struct stat& seen) {
  for (int tries = 0; fd >= 0 && tries < 100; ++tries) {
    struct stat st {};
    if (tries == 0)
      st = seen;
    else if (fstat(fd, &st) != 0)
      break;
    if (!S_ISREG(st.st_mode)) {
      errno = ENOENT;
      break;
    }
    key = {st.st_dev, st.st_ino};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto held = locks_.find(key); held != locks_.end()) {
        ++held->second;
        return fd;
      }
    }
    if (WaitForRunLock(fd, rel, true)) waited = true;
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      locks_[key] = 1;
      return fd;
    }
    close(fd);  // replaced while we waited: the name holds another file now
    fd = reopen();
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool FileLocks::LockRead(int fd, const std::string& rel, struct stat& st) {
  bool waited = WaitForRunLock(fd, rel, true);
  st = {};
  fstat(fd, &st);
  std::lock_guard<std::mutex> lock(mutex_);
  ++locks_[{st.st_dev, st.st_ino}];
  return waited;
}

void FileLocks::Relocked(const FileKey& old_key, const FileKey& new_key) {
  Unlocked(old_key);
  std::lock_guard<std::mutex> lock(mutex_);
  ++locks_[new_key];
}

void FileLocks::Unlocked(const FileKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto held = locks_.find(key); held != locks_.end() && --held->second == 0) locks_.erase(held);
}

}  // namespace folder
