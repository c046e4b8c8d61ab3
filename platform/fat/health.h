// The health of a volume: damage seen anywhere stops every later write, and one survey of the
// directory tree, before the first write and the first directory entered, finds the damage
// that only the whole tree shows.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dos_types.h"
#include "platform/fat/volume.h"

class FatDirectoryCache;
class FatTable;

class VolumeHealth {
 public:
  explicit VolumeHealth(const FatVolume& volume) : g_(volume.geometry()) {}

  // Damage seen: the service fails, and the image is never written again.
  DosError Damaged() {
    damaged_ = true;
    return DosError::kGeneralFailure;
  }
  bool damaged() const { return damaged_; }

  // One pass over the directory tree as it stands (a no-op until Resurvey): every cluster
  // that a chain uses, so that a used cluster marked free (the allocator would hand it out)
  // or one claimed by two chains is seen as damage before anything is written; and the entry
  // that owns each directory, so that a walk enters a directory only through that entry (an
  // entry pointing back at an ancestor, or at another entry's directory, fails as damage).
  // Each cluster is claimed once, so the pass is bounded by the volume.
  void Survey(FatDirectoryCache& directories, FatTable& fat);
  // The tree may have changed under the survey (absolute writes): the next need runs it again.
  void Resurvey() { surveyed_ = false; }

  // The place of the entry that owns a directory (by its first cluster), as surveyed and
  // kept up to date by the directories made and removed since.
  uint64_t Owner(uint32_t cluster) const { return directory_owner_[cluster]; }
  void SetOwner(uint32_t cluster, uint64_t entry_at) { directory_owner_[cluster] = entry_at; }

 private:
  const FatGeometry& g_;
  bool damaged_ = false;
  bool surveyed_ = false;                  // Survey has run on the tree as it stands
  std::vector<uint64_t> directory_owner_;  // directory's first cluster -> its entry's place
};
