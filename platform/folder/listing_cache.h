// The listings of a folder drive's folders as the walk used them: kept within a bound, patched
// in place by the drive's own changes, and the host folder of a DOS path remembered.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/drive.h"

namespace folder {

struct HostEntry {
  std::string host;  // name on the host
  DirEntry dos;
  bool link = false;  // a host link that stays inside the drive
};

struct Listed {
  std::vector<HostEntry> entries;  // sorted by DOS name, without "." and ".."
  std::vector<DirEntry> dos;       // what a find lists
};

// The entry of a listing with the DOS name `name`, or null.
const HostEntry* Lookup(const Listed& listed, const std::string& name);
// Does a listing hold a subfolder (not a link) to read?
bool HasSubfolders(const Listed& listed);

// Folder listings kept at once.
inline constexpr size_t kCachedFolders = 16384;
// Entries of the listings the walk has used and no search holds any more (about 5 MB).
inline constexpr size_t kUsedEntries = 24576;

class ListingCache {
 public:
  using Listing = std::shared_ptr<Listed>;

  // The listing kept for a folder, or null.
  Listing Find(const std::string& rel);
  bool Holds(const std::string& rel);
  size_t Folders();
  std::vector<std::pair<std::string, Listing>> All();
  // Keeps a listing the walk used; listings over the bound go, the oldest first, except
  // this one and those a search still holds (a walk's folders above the one it is in).
  // `other_folders`: the listings kept elsewhere (read ahead), which count to the bound.
  void Keep(const std::string& rel, const Listing& listed, size_t other_folders);

  // Patches in place after a change of the drive. The attributes of the entry `entry` of the
  // listing `from` of `folder` (the one kept, or an older one holding the same name): a search
  // under way in the folder sees the change, as it would on a disk.
  void SetAttributes(const std::string& folder, const Listed& from, const HostEntry& entry,
                     uint8_t attributes);
  // The size and time stamp of a file from `st` (null: not known); the listing goes when the
  // file is not in it.
  void SetFile(const std::string& folder, const std::string& dos_name, const struct stat* st);
  // A folder's listing goes stale (`folder`), or every one (folders that move or go).
  void Forget(const std::string& folder);
  void ForgetAll();

  // Every change moves the write generation on (an open file's length is good while it stays).
  uint64_t generation() const { return generation_; }

  // The walk's thread only: the listing asked for last, and the host folders of DOS paths.
  const Listing* Last(const std::string& rel) const {
    return last_listed_ && last_listed_rel_ == rel ? &last_listed_ : nullptr;
  }
  void SetLast(const std::string& rel, Listing listed) {
    last_listed_rel_ = rel;
    last_listed_ = std::move(listed);
  }
  // The host folder of a DOS folder (its listings from `list`, a function from a host folder to
  // DosResult<Listing>), remembered: the walks ask again and again. The string answered stays
  // until the next call or ForgetAll.
  template <class ListFn>
  DosResult<const std::string*> HostFolder(std::span<const std::string> directory, ListFn&& list);

 private:
  void Changed() { ++generation_; }
  void Unkeep(std::map<std::string, Listing>::iterator kept);  // with the mutex held
  void DropLastIf(const std::string& folder, const Listed* unless);
  Listed* KeptLocked(const std::string& folder);  // the listing kept for `folder`, or null

  std::mutex mutex_;  // the listings: the read-ahead's threads ask which are kept
  std::map<std::string, Listing> cache_;
  std::deque<std::string> cache_order_;  // in the order the walk took them
  size_t used_entries_ = 0;
  std::atomic<uint64_t> generation_ = 1;
  std::map<std::string, std::string> folders_;  // "\\GAMES\\OLD" -> host folder
  DosPath last_path_;                           // the folder asked for last, and its host folder
  std::string last_directory_;  // (empty: nothing remembered; the root needs no lookup)
  std::string last_listed_rel_;
  Listing last_listed_;
};

template <class ListFn>
DosResult<const std::string*> ListingCache::HostFolder(std::span<const std::string> directory,
                                                       ListFn&& list) {
  if (!last_directory_.empty() &&
      std::equal(directory.begin(), directory.end(), last_path_.begin(), last_path_.end()))
    return &last_directory_;
  std::string key;
  for (const auto& part : directory) {
    key += '\\';
    key += part;
  }
  if (auto known = folders_.find(key); known != folders_.end()) {
    last_path_.assign(directory.begin(), directory.end());
    last_directory_ = known->second;
    return &last_directory_;
  }
  std::string rel;
  for (const auto& part : directory) {
    auto listing = list(rel);
    if (!listing) return DosFail(listing.error());
    const HostEntry* e = Lookup(**listing, part);
    if (e == nullptr || !(e->dos.attributes & kAttrDirectory))
      return DosFail(DosError::kPathNotFound);
    rel = rel.empty() ? e->host : rel + "/" + e->host;
  }
  if (folders_.size() >= 16384) folders_.clear();
  return &folders_.emplace(std::move(key), std::move(rel)).first->second;
}

}  // namespace folder
