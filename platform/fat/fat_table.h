// The file allocation table: the first copy kept in memory, the sectors changed since the last
// flush, and the next-fit allocator. Entries outside the table (a chain kept open across a new
// boot sector) read as the end of a chain and are never written.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "platform/dos_types.h"
#include "platform/fat/health.h"
#include "platform/fat/volume.h"

class FatTable {
 public:
  FatTable(FatVolume& volume, VolumeHealth& health)
      : volume_(volume), g_(volume.geometry()), health_(health) {}

  // Reads the first FAT copy of the volume's geometry; no sector is marked changed.
  bool Load();

  uint32_t Get(uint32_t cluster) const {
    if (cluster < 2 || cluster > g_.highest_cluster()) return g_.end_of_chain();
    if (g_.fat12) {
      uint16_t w = Le16(table_, cluster + cluster / 2);
      return cluster & 1 ? w >> 4 : w & 0xFFF;
    }
    return Le16(table_, size_t{cluster} * 2);
  }
  void Set(uint32_t cluster, uint32_t value);

  // The clusters of a chain, checked: each inside the volume, no loop, a proper end. A broken
  // chain (one through a free cluster included) is damage.
  DosResult<std::vector<uint16_t>> Chain(uint32_t first);

  // A free cluster, marked as a chain's end; the search goes on after the last one given.
  DosResult<uint16_t> Allocate();
  // The same, its sectors written with zeros (a directory's new cluster).
  DosResult<uint16_t> AllocateZeroed();
  // Marks clusters free.
  void Free(std::span<const uint16_t> clusters);
  // Frees a chain's clusters past the first `keep`; the last one kept ends it.
  void Truncate(std::vector<uint16_t>& chain, size_t keep);
  // Grows a chain towards `clusters` clusters, as far as free clusters allow.
  void Extend(std::vector<uint16_t>& chain, size_t clusters);

  // Every FAT copy gets the changed sectors of the one kept in memory.
  DosError Flush();

  std::span<const uint8_t> bytes() const { return table_; }

 private:
  FatVolume& volume_;
  const FatGeometry& g_;
  VolumeHealth& health_;
  std::vector<uint8_t> table_;  // the first FAT copy
  std::set<uint32_t> dirty_;    // its sectors changed since the last flush
  uint32_t next_free_ = 2;
};
