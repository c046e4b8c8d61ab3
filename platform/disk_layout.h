// What sector 0 of a disk says it holds, before anything is mounted: a FAT12/FAT16 volume,
// a volume of another file system, or a partition table. The image drive mounts what the
// first answer names; a host tool that sorts files by their content asks the same question.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bytes.h"

enum class DiskLayout : uint8_t {
  kNone,             // neither a boot sector nor a partition table
  kFatVolume,        // a boot sector whose parameter block is FAT12/FAT16's
  kFat32Volume,      // a FAT32 boot sector (no root entries, no 16-bit FAT size)
  kOtherVolume,      // a jump and a sector size, but not a FAT parameter block
  kFatPartition,     // a partition table listing a FAT12/FAT16 partition
  kFat32Partition,   // a partition table whose FAT partitions are all FAT32
  kOtherPartitions,  // a partition table without a FAT partition
};

// The partition types DOS reads: FAT12, FAT16 under 32 MB, FAT16, FAT16 (LBA).
constexpr bool IsFatPartition(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}
constexpr bool IsFat32Partition(uint8_t type) { return type == 0x0B || type == 0x0C; }

inline DiskLayout ClassifyDisk(std::span<const uint8_t> sector0) {
  constexpr size_t kSector = 512, kPartitions = 0x1BE, kEntry = 16, kType = 4;
  if (sector0.size() < kSector) return DiskLayout::kNone;
  uint16_t bytes_per_sector = Le16(sector0, 0x0B);
  uint8_t per_cluster = sector0[0x0D];
  bool jump = sector0[0] == 0xEB || sector0[0] == 0xE9;
  bool sizes = (bytes_per_sector == 512 || bytes_per_sector == 1024 || bytes_per_sector == 2048 ||
                bytes_per_sector == 4096) &&
               per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0;
  if (jump && sizes) {
    uint16_t reserved = Le16(sector0, 0x0E), root_entries = Le16(sector0, 0x11),
             fat_sectors = Le16(sector0, 0x16);
    uint8_t fats = sector0[0x10];
    if (reserved != 0 && fats != 0 && fats <= 4 && root_entries != 0 && fat_sectors != 0)
      return DiskLayout::kFatVolume;
    if (reserved != 0 && fats != 0 && fats <= 4 && root_entries == 0 && fat_sectors == 0 &&
        Le32(sector0, 0x24) != 0)
      return DiskLayout::kFat32Volume;
    return DiskLayout::kOtherVolume;
  }
  if (Le16(sector0, 0x1FE) != 0xAA55) return DiskLayout::kNone;
  bool fat32 = false;
  for (size_t at = kPartitions; at < kPartitions + 4 * kEntry; at += kEntry) {
    if (IsFatPartition(sector0[at + kType])) return DiskLayout::kFatPartition;
    fat32 = fat32 || IsFat32Partition(sector0[at + kType]);
  }
  return fat32 ? DiskLayout::kFat32Partition : DiskLayout::kOtherPartitions;
}
