// The read-ahead of a folder drive: a few threads that read the folders below the one the walk
// lists before it asks for them, in the order it will (depth first in name order, or level by
// level once the walk goes so), within a bound of entries read and not yet used. Folders the
// walk has gone past are not read any more, and what was read of them goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folder/listing_cache.h"

namespace folder {

// Folders queued for reading ahead.
inline constexpr size_t kReadAheadFolders = 16384;
// Entries of the listings read ahead and not yet used by the walk (about 2 MB): memory stays
// the same however large the tree.
inline constexpr size_t kAheadEntries = 8192;

// What the read-ahead asks of the drive.
class FolderSource {
 public:
  using Listing = std::shared_ptr<Listed>;
  virtual ~FolderSource() = default;
  // Reads a folder from the host (on a reader's thread).
  virtual DosResult<Listing> Read(const std::string& rel) = 0;
  // The listings the walk has used and that are kept: whether one is, how many, one, all.
  virtual bool Kept(const std::string& rel) = 0;
  virtual size_t KeptFolders() = 0;
  virtual Listing KeptListing(const std::string& rel) = 0;
  virtual std::vector<std::pair<std::string, Listing>> AllKept() = 0;
};

// The order a walk lists folders in: depth first (a folder, all that lies below it, then the
// next one), or level by level.
struct WalkOrder {
  bool breadth_first = false;
  bool operator()(const std::string& a, const std::string& b) const;
};

class ReadAhead {
 public:
  using Listing = std::shared_ptr<Listed>;
  // `readers`: the threads to read with (0: by the cores this process may use).
  explicit ReadAhead(FolderSource& source, unsigned readers = 0);
  ~ReadAhead() { Stop(); }
  void Stop();  // the readers stop
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The listing read ahead for a folder, taken out (the walk now uses it), or null. A folder
  // being read is waited for, never read twice.
  Listing Take(const std::string& rel);
  // The walk has listed a folder: what lies below it is queued, and what it went past goes.
  void Follow(const std::string& rel, const Listed& listed);
  // A folder changed (a read of it under way is not kept), or everything did.
  void Changed(const std::string& folder);
  void ChangedAll();
  // Listings held, and their entries.
  size_t Folders();
  size_t Entries();
  // Waits until no reader is reading and none can go on (nothing queued, or the bound
  // reached).
  void WaitSettled();

 private:
  // With the mutex held.
  size_t QueueSubfolders(const std::string& rel, const Listed& listed);
  void Keep(const std::string& rel, const Listing& listed);
  void Drop(std::map<std::string, Listing>::iterator held);
  void Serve();

  FolderSource& source_;
  const unsigned readers_;
  std::mutex mutex_;                      // every field below
  std::map<std::string, Listing> ahead_;  // listings read ahead, not yet taken by the walk
  std::deque<std::string> ahead_order_;   // in the order read
  size_t ahead_entries_ = 0;
  std::set<std::string, WalkOrder> queue_;  // folders to read ahead, the next first
  std::set<std::string> queued_;            // every folder queued in this walk, to queue each once
  std::string walk_position_;               // the furthest folder this walk has listed
  std::map<std::string, bool> in_flight_;   // folders being read, and whether they changed since
  bool stopping_ = false;
  bool walking_ = false;              // a subfolder has been listed: read the whole tree ahead
  bool breadth_first_ = false;        // the walk goes level by level: so do the readers
  bool last_had_subfolders_ = false;  // of the walk's last listing
  std::string last_rel_;
  std::condition_variable want_read_, read_;
  std::vector<std::thread> threads_;
};

}  // namespace folder
