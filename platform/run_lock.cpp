/*
 * Uses fcntl open-file-description locks so that two runs don't write one host file together;
 * LockImage locks each image once per process, keyed by its device and inode.
 */
#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "platform/host_process.h"

bool WaitForRunLock(int fd, const std::string& path, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return false;
  if (errno != EAGAIN && errno != EACCES) return false;  // a file system without locks
  fprintf(stderr, "waiting for another run to finish with %s\n", ShownValue(path).c_str());
  // A wait cut short by a signal is retried; any other failure ends the loop.
  while (fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
  }
  return true;
}

void LockImage(int fd, const std::string& path, bool write_protected) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> locked;
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  {
    std::lock_guard<std::mutex> hold(mutex);
    // The mutex guards the set across threads; an image already in the set returns without waiting
    // again.
    if (!locked.insert({st.st_dev, st.st_ino}).second) return;
  }
  WaitForRunLock(fd, path, !write_protected);
}
