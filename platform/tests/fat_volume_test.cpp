// Finding the FAT volume of a disk, on disks laid down byte by byte in memory.
#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/fat/volume.h"
#include "platform/tests/lay_volume.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t kSector = SectorDevice::kSectorSize;

// A FAT12 floppy of 100 sectors.
Bytes Floppy() { return LayVolume(1, 100); }

TEST(FatVolume, SectorZeroWorthMountingAndTheVolumeFound) {
  Bytes floppy = Floppy();
  // A hard disk: the MBR in sector 0, its partition from sector 1 on.
  auto partitioned = [&](uint8_t type) {
    Bytes disk(kSector);
    PutLe16(disk, kBootSignature, 0xAA55);
    size_t entry = kMbrPartitions + kMbrEntrySize;  // the second entry
    disk[entry + kMbrType] = type;
    PutLe32(disk, entry + kMbrStart, 1);
    PutLe32(disk, entry + kMbrLength, static_cast<uint32_t>(floppy.size() / kSector));
    disk.insert(disk.end(), floppy.begin(), floppy.end());
    return disk;
  };
  auto changed = [&](size_t at, uint8_t value) {
    Bytes b = floppy;
    b[at] = value;
    b[kBootSignature + 1] = 0;  // no MBR mark to fall back on
    return b;
  };
  struct Case {
    const char* name;
    Bytes disk;
    DiskLayout layout;
    int64_t offset;  // of the volume found, or -1
  };
  const Case cases[] = {
      {"floppy", floppy, DiskLayout::kFatVolume, 0},
      {"FAT16 partition", partitioned(0x06), DiskLayout::kFatPartition, 1},
      {"FAT12 partition", partitioned(0x01), DiskLayout::kFatPartition, 1},
      {"other partition", partitioned(0x83), DiskLayout::kOtherPartitions, -1},
      {"FAT32 partition", partitioned(0x0C), DiskLayout::kFat32Partition, -1},
      {"no jump", changed(0, 0x00), DiskLayout::kNone, 0},
      {"odd sector size", changed(kBpbBytesPerSector, 0xF4), DiskLayout::kNone, -1},
      {"no sectors per cluster", changed(kBpbSectorsPerCluster, 0), DiskLayout::kNone, -1},
      {"three sectors per cluster", changed(kBpbSectorsPerCluster, 3), DiskLayout::kNone, -1},
      {"jump, no FAT", changed(kBpbFatCount, 0), DiskLayout::kOtherVolume, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes disk = c.disk;
    EXPECT_EQ(ClassifyDisk(disk), c.layout);
    auto place = FindVolume(*MakeMemoryDisk(disk, true));
    EXPECT_EQ(place ? static_cast<int64_t>(place->offset) : -1, c.offset);
  }
  EXPECT_EQ(ClassifyDisk(std::span(floppy).first(kSector - 1)), DiskLayout::kNone);
}

}  // namespace
