// Two runs must never repair one file at once: a file a folder drive changes holds a run lock
// (run_lock.h) from its first change, or from its opening for writing while another file of
// this run is open for writing, until it is closed; another run waits for it, with a line on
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
  // Locks `fd` (opened for writing the entry `rel`, `seen` its stat). When the run that held
  // it replaced the file meanwhile (a repair), the name is opened again (`reopen`), so the
  // waiting run reads what that repair left. The descriptor to use (fd or its successor), or
  // -1; `key` the file's, `waited` set when it waited for another run.
  int Lock(int fd, const std::string& rel, const std::function<int()>& reopen, FileKey& key,
           bool& waited, const struct stat& seen);
  // Locks the file of a handle that has read it unlocked (this run holds no other lock):
  // `st` its stat once locked. True when it waited for another run.
  bool LockRead(int fd, const std::string& rel, struct stat& st);
  // The lock moved to a file's replacement, or a handle let it go.
  void Relocked(const FileKey& old_key, const FileKey& new_key);
  void Unlocked(const FileKey& key);

 private:
  std::mutex mutex_;              // the map
  std::map<FileKey, int> locks_;  // files this run holds locked, and how many handles each
};

}  // namespace folder
