/*
 * Keeps folder listings in a map keyed by folder path, under a mutex, with a deque that records
 * the order they were kept so that Keep can drop the oldest ones. A change call (SetAttributes,
 * SetFile, Forget, ForgetAll) moves the generation on, then either patches a kept listing in place
 * or drops it. In a listing, `dos` holds some leading entries followed by the same entries as
 * `entries`, in the same order, so a patch writes both. Lookup binary-searches `entries` by DOS
 * name, so they must stay sorted.
 */
#include "platform/folder/listing_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "platform/dos_stamp.h"

namespace folder {

const HostEntry* Lookup(const Listed& listed, const std::string& name) {
  auto it =
      std::lower_bound(listed.entries.begin(), listed.entries.end(), name,
                       [](const HostEntry& e, const std::string& n) { return e.dos.name < n; });
  // lower_bound only gives the first name not below `name`, so equality is checked before
  // answering.
  if (it == listed.entries.end() || it->dos.name != name) return nullptr;
  return &*it;
}

bool HasSubfolders(const Listed& listed) {
  return std::any_of(listed.entries.begin(), listed.entries.end(), [](const HostEntry& e) {
    return (e.dos.attributes & kAttrDirectory) && !e.link;
  });
}

ListingCache::Listing ListingCache::Find(const std::string& rel) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto kept = cache_.find(rel);
  return kept == cache_.end() ? nullptr : kept->second;
}

bool ListingCache::Holds(const std::string& rel) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.count(rel) > 0;
}

size_t ListingCache::Folders() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.size();
}

std::vector<std::pair<std::string, ListingCache::Listing>> ListingCache::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {cache_.begin(), cache_.end()};
}

void ListingCache::Keep(const std::string& rel, const Listing& listed, size_t other_folders) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A folder already kept keeps its old listing, and the entry count is not added twice.
  if (!cache_.try_emplace(rel, listed).second) return;
  used_entries_ += listed->entries.size();
  cache_order_.push_back(rel);
  // Eviction stops as soon as both bounds hold. It skips the listing just kept and any listing
  // someone else still holds (use_count above one). Names whose listing has already gone from the
  // map are removed from the order as they are met.
  for (auto it = cache_order_.begin();
       (used_entries_ > kUsedEntries || cache_.size() + other_folders > kCachedFolders) &&
       it != cache_order_.end();) {
    auto kept = cache_.find(*it);
    if (kept == cache_.end()) {
      it = cache_order_.erase(it);
    } else if (kept->first == rel || kept->second.use_count() > 1) {
      ++it;
    } else {
      Unkeep(kept);
      it = cache_order_.erase(it);
    }
  }
}

void ListingCache::Unkeep(std::map<std::string, Listing>::iterator kept) {
  // The min keeps the unsigned count from wrapping below zero.
  used_entries_ -= std::min(used_entries_, kept->second->entries.size());
  cache_.erase(kept);
}

Listed* ListingCache::KeptLocked(const std::string& folder) {
  // The listing asked for last is the one kept for its folder: it was kept when it was asked
  // for, a kept listing that another holds never goes for the bound, and the last one is
  // dropped whenever its folder's goes.
  if (last_listed_ && last_listed_rel_ == folder) return last_listed_.get();
  auto kept = cache_.find(folder);
  return kept == cache_.end() ? nullptr : kept->second.get();
}

void ListingCache::DropLastIf(const std::string& folder, const Listed* unless) {
  if (last_listed_rel_ == folder && last_listed_.get() != unless) last_listed_.reset();
}

void ListingCache::SetAttributes(const std::string& folder, const Listed& from,
                                 const HostEntry& entry, uint8_t attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Changed();
  Listed* kept = KeptLocked(folder);
  if (kept == nullptr) {
    DropLastIf(folder, nullptr);
    return;
  }
  Listed& listed = *kept;
  // Example: with 5 find entries and 3 host entries, dots is 2, so host entry 1 sits at dos[3].
  size_t dots = listed.dos.size() - listed.entries.size();
  // The entry is where it was found while the listing is the one it was found in.
  if (const HostEntry* e = &listed == &from ? &entry : Lookup(listed, entry.dos.name);
      e != nullptr) {
    // The subtraction is valid because e points into listed.entries, either as `entry` itself or
    // as Lookup's result.
    size_t i = static_cast<size_t>(e - listed.entries.data());
    listed.entries[i].dos.attributes = attributes;
    listed.dos[dots + i].attributes = attributes;
  }
  DropLastIf(folder, kept);
}

void ListingCache::SetFile(const std::string& folder, const std::string& dos_name,
                           const struct stat* st) {
  std::lock_guard<std::mutex> lock(mutex_);
  Changed();
  auto cached = cache_.find(folder);
  bool updated = false;
  if (st != nullptr && cached != cache_.end()) {
    Listed& listed = *cached->second;
    size_t dots = listed.dos.size() - listed.entries.size();
    for (size_t i = 0; i < listed.entries.size(); ++i) {
      DirEntry& e = listed.entries[i].dos;
      if (e.name != dos_name || (e.attributes & kAttrDirectory)) continue;
      // Sizes above 32 bits are clamped to UINT32_MAX. Folders with the same name are skipped.
      e.size = static_cast<uint32_t>(std::min<off_t>(st->st_size, UINT32_MAX));
      ToDosStamp(st->st_mtime, e.time, e.date);
      listed.dos[dots + i] = e;
      updated = true;
    }
  }
  const Listed* patched = updated ? cached->second.get() : nullptr;
  // With st null, or with no file of that name, the kept listing is dropped instead of patched.
  if (!updated && cached != cache_.end()) Unkeep(cached);
  DropLastIf(folder, patched);
}

void ListingCache::Forget(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto kept = cache_.find(folder); kept != cache_.end()) Unkeep(kept);
  DropLastIf(folder, nullptr);
  Changed();
}

void ListingCache::ForgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_listed_.reset();
  // Emptying last_directory_ turns off HostFolder's shortcut for the last path, along with the
  // cleared folders_ map.
  last_directory_.clear();
  cache_.clear();
  cache_order_.clear();
  used_entries_ = 0;
  folders_.clear();
  Changed();
}

}  // namespace folder
