// The folder drive's read-ahead on a tree held in memory: the order it reads in, its bound on
// entries read and not yet used, and the folders the walk left behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/folder/read_ahead.h"

namespace {

using folder::Listed;
using Listing = std::shared_ptr<Listed>;

// A tree of folders (each with its subfolders and a number of files) that logs the folders
// the read-ahead reads, and keeps what the walk used as the drive's listing cache does.
class Tree final : public folder::FolderSource {
 public:
  void Add(const std::string& rel, std::vector<std::string> subfolders, int files = 0) {
    folders_[rel] = {std::move(subfolders), files};
  }
  Listing Build(const std::string& rel) const {
    auto listed = std::make_shared<Listed>();
    const auto& [subfolders, files] = folders_.at(rel);
    for (const std::string& name : subfolders)
      listed->entries.push_back({name, DirEntry{name, kAttrDirectory, 0, 0, 0}, false});
    for (int i = 0; i < files; ++i) {
      std::string name = "F" + std::to_string(i);
      listed->entries.push_back({name, DirEntry{name, kAttrArchive, 0, 0, 0}, false});
    }
    return listed;
  }
  // The walk lists a folder: read ahead, or read by itself; kept; followed.
  void Walk(folder::ReadAhead& read_ahead, const std::string& rel) {
    Listing listed = read_ahead.Take(rel);
    if (!listed) listed = Build(rel);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_[rel] = listed;
    }
    read_ahead.Follow(rel, *listed);
  }
  std::vector<std::string> Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  void WaitForReads(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    logged_.wait(lock, [&] { return reads_.size() >= n; });
  }
  std::mutex gate;  // held: reads stop before they return

  DosResult<Listing> Read(const std::string& rel) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads_.push_back(rel);
    }
    logged_.notify_all();
    std::lock_guard<std::mutex> pass(gate);
    return Build(rel);
  }
  bool Kept(const std::string& rel) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.count(rel) > 0;
  }
  size_t KeptFolders() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }
  Listing KeptListing(const std::string& rel) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto kept = kept_.find(rel);
    return kept == kept_.end() ? nullptr : kept->second;
  }
  std::vector<std::pair<std::string, Listing>> AllKept() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return {kept_.begin(), kept_.end()};
  }

 private:
  std::map<std::string, std::pair<std::vector<std::string>, int>> folders_;
  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<std::string> reads_;
  std::map<std::string, Listing> kept_;
};

using Reads = std::vector<std::string>;

TEST(FolderReadAhead, ReadsTheRootsFoldersThenTheTreeDepthFirstInNameOrder) {
  Tree tree;
  tree.Add("", {"B", "A"});
  tree.Add("A", {"A2", "A1"});
  tree.Add("A/A1", {"X"});
  tree.Add("A/A1/X", {});
  tree.Add("A/A2", {});
  tree.Add("B", {"B1"});
  tree.Add("B/B1", {});
  folder::ReadAhead read_ahead(tree, 1);
  // Listing only the root reads its folders, no deeper.
  tree.Walk(read_ahead, "");
  read_ahead.WaitSettled();
  EXPECT_EQ(tree.Reads(), (Reads{"A", "B"}));
  // Listing a subfolder is a walk: the rest of the tree, each folder's subfolders first.
  tree.Walk(read_ahead, "A");
  read_ahead.WaitSettled();
  EXPECT_EQ(tree.Reads(), (Reads{"A", "B", "A/A1", "A/A1/X", "A/A2", "B/B1"}));
  // The walk takes what was read; nothing is read twice.
  for (const char* rel : {"A/A1", "A/A1/X", "A/A2", "B", "B/B1"}) {
    EXPECT_NE(read_ahead.Take(rel), nullptr) << rel;
    tree.Walk(read_ahead, rel);
  }
  read_ahead.WaitSettled();
  EXPECT_EQ(tree.Reads().size(), 6u);
  EXPECT_EQ(read_ahead.Folders(), 0u);
}

TEST(FolderReadAhead, StopsAtItsBoundOfEntriesNotYetUsed) {
  Tree tree;
  std::vector<std::string> folders;
  for (int i = 0; i < 20; ++i) {
    folders.push_back("D" + std::to_string(100 + i));
    tree.Add(folders.back(), {}, 1000);
  }
  tree.Add("", folders);
  folder::ReadAhead read_ahead(tree, 1);
  tree.Walk(read_ahead, "");
  read_ahead.WaitSettled();
  // 8 folders hold 8,000 entries, under the bound: a ninth is read, and then no more.
  EXPECT_EQ(tree.Reads(), Reads(folders.begin(), folders.begin() + 9));
  EXPECT_EQ(read_ahead.Entries(), 9000u);
  ASSERT_GE(folder::kAheadEntries, 8001u);
  ASSERT_LE(folder::kAheadEntries, 9000u);
  // Each folder the walk takes lets one more be read.
  tree.Walk(read_ahead, folders[0]);
  read_ahead.WaitSettled();
  EXPECT_EQ(tree.Reads(), Reads(folders.begin(), folders.begin() + 10));
  EXPECT_EQ(read_ahead.Entries(), 9000u);
}

TEST(FolderReadAhead, FoldersTheWalkLeftBehindAreDroppedAndNotRead) {
  Tree tree;
  tree.Add("", {"A", "B", "C"});
  tree.Add("A", {}, 1);
  tree.Add("B", {"B1", "B2"}, 1);
  tree.Add("B/B1", {});
  tree.Add("B/B2", {});
  tree.Add("C", {}, 1);
  folder::ReadAhead read_ahead(tree, 1);
  tree.Walk(read_ahead, "");
  read_ahead.WaitSettled();
  EXPECT_EQ(tree.Reads(), (Reads{"A", "B", "C"}));
  {
    std::lock_guard<std::mutex> hold(tree.gate);
    tree.Walk(read_ahead, "A");  // B's folders are queued; the reader stops inside B/B1
    tree.WaitForReads(4);
    // The walk goes on at C: B, read ahead and never entered, goes, and B/B2 is not read.
    tree.Walk(read_ahead, "C");
    EXPECT_EQ(read_ahead.Take("B"), nullptr);
  }
  read_ahead.WaitSettled();
  EXPECT_EQ(tree.Reads(), (Reads{"A", "B", "C", "B/B1"}));
}

}  // namespace
