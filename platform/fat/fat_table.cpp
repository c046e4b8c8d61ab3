/*
 * Keeps the first FAT copy as bytes in memory: Set edits the 12- or 16-bit entries there and
 * records which sectors it touched, and Flush copies just those sectors to every FAT copy on disk.
 * No change reaches the disk before a Flush, so callers flush after each operation. Chain walks
 * links under a length bound, and Allocate searches next-fit from where the last search stopped.
 */
#include "platform/fat/fat_table.h"

bool FatTable::Load() {
  table_.assign(size_t{g_.sectors_per_fat} * g_.bytes_per_sector, 0);
  dirty_.clear();
  return volume_.Read(g_.reserved_sectors, g_.sectors_per_fat, table_.data()) == DosError::kNone;
}

void FatTable::Set(uint32_t cluster, uint32_t value) {
  // Clusters outside the volume are ignored, matching Get, which reads them as a chain's end.
  if (cluster < 2 || cluster > g_.highest_cluster()) return;
  size_t p;
  if (g_.fat12) {
    // A FAT12 entry takes 1.5 bytes. Cluster 5 gives p = 5 + 2 = 7 and, being odd, takes the high
    // 12 bits of the word at bytes 7–8, keeping the low nibble of byte 7 for cluster 4.
    p = cluster + cluster / 2;
    uint16_t w = Le16(table_, p);
    w = cluster & 1 ? static_cast<uint16_t>((w & 0x000F) | (value & 0xFFF) << 4)
                    : static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
    PutLe16(table_, p, w);
  } else {
    p = size_t{cluster} * 2;
    PutLe16(table_, p, static_cast<uint16_t>(value));
  }
  // Both bytes are marked because a FAT12 entry can straddle sectors: with 512-byte sectors,
  // cluster 341 gives p = 511, so its bytes fall in sectors 0 and 1.
  dirty_.insert(static_cast<uint32_t>(p / g_.bytes_per_sector));
  dirty_.insert(static_cast<uint32_t>((p + 1) / g_.bytes_per_sector));
  // Freeing a cluster below the search start moves the start back, so the next allocation finds
  // it.
  if (value == 0 && cluster < next_free_) next_free_ = cluster;
}

DosResult<std::vector<uint16_t>> FatTable::Chain(uint32_t first) {
  std::vector<uint16_t> chain;
  if (first == 0) return chain;
  uint32_t c = first;
  while (true) {
    // No chain can hold more clusters than the volume has, so a loop stops here as damage.
    if (c < 2 || c > g_.highest_cluster() || chain.size() >= g_.cluster_count)
      return DosFail(health_.Damaged());
    chain.push_back(static_cast<uint16_t>(c));
    uint32_t next = Get(c);
    if (next >= g_.end_of_chain()) return chain;
    c = next;
  }
}

DosResult<uint16_t> FatTable::Allocate() {
  for (uint32_t i = 0; i < g_.cluster_count; ++i) {
    // The search wraps around. With cluster_count 100 and next_free_ 100, it tries 100, then 101,
    // then 2.
    uint32_t c = 2 + (next_free_ - 2 + i) % g_.cluster_count;
    if (Get(c) == 0) {
      Set(c, 0xFFFF);
      next_free_ = c + 1 > g_.highest_cluster() ? 2 : c + 1;
      return static_cast<uint16_t>(c);
    }
  }
  return DosFail(DosError::kAccessDenied);
}

DosResult<uint16_t> FatTable::AllocateZeroed() {
  auto c = Allocate();
  if (!c) return c;
  std::vector<uint8_t> zero(g_.cluster_bytes(), 0);
  if (volume_.Write(g_.ClusterSector(*c), g_.sectors_per_cluster, zero.data()) != DosError::kNone) {
    Set(*c, 0);
    return DosFail(DosError::kWriteFault);
  }
  return c;
}

void FatTable::Free(std::span<const uint16_t> clusters) {
  for (uint16_t c : clusters) Set(c, 0);
}

// With keep 0 the whole chain is freed and no end mark is written.
void FatTable::Truncate(std::vector<uint16_t>& chain, size_t keep) {
  if (keep >= chain.size()) return;
  Free(std::span(chain).subspan(keep));
  chain.resize(keep);
  if (keep > 0) Set(chain.back(), 0xFFFF);
}

void FatTable::Extend(std::vector<uint16_t>& chain, size_t clusters) {
  while (chain.size() < clusters) {
    auto c = Allocate();
    if (!c) return;
    if (!chain.empty()) Set(chain.back(), *c);
    chain.push_back(*c);
  }
}

DosError FatTable::Flush() {
  // Each changed sector goes to every copy. A failure returns with dirty_ kept, so a later Flush
  // writes those sectors again.
  for (uint32_t s : dirty_) {
    for (uint32_t k = 0; k < g_.fat_count; ++k) {
      DosError e =
          volume_.Write(uint64_t{g_.reserved_sectors} + uint64_t{k} * g_.sectors_per_fat + s, 1,
                        table_.data() + size_t{s} * g_.bytes_per_sector);
      if (e != DosError::kNone) return e;
    }
  }
  dirty_.clear();
  return DosError::kNone;
}
