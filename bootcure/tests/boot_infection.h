// Infected disk images for the boot-sector tool's tests, laid down from the layout the tool
// undoes: the real boot sector saved in a data cluster, that cluster marked in both FATs, and
// the boot sector carrying the 16 signature bytes and the saved sector's number less one.
#pragma once

#include <cstdint>

#include "bootcure/dulm.h"
#include "tests/support/test_support.h"

struct DiskLayout {
  uint32_t bytes_per_sector, sectors_per_cluster, reserved, fat_count, sectors_per_fat;
  uint32_t total_sectors, first_data_sector, clusters;
  bool fat12() const { return clusters < 4085; }
  uint32_t ClusterSector(uint32_t cluster) const {
    return first_data_sector + (cluster - 2) * sectors_per_cluster;
  }
};

inline DiskLayout ReadLayout(const Bytes& disk) {
  auto w = [&](size_t at) { return uint32_t{disk[at]} | uint32_t{disk[at + 1]} << 8; };
  DiskLayout l{};
  l.bytes_per_sector = w(0x0B);
  l.sectors_per_cluster = disk[0x0D];
  l.reserved = w(0x0E);
  l.fat_count = disk[0x10];
  l.sectors_per_fat = w(0x16);
  l.total_sectors = w(0x13) ? w(0x13) : w(0x20) | w(0x22) << 16;
  uint32_t root_sectors = (w(0x11) * 32 + l.bytes_per_sector - 1) / l.bytes_per_sector;
  l.first_data_sector = l.reserved + l.fat_count * l.sectors_per_fat + root_sectors;
  l.clusters = (l.total_sectors - l.first_data_sector) / l.sectors_per_cluster;
  return l;
}

// The FAT entry of `cluster` in FAT copy `copy`.
inline uint16_t FatEntry(const Bytes& disk, const DiskLayout& l, uint32_t copy, uint32_t cluster) {
  size_t base = (l.reserved + copy * l.sectors_per_fat) * size_t{l.bytes_per_sector};
  if (!l.fat12()) return disk[base + 2 * cluster] | disk[base + 2 * cluster + 1] << 8;
  size_t p = base + cluster + cluster / 2;
  uint16_t w = disk[p] | disk[p + 1] << 8;
  return cluster & 1 ? w >> 4 : w & 0xFFF;
}

inline void SetFatEntry(Bytes& disk, const DiskLayout& l, uint32_t copy, uint32_t cluster,
                        uint16_t value) {
  size_t base = (l.reserved + copy * l.sectors_per_fat) * size_t{l.bytes_per_sector};
  size_t p = l.fat12() ? base + cluster + cluster / 2 : base + 2 * cluster;
  uint16_t w = disk[p] | disk[p + 1] << 8;
  if (!l.fat12())
    w = value;
  else if (cluster & 1)
    w = static_cast<uint16_t>((w & 0x000F) | value << 4);
  else
    w = static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
  disk[p] = w & 0xFF;
  disk[p + 1] = w >> 8;
}

// The clean disk as the cure leaves it: the saved copy stays in the freed cluster.
inline Bytes CuredImage(const Bytes& clean, uint32_t hidden_sector) {
  Bytes cured = clean;
  uint32_t bps = ReadLayout(clean).bytes_per_sector;
  std::copy(clean.begin(), clean.begin() + bps, cured.begin() + size_t{hidden_sector} * bps);
  return cured;
}

inline void PutSignature(Bytes& disk, size_t sector_start) {
  std::copy(kBootSignature.begin(), kBootSignature.end(),
            disk.begin() + static_cast<long>(sector_start + kSignatureOffset));
}

// Infects a clean disk; returns the hidden sector's number through `hidden_sector`. The copy
// goes to sector `sector_in_cluster` of the cluster.
inline Bytes InfectBoot(const Bytes& clean, uint32_t cluster, uint16_t mark,
                        uint32_t& hidden_sector, uint32_t sector_in_cluster = 0) {
  DiskLayout l = ReadLayout(clean);
  Bytes disk = clean;
  hidden_sector = l.ClusterSector(cluster) + sector_in_cluster;
  std::copy(clean.begin(), clean.begin() + l.bytes_per_sector,
            disk.begin() + size_t{hidden_sector} * l.bytes_per_sector);
  PutSignature(disk, 0);
  disk[kHiddenSectorWord] = (hidden_sector - 1) & 0xFF;
  disk[kHiddenSectorWord + 1] = (hidden_sector - 1) >> 8 & 0xFF;
  for (uint32_t copy = 0; copy < l.fat_count; ++copy) SetFatEntry(disk, l, copy, cluster, mark);
  return disk;
}
