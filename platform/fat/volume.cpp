/*
 * Turns a boot sector's parameter block into a checked FAT12/FAT16 geometry. It also classifies
 * sector 0 and finds the volume on a device, either at sector 0 or in the first FAT partition of
 * the MBR. FatVolume maps the volume's logical sectors onto 512-byte device sectors, offset by
 * where the volume starts. Ordinary I/O uses the current geometry. The absolute services stay
 * bounded by the geometry the volume was mounted with, even after Reread.
 */
#include "platform/fat/volume.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "platform/bytes.h"
#include "platform/fat/dir_entry.h"

bool IsFatSectorSize(uint32_t bytes) {
  return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

std::optional<FatGeometry> ReadGeometry(std::span<const uint8_t> boot, uint64_t available) {
  FatGeometry g{};
  g.bytes_per_sector = Le16(boot, kBpbBytesPerSector);
  if (!IsFatSectorSize(g.bytes_per_sector)) return std::nullopt;
  g.sectors_per_cluster = boot[kBpbSectorsPerCluster];
  if (g.sectors_per_cluster == 0 || !std::has_single_bit(g.sectors_per_cluster))
    return std::nullopt;
  // Example: 4 sectors per cluster gives a shift of 2.
  g.cluster_shift = static_cast<uint8_t>(std::countr_zero(g.sectors_per_cluster));
  g.reserved_sectors = Le16(boot, kBpbReservedSectors);
  g.fat_count = boot[kBpbFatCount];
  g.root_entries = Le16(boot, kBpbRootEntries);
  g.total_sectors = Le16(boot, kBpbTotalSectors16);
  // A 16-bit total of 0 means the count is kept in the 32-bit field.
  if (g.total_sectors == 0) g.total_sectors = Le32(boot, kBpbTotalSectors32);
  g.sectors_per_fat = Le16(boot, kBpbSectorsPerFat);
  g.media = boot[kBpbMedia];
  // A FAT32 volume has no root entries and no 16-bit FAT size.
  if (g.reserved_sectors == 0 || g.fat_count == 0 || g.fat_count > 4 || g.root_entries == 0 ||
      g.sectors_per_fat == 0 || g.total_sectors == 0)
    return std::nullopt;
  g.root_sector = g.reserved_sectors + g.fat_count * g.sectors_per_fat;
  // The root size in sectors is rounded up. For example, 224 entries of 32 bytes over 512-byte
  // sectors take 14 sectors. With 1 reserved sector and 2 FATs of 9 sectors, the root starts at 19
  // and data at 33.
  g.root_sectors = (g.root_entries * kDirEntrySize + g.bytes_per_sector - 1) / g.bytes_per_sector;
  uint64_t first_data = uint64_t{g.root_sector} + g.root_sectors;
  // DOS keeps the first data sector in 16 bits; a volume beyond that was never a DOS disk.
  if (first_data > 0xFFFF || first_data >= g.total_sectors) return std::nullopt;
  g.first_data_sector = static_cast<uint32_t>(first_data);
  // A partial cluster at the end is dropped. For example, 2880 sectors minus 33 leaves 2847
  // one-sector clusters, below kFat12Clusters, so the volume is FAT12.
  g.cluster_count = (g.total_sectors - g.first_data_sector) >> g.cluster_shift;
  if (g.cluster_count == 0 || g.cluster_count >= kFat16Clusters) return std::nullopt;
  g.fat12 = g.cluster_count < kFat12Clusters;
  uint64_t last = g.highest_cluster();
  // A FAT12 entry takes one and a half bytes, rounded up over entries 0 to last. For example, with
  // last 2848 this gives 2848 + 1424 + 2 = 4274 bytes, which fits in 9 × 512.
  uint64_t fat_bytes_needed = g.fat12 ? last + last / 2 + 2 : (last + 1) * 2;
  if (fat_bytes_needed > uint64_t{g.sectors_per_fat} * g.bytes_per_sector) return std::nullopt;
  if (uint64_t{g.total_sectors} * g.bytes_per_sector > available) return std::nullopt;
  return g;
}

bool IsFatPartition(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}

bool IsFat32Partition(uint8_t type) { return type == 0x0B || type == 0x0C; }

DiskLayout ClassifyDisk(std::span<const uint8_t> sector0) {
  constexpr size_t kFat32SectorsPerFat = 0x24;
  if (sector0.size() < SectorDevice::kSectorSize) return DiskLayout::kNone;
  uint8_t per_cluster = sector0[kBpbSectorsPerCluster];
  // A leading jump makes the sector count as a boot sector even when it also carries the MBR
  // signature.
  bool jump = sector0[0] == 0xEB || sector0[0] == 0xE9;
  if (jump && IsFatSectorSize(Le16(sector0, kBpbBytesPerSector)) && per_cluster != 0 &&
      std::has_single_bit(per_cluster)) {
    uint16_t reserved = Le16(sector0, kBpbReservedSectors);
    uint16_t root_entries = Le16(sector0, kBpbRootEntries);
    uint16_t fat_sectors = Le16(sector0, kBpbSectorsPerFat);
    uint8_t fats = sector0[kBpbFatCount];
    bool tables = reserved != 0 && fats != 0 && fats <= 4;
    if (tables && root_entries != 0 && fat_sectors != 0) return DiskLayout::kFatVolume;
    // A FAT32 block has a zero root count and a zero 16-bit FAT size, but a nonzero 32-bit FAT
    // size.
    if (tables && root_entries == 0 && fat_sectors == 0 && Le32(sector0, kFat32SectorsPerFat) != 0)
      return DiskLayout::kFat32Volume;
    return DiskLayout::kOtherVolume;
  }
  if (Le16(sector0, kBootSignature) != 0xAA55) return DiskLayout::kNone;
  bool fat32 = false;
  for (size_t i = 0; i < kMbrEntries; ++i) {
    uint8_t type = sector0[kMbrPartitions + i * kMbrEntrySize + kMbrType];
    // The first FAT12/FAT16 entry wins. FAT32 is reported only when no such entry exists.
    if (IsFatPartition(type)) return DiskLayout::kFatPartition;
    fat32 = fat32 || IsFat32Partition(type);
  }
  return fat32 ? DiskLayout::kFat32Partition : DiskLayout::kOtherPartitions;
}

std::optional<VolumePlace> FindVolume(SectorDevice& device) {
  uint64_t sectors = device.SectorCount();
  if (sectors == 0) return std::nullopt;
  std::array<uint8_t, SectorDevice::kSectorSize> sector0{};
  if (device.Read(0, 1, sector0.data()) != DosError::kNone) return std::nullopt;
  // Sector 0 is tried as a boot sector first, against the whole device.
  if (auto g = ReadGeometry(sector0, sectors * SectorDevice::kSectorSize))
    return VolumePlace{0, *g};
  if (Le16(sector0, kBootSignature) != 0xAA55) return std::nullopt;
  for (size_t i = 0; i < kMbrEntries; ++i) {
    size_t at = kMbrPartitions + i * kMbrEntrySize;
    // Only the first FAT partition is considered. If it fails to give a volume, the call returns
    // nullopt without trying later entries.
    if (!IsFatPartition(sector0[at + kMbrType])) continue;
    uint64_t start = Le32(sector0, at + kMbrStart), length = Le32(sector0, at + kMbrLength);
    // A start of 0 would be the partition table's own sector.
    if (start == 0 || start >= sectors) return std::nullopt;
    std::array<uint8_t, SectorDevice::kSectorSize> boot{};
    if (device.Read(start, 1, boot.data()) != DosError::kNone) return std::nullopt;
    // The volume must fit both the partition's length and what the device holds past the start.
    auto g = ReadGeometry(boot, std::min(length, sectors - start) * SectorDevice::kSectorSize);
    if (!g) return std::nullopt;
    return VolumePlace{start, *g};
  }
  return std::nullopt;
}

DosError FatVolume::Write(uint64_t sector, uint32_t count, const uint8_t* from) {
  // For example, 2048-byte sectors give a ratio of 4. Logical sector 10 of a volume at device
  // sector 63 is then device sector 103.
  uint32_t ratio = g_.bytes_per_sector / SectorDevice::kSectorSize;
  // Every device error, a write-protected device included, comes back as kWriteFault.
  if (device_->Write(offset_ + sector * ratio, count * ratio, from) != DosError::kNone)
    return DosError::kWriteFault;
  return DosError::kNone;
}

DosError FatVolume::AbsoluteRange(uint32_t first, uint32_t count, size_t bytes) const {
  // The bounds come from mounted_, so a changed boot sector cannot widen what the absolute
  // services reach.
  if (uint64_t{first} + count > mounted_.total_sectors) return DosError::kSectorNotFound;
  if (uint64_t{count} * mounted_.bytes_per_sector > bytes) return DosError::kGeneralFailure;
  return DosError::kNone;
}

DosError FatVolume::ReadAbsolute(uint32_t first, uint32_t count, std::span<uint8_t> into) {
  if (DosError e = AbsoluteRange(first, count, into.size()); e != DosError::kNone) return e;
  return ReadIn(mounted_.bytes_per_sector, first, count, into.data());
}

DosError FatVolume::WriteAbsolute(uint32_t first, uint32_t count, std::span<const uint8_t> from) {
  // Protection is checked first, so it is reported as kWriteProtected rather than as a range
  // error.
  if (device_->WriteProtected()) return DosError::kWriteProtected;
  if (DosError e = AbsoluteRange(first, count, from.size()); e != DosError::kNone) return e;
  uint32_t ratio = mounted_.bytes_per_sector / SectorDevice::kSectorSize;
  return device_->Write(offset_ + uint64_t{first} * ratio, count * ratio, from.data());
}

bool FatVolume::Reread() {
  std::vector<uint8_t> boot(mounted_.bytes_per_sector);
  if (ReadIn(mounted_.bytes_per_sector, 0, 1, boot.data()) != DosError::kNone) return false;
  // The new boot sector is read in the mounted sector size and held to the mounted extent, so it
  // cannot describe a larger volume.
  auto g = ReadGeometry(boot, uint64_t{mounted_.total_sectors} * mounted_.bytes_per_sector);
  if (!g) return false;
  // g_ is replaced only when the new boot sector is valid.
  g_ = *g;
  return true;
}
