#include "platform/folder/file_locks.h"

#include <unistd.h>

#include <cerrno>

#include "platform/run_lock.h"

namespace folder {

bool FileLocks::None() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.empty();
}

LockId FileLocks::Keep(const FileKey& key) {
  held_[next_] = Held{key, 1};
  return next_++;
}

int FileLocks::Lock(int fd, const std::string& rel, const std::function<int()>& reopen,
                    LockId& lock, bool& waited, const struct stat* seen) {
  if (seen == nullptr) {
    // The lock is taken first. Granted at once or after a wait, the descriptor must still be
    // the file under the name: another run may have replaced it (a repair) between the open
    // and the lock, and finished. A file without a name is opened again by its name.
    if (WaitForRunLock(fd, rel, true)) waited = true;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      lock = Keep(FileKey{st.st_dev, st.st_ino});
      return fd;
    }
    bool regular = S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
      errno = ENOENT;
      return -1;
    }
    fd = reopen();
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
    FileKey key{st.st_dev, st.st_ino};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (auto& [id, held] : held_) {
        if (held.key == key) {
          ++held.handles;
          lock = id;
          return fd;
        }
      }
    }
    if (WaitForRunLock(fd, rel, true)) waited = true;
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      lock = Keep(key);
      return fd;
    }
    close(fd);  // replaced while we waited: the name holds another file now
    fd = reopen();
  }
  if (fd >= 0) close(fd);
  return -1;
}

LockId FileLocks::Relocked(LockId lock, const FileKey& key) {
  Unlocked(lock);
  std::lock_guard<std::mutex> hold(mutex_);
  return Keep(key);
}

void FileLocks::Unlocked(LockId lock) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (auto held = held_.find(lock); held != held_.end() && --held->second.handles == 0)
    held_.erase(held);
}

}  // namespace folder
