/*
 * Walks the directory tree depth first with an explicit stack of directory clusters, claiming
 * every cluster of each live entry's chain in a local used map. A directory that fails to load, or
 * a chain that reaches a cluster some earlier chain already claimed, marks the volume damaged. For
 * each subdirectory it records which entry slot owns its first cluster, and it queues that
 * directory to be walked. Directories are queued only from chains that claimed nothing twice, so
 * each directory is walked at most once.
 */
#include "platform/fat/health.h"

#include "platform/bytes.h"
#include "platform/fat/dir_entry.h"
#include "platform/fat/directory_cache.h"
#include "platform/fat/fat_table.h"

void VolumeHealth::Survey(FatDirectoryCache& directories, FatTable& fat) {
  if (surveyed_) return;
  surveyed_ = true;
  directory_owner_.assign(size_t{g_.highest_cluster()} + 1, 0);
  std::vector<bool> used(size_t{g_.highest_cluster()} + 1, false);
  // The walk starts from the directory that Load(0) gives.
  std::vector<uint16_t> pending{0};
  while (!pending.empty()) {
    uint16_t cluster = pending.back();
    pending.pop_back();
    auto loaded = directories.Load(cluster);
    if (!loaded) {
      Damaged();
      continue;
    }
    std::shared_ptr<const FatDirectory> dir = *loaded;
    for (uint32_t i = 0; i < dir->entry_count(); ++i) {
      auto e = dir->entry(i);
      // A first byte of 0 marks the end of the used entries, so nothing after it is read.
      if (e[0] == 0) break;
      if (!IsLive(e) || (e[kDirAttributes] & kAttrVolume)) continue;
      std::string name = EntryName(e);
      // "." and ".." repeat the chains of this directory and its parent; claiming them again would
      // look like damage.
      if (name == "." || name == "..") continue;
      uint16_t first = Le16(e, kDirCluster);
      // A first cluster of 0 means the entry has no clusters, so there is nothing to claim.
      if (first == 0) continue;
      auto chain = fat.Chain(first);  // a broken chain is damage, marked there
      if (!chain) continue;
      bool claimed = false;
      for (uint16_t c : *chain) {
        // Every cluster is marked even after a clash. For example, if chain A is {5,6} and chain B
        // is {6,7}, B is damage, and 7 still counts as used for later chains.
        claimed = claimed || used[c];
        used[c] = true;
      }
      if (claimed) {
        Damaged();
        continue;
      }
      if (e[kDirAttributes] & kAttrDirectory) {
        directory_owner_[first] = directories.SlotAt(*dir, i);
        pending.push_back(first);
      }
    }
  }
}
