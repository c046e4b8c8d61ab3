// Two runs must never repair one file at once: a file a folder drive opens for writing holds a
// run lock (run_lock.h) until it is closed, and another run waits for it, with a line on
// standard error. One lock a file in this run, however many handles.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/folder/host_file.h"

namespace folder {

class FileLocks {
 public:
  // Does this run hold no file locked?
  bool None();
  // Locks `fd` (opened for writing the entry `rel`). When the run that held it replaced the
  // file meanwhile (a repair), the name is opened again (`reopen`), so the waiting run reads
  // what that repair left. The descriptor to use (fd or its successor), or -1; `lock` the lock
  // it holds, `waited` set when it waited for another run. `seen`: the descriptor's stat when
  // the caller has just taken it; without it (the caller found no file of this run locked:
  // None), the lock is taken first.
  int Lock(int fd, const std::string& rel, const std::function<int()>& reopen, LockId& lock,
           bool& waited, const struct stat* seen);
  // The lock moved to a file's replacement (its key `key`): the lock it holds now.
  LockId Relocked(LockId lock, const FileKey& key);
  // A handle let its lock go.
  void Unlocked(LockId lock);

 private:
  struct Held {
    FileKey key;
    int handles;
  };
  LockId Keep(const FileKey& key);  // with the mutex held

  std::mutex mutex_;             // the map
  std::map<LockId, Held> held_;  // files this run holds locked
  LockId next_ = 1;
};

}  // namespace folder
