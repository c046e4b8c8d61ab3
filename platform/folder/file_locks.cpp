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
  for (int tries = 0; fd >= 0 && tries < 100; ++tries) {
    struct stat st {};
    // Without `seen` (no file of this run locked) the lock is taken first. Else the file's
    // key tells whether a handle of this run holds it already.
    if (tries > 0 || seen != nullptr) {
      if (tries == 0)
        st = *seen;
      else if (fstat(fd, &st) != 0)
        break;
      if (!S_ISREG(st.st_mode)) {
        errno = ENOENT;
        break;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      for (auto& [id, held] : held_) {
        if (held.key == FileKey{st.st_dev, st.st_ino}) {
          ++held.handles;
          lock = id;
          return fd;
        }
      }
    }
    // Granted at once or after a wait, the descriptor must still be the file under the name:
    // another run may have replaced it (a repair) and finished, before the lock or while this
    // run waited. A file without a name is opened again by its name.
    if (WaitForRunLock(fd, rel, true)) waited = true;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      lock = Keep(FileKey{st.st_dev, st.st_ino});
      return fd;
    }
    if (!S_ISREG(st.st_mode)) {
      errno = ENOENT;
      break;
    }
    close(fd);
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
