#include "platform/folder/read_ahead.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>

#include "platform/folder/host_root.h"

namespace folder {
namespace {

// The cores this process may run on (a container or a pinned run may have fewer than the
// machine).
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

bool WalkOrder::operator()(const std::string& a, const std::string& b) const {
  if (breadth_first) {
    auto depth_a = std::count(a.begin(), a.end(), '/'),
         depth_b = std::count(b.begin(), b.end(), '/');
    if (depth_a != depth_b) return depth_a < depth_b;
  }
  // "A/B" comes before "A-B": the separator sorts before every name character.
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

ReadAhead::ReadAhead(FolderSource& source, unsigned readers) : source_(source), readers_(readers) {}

void ReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  want_read_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

ReadAhead::Listing ReadAhead::Take(const std::string& rel) {
  std::unique_lock<std::mutex> lock(mutex_);
  read_.wait(lock, [&] { return !in_flight_.count(rel); });
  auto held = ahead_.find(rel);
  if (held == ahead_.end()) return nullptr;
  Listing listed = held->second;
  bool readers_full = ahead_entries_ >= kAheadEntries;
  Drop(held);
  while (!ahead_order_.empty() && !ahead_.count(ahead_order_.front())) ahead_order_.pop_front();
  if (readers_full && ahead_entries_ < kAheadEntries) want_read_.notify_all();
  return listed;
}

// The whole tree below a folder the walk lists is read ahead, in the order a walk needs it:
// each folder read puts its subfolders at the front of the queue (depth first, in name order),
// so the readers stay ahead of the walk however deep it goes; for a walk that goes level by
// level, at the back. Every folder is read once: one listed is not queued again.
void ReadAhead::Follow(const std::string& rel, const Listed& listed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A program that lists a subfolder walks the tree: from then on the readers go deep, below
  // what they have read already too. One that lists only its root gets the root's subfolders
  // read ahead, no more.
  size_t queued = 0;
  if (!rel.empty() && !walking_) {
    walking_ = true;
    std::map<std::string, Listing> held(ahead_.begin(), ahead_.end());
    for (auto& [kept, kept_listing] : source_.AllKept()) held.emplace(kept, kept_listing);
    for (const auto& [kept, kept_listing] : held) queued += QueueSubfolders(kept, *kept_listing);
  }
  // A folder above where the walk is, listed again on the way to a path, is no step of it:
  // what lies below it was queued when the walk listed it.
  if (Encloses(rel, walk_position_) && rel != walk_position_) return;
  // A walk that lists a folder with subfolders and next goes anywhere but into one of them
  // takes the tree level by level: the readers do too, from then on.
  if (!breadth_first_ && last_had_subfolders_ && rel != last_rel_ && ParentOf(rel) != last_rel_) {
    breadth_first_ = true;
    std::set<std::string, WalkOrder> level_by_level(WalkOrder{.breadth_first = true});
    level_by_level.insert(queue_.begin(), queue_.end());
    queue_.swap(level_by_level);
  }
  last_rel_ = rel;
  last_had_subfolders_ = HasSubfolders(listed);
  // Where the walk is: the furthest folder it has listed. Going back to one it had passed
  // starts another walk: what has gone since is read ahead again, from there on.
  const WalkOrder& order = queue_.key_comp();
  if (order(rel, walk_position_)) {
    queued_.clear();
    walk_position_ = rel;
    for (std::string above = rel; !above.empty();) {
      above = ParentOf(above);
      Listing kept = source_.KeptListing(above);
      if (!kept)
        if (auto held = ahead_.find(above); held != ahead_.end()) kept = held->second;
      if (kept) queued += QueueSubfolders(above, *kept);
    }
  } else if (order(walk_position_, rel)) {
    walk_position_ = rel;
  }
  queued += QueueSubfolders(rel, listed);
  // What the walk has gone past is not read ahead any more, and what was read ahead of it
  // there (folders it did not enter) goes.
  queue_.erase(queue_.begin(), queue_.lower_bound(walk_position_));
  while (!ahead_order_.empty()) {
    auto oldest = ahead_.find(ahead_order_.front());
    if (oldest != ahead_.end()) {
      if (!order(oldest->first, walk_position_) || Encloses(oldest->first, walk_position_)) break;
      Drop(oldest);
    }
    ahead_order_.pop_front();
  }
  if (queue_.empty()) return;
  if (threads_.empty()) {
    unsigned cores = UsableCores();
    unsigned readers = readers_ > 0 ? readers_ : cores >= 4 ? 3 : cores >= 2 ? 2 : 1;
    // Signals are the walk's thread's: a handler there finds the drive standing still.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (unsigned i = 0; i < readers; ++i) threads_.emplace_back([this] { Serve(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (queued > 0) want_read_.notify_all();
}

void ReadAhead::Changed(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto held = ahead_.find(folder); held != ahead_.end()) Drop(held);
  if (auto reading = in_flight_.find(folder); reading != in_flight_.end()) reading->second = true;
}

void ReadAhead::ChangedAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ahead_.clear();
  ahead_order_.clear();
  ahead_entries_ = 0;
  queue_.clear();
  queued_.clear();
  walk_position_.clear();
  for (auto& [rel, changed] : in_flight_) changed = true;
}

size_t ReadAhead::Folders() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ahead_.size();
}

size_t ReadAhead::Entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ahead_entries_;
}

void ReadAhead::WaitSettled() {
  std::unique_lock<std::mutex> lock(mutex_);
  read_.wait(lock, [&] {
    return in_flight_.empty() && (queue_.empty() || ahead_entries_ >= kAheadEntries);
  });
}

size_t ReadAhead::QueueSubfolders(const std::string& rel, const Listed& listed) {
  size_t queued = 0;
  size_t kept_folders = source_.KeptFolders();
  for (const auto& e : listed.entries) {
    if (!(e.dos.attributes & kAttrDirectory) || e.link) continue;
    if (queue_.size() >= kReadAheadFolders || ahead_.size() + kept_folders >= kCachedFolders) break;
    std::string child = Child(rel, e.host);
    if (ahead_.count(child) || in_flight_.count(child) || source_.Kept(child) ||
        !queued_.insert(child).second)
      continue;
    queue_.insert(std::move(child));
    ++queued;
  }
  return queued;
}

void ReadAhead::Keep(const std::string& rel, const Listing& listed) {
  if (!ahead_.emplace(rel, listed).second) return;
  ahead_entries_ += listed->entries.size();
  ahead_order_.push_back(rel);
}

void ReadAhead::Drop(std::map<std::string, Listing>::iterator held) {
  ahead_entries_ -= std::min(ahead_entries_, held->second->entries.size());
  ahead_.erase(held);
}

void ReadAhead::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    read_.notify_all();  // (WaitSettled: the readers may be coming to rest)
    // Readers stop while their share of listings waits for the walk.
    want_read_.wait(
        lock, [&] { return stopping_ || (!queue_.empty() && ahead_entries_ < kAheadEntries); });
    if (stopping_) return;
    std::string rel = *queue_.begin();
    queue_.erase(queue_.begin());
    if (ahead_.count(rel) || in_flight_.count(rel) || source_.Kept(rel)) continue;
    in_flight_[rel] = false;
    lock.unlock();
    auto read = source_.Read(rel);
    lock.lock();
    bool changed = in_flight_[rel];
    in_flight_.erase(rel);
    // A read that a change of its folder overtook is dropped (changes elsewhere do not matter).
    if (read && !changed && !source_.Kept(rel) &&
        ahead_.size() + source_.KeptFolders() < kCachedFolders) {
      Keep(rel, *read);
      if (walking_ && QueueSubfolders(rel, **read) > 0) want_read_.notify_all();
    }
  }
}

}  // namespace folder
