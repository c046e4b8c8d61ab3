// The FAT12/FAT16 volume of a disk: where it lies (sector 0, or the first FAT partition the
// MBR lists), the geometry its boot sector describes, and its logical sectors. This is the one
// place that tells whether a disk holds a volume the toolkit reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/dos_types.h"
#include "platform/fat/sector_device.h"

// Boot sector (BIOS parameter block) and MBR offsets.
constexpr size_t kBpbBytesPerSector = 0x0B, kBpbSectorsPerCluster = 0x0D,
                 kBpbReservedSectors = 0x0E, kBpbFatCount = 0x10, kBpbRootEntries = 0x11,
                 kBpbTotalSectors16 = 0x13, kBpbMedia = 0x15, kBpbSectorsPerFat = 0x16,
                 kBpbTotalSectors32 = 0x20;
constexpr size_t kMbrPartitions = 0x1BE, kMbrEntrySize = 16, kMbrEntries = 4, kMbrType = 4,
                 kMbrStart = 8, kMbrLength = 12, kBootSignature = 0x1FE;
// The FAT format's own rule: the cluster count decides the entry width.
constexpr uint32_t kFat12Clusters = 4085, kFat16Clusters = 65525;

struct FatGeometry {
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
  uint8_t cluster_shift;
  uint32_t reserved_sectors;  // the first FAT sector
  uint32_t fat_count;
  uint32_t root_entries;
  uint32_t sectors_per_fat;
  uint32_t total_sectors;
  uint32_t root_sector;
  uint32_t root_sectors;
  uint32_t first_data_sector;
  uint32_t cluster_count;
  bool fat12;
  uint8_t media;

  uint32_t highest_cluster() const { return cluster_count + 1; }
  uint32_t cluster_bytes() const { return sectors_per_cluster * bytes_per_sector; }
  uint32_t end_of_chain() const { return fat12 ? 0xFF8 : 0xFFF8; }
  uint32_t ClusterSector(uint32_t cluster) const {
    return first_data_sector + ((cluster - 2) << cluster_shift);
  }
};

// A sector size a boot sector may give.
bool IsFatSectorSize(uint32_t bytes);
// The geometry a boot sector describes, or nullopt when it describes no FAT12/FAT16 volume
// that fits in `available` bytes.
std::optional<FatGeometry> ReadGeometry(std::span<const uint8_t> boot, uint64_t available);

// The partition types DOS reads: FAT12, FAT16 under 32 MB, FAT16, FAT16 (LBA).
bool IsFatPartition(uint8_t type);
bool IsFat32Partition(uint8_t type);

// What sector 0 of a disk says it holds, before anything is mounted. The image drive mounts
// what FindVolume finds; a host tool that sorts files by their content asks this first.
// Anything but kNone is worth mounting; whether a volume is really there only FindVolume tells.
enum class DiskLayout : uint8_t {
  kNone,             // neither a boot sector nor a partition table
  kFatVolume,        // a boot sector whose parameter block is FAT12/FAT16's
  kFat32Volume,      // a FAT32 boot sector (no root entries, no 16-bit FAT size)
  kOtherVolume,      // a jump and a sector size, but not a FAT parameter block
  kFatPartition,     // a partition table listing a FAT12/FAT16 partition
  kFat32Partition,   // a partition table whose FAT partitions are all FAT32
  kOtherPartitions,  // a partition table without a FAT partition
};
DiskLayout ClassifyDisk(std::span<const uint8_t> sector0);

struct VolumePlace {
  uint64_t offset;  // device sector of the volume's sector 0
  FatGeometry geometry;
};
// The volume of a disk: a floppy or partition image whose sector 0 is a FAT12/FAT16 boot
// sector, or a hard disk whose MBR lists a FAT12/FAT16 partition (the first one is the
// volume); nullopt for a disk that is neither.
std::optional<VolumePlace> FindVolume(SectorDevice& device);

// The volume's logical sectors on its device. Its geometry is the one its boot sector gives
// now; the extent the absolute sector services may reach is the one it was mounted with.
class FatVolume {
 public:
  FatVolume(std::unique_ptr<SectorDevice> device, const VolumePlace& place)
      : device_(std::move(device)),
        offset_(place.offset),
        g_(place.geometry),
        mounted_(place.geometry) {}

  const FatGeometry& geometry() const { return g_; }
  const FatGeometry& mounted() const { return mounted_; }
  bool WriteProtected() { return device_->WriteProtected(); }
  int HostRefusal() { return device_->HostRefusal(); }

  DosError Read(uint64_t sector, uint32_t count, uint8_t* into) {
    return ReadIn(g_.bytes_per_sector, sector, count, into);
  }
  // Any failure to write is a write fault.
  DosError Write(uint64_t sector, uint32_t count, const uint8_t* from);
  // Absolute sectors in the size the volume was mounted with: kSectorNotFound past the
  // volume, kGeneralFailure for a buffer of fewer bytes than the sectors.
  DosError AbsoluteRange(uint32_t first, uint32_t count, size_t bytes) const;
  DosError ReadAbsolute(uint32_t first, uint32_t count, std::span<uint8_t> into);
  DosError WriteAbsolute(uint32_t first, uint32_t count, std::span<const uint8_t> from);
  // Reads the boot sector again (after absolute writes); false when it no longer describes a
  // volume, the geometry then left as it was.
  bool Reread();

 private:
  DosError ReadIn(uint32_t bytes_per_sector, uint64_t sector, uint32_t count, uint8_t* into) {
    uint32_t ratio = bytes_per_sector / SectorDevice::kSectorSize;
    return device_->Read(offset_ + sector * ratio, count * ratio, into);
  }

  std::unique_ptr<SectorDevice> device_;
  uint64_t offset_;
  FatGeometry g_;
  FatGeometry mounted_;
};
