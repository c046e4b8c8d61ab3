/*
 * Keeps a mutex-guarded set of host paths: KeepTemporary adds one, ForgetTemporary drops it,
 * RemoveTemporaries deletes each one still kept and empties the set.
 */
#include "collection/temporaries.h"

#include <filesystem>
#include <mutex>
#include <set>

namespace {

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& Kept() {
  static std::set<std::string> kept;
  return kept;
}

}  // namespace

void KeepTemporary(const std::string& path) {
  std::lock_guard lock(Mutex());
  Kept().insert(path);
}

void ForgetTemporary(const std::string& path) {
  std::lock_guard lock(Mutex());
  Kept().erase(path);
}

void RemoveTemporaries() {
  std::lock_guard lock(Mutex());
  std::error_code ec;
  // Errors go to ec and are ignored, so a path that cannot be removed does not stop the rest.
  for (const std::string& path : Kept()) std::filesystem::remove_all(path, ec);
  Kept().clear();
}
