// The FAT table, on volumes laid down byte by byte in memory.
#include "platform/fat/fat_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/bytes.h"
#include "platform/fat/volume.h"
#include "platform/tests/lay_volume.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t kSector = SectorDevice::kSectorSize;

// 394 clusters: FAT12, its table two sectors long.
Bytes Fat12Volume() { return LayVolume(2, 400); }
// 5,000 clusters: FAT16.
Bytes Fat16Volume() { return LayVolume(20, 5042); }

// A volume's FAT table, as the image drive keeps it.
struct Table {
  explicit Table(Bytes image) : bytes(std::move(image)), volume(Mount(bytes)) {
    EXPECT_TRUE(fat.Load());
  }
  static FatVolume Mount(Bytes& bytes) {
    auto device = MakeMemoryDisk(bytes, false);
    auto place = FindVolume(*device);
    EXPECT_TRUE(place.has_value());
    return FatVolume(std::move(device), place.value_or(VolumePlace{}));
  }
  uint32_t end() const { return volume.geometry().end_of_chain(); }
  // The bytes of FAT copy `copy`'s sector `sector` on the disk.
  std::span<const uint8_t> OnDisk(uint32_t copy, uint32_t sector) const {
    const FatGeometry& g = volume.geometry();
    return std::span(bytes).subspan(
        (g.reserved_sectors + copy * g.sectors_per_fat + sector) * size_t{kSector}, kSector);
  }

  Bytes bytes;
  FatVolume volume;
  VolumeHealth health{volume};
  FatTable fat{volume, health};
};

std::vector<uint16_t> Clusters(std::initializer_list<uint16_t> c) { return c; }

template <typename T>
DosError Failure(const DosResult<T>& r) {
  return r ? DosError::kNone : r.error();
}

TEST(FatTable, EntriesPackByWidthAndEveryChainIsChecked) {
  struct Case {
    const char* name;
    Bytes image;
    bool fat12;
    std::vector<uint8_t> packed;  // the table's bytes 3 to 7 after clusters 2 and 3 are set
  };
  const Case cases[] = {
      {"FAT12", Fat12Volume(), true, {0xBC, 0x3A, 0x12, 0x00, 0x00}},
      {"FAT16", Fat16Volume(), false, {0x00, 0xBC, 0x0A, 0x23, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t(c.image);
    EXPECT_EQ(t.volume.geometry().fat12, c.fat12);
    t.fat.Set(2, 0xABC);
    t.fat.Set(3, 0x123);
    EXPECT_EQ(t.fat.Get(2), 0xABCu);
    EXPECT_EQ(t.fat.Get(3), 0x123u);
    EXPECT_TRUE(std::equal(c.packed.begin(), c.packed.end(), t.fat.bytes().begin() + 3));

    // A proper chain, then each kind of broken one: a loop, a link out of the volume, a link
    // to a free cluster. Each is damage.
    t.fat.Set(2, 3);
    t.fat.Set(3, 4);
    t.fat.Set(4, 0xFFFF);
    EXPECT_EQ(t.fat.Chain(2), Clusters({2, 3, 4}));
    EXPECT_EQ(t.fat.Chain(0), std::vector<uint16_t>{});
    EXPECT_FALSE(t.health.damaged());
    uint32_t outside = t.volume.geometry().highest_cluster() + 1;
    for (uint32_t first : {5u, 7u, 8u, outside}) {
      VolumeHealth fresh(t.volume);
      FatTable table(t.volume, fresh);
      ASSERT_TRUE(table.Load());
      table.Set(5, 6);
      table.Set(6, 5);
      table.Set(7, outside);
      table.Set(8, 9);
      EXPECT_EQ(Failure(table.Chain(first)), DosError::kGeneralFailure) << first;
      EXPECT_TRUE(fresh.damaged()) << first;
    }
    // Past the table's end an entry reads as a chain's end and is never written.
    EXPECT_EQ(t.fat.Get(outside), t.end());
    t.fat.Set(outside, 0);
    EXPECT_EQ(t.fat.Get(outside), t.end());
  }
}

TEST(FatTable, FlushWritesTheChangedSectorsToEveryCopy) {
  Table t(Fat12Volume());
  // FAT12 cluster 341 sits at bytes 511 and 512: its entry spans both sectors of the table.
  t.fat.Set(341, 0xFFF);
  t.fat.Set(2, 0xFFF);
  EXPECT_EQ(t.OnDisk(0, 0)[3], 0);  // nothing reaches the disk before the flush
  ASSERT_EQ(t.fat.Flush(), DosError::kNone);
  for (uint32_t copy : {0u, 1u}) {
    EXPECT_EQ(t.OnDisk(copy, 0)[3], 0xFF) << copy;
    EXPECT_EQ(t.OnDisk(copy, 0)[511], 0xF0) << copy;
    EXPECT_EQ(t.OnDisk(copy, 1)[0], 0xFF) << copy;
  }
  // A sector no entry changed in is not written again: what the disk holds there stays.
  Bytes sentinel(kSector, 0x5A);
  std::copy(sentinel.begin(), sentinel.end(), t.bytes.begin() + 2 * kSector);  // copy 0, sector 1
  t.fat.Set(3, 0xFFF);
  ASSERT_EQ(t.fat.Flush(), DosError::kNone);
  EXPECT_EQ(t.OnDisk(0, 0)[4] & 0xF0, 0xF0);
  EXPECT_TRUE(std::ranges::equal(t.OnDisk(0, 1), sentinel));
  EXPECT_EQ(t.OnDisk(1, 0)[4] & 0xF0, 0xF0);
}

TEST(FatTable, AllocationIsNextFitAndChainsGrowAndShrink) {
  Table t(Fat12Volume());
  const uint32_t clusters = t.volume.geometry().cluster_count;
  // Every cluster's sectors hold old bytes: a zeroed allocation clears its own only.
  std::fill(t.bytes.begin() + 6 * kSector, t.bytes.end(), 0xAA);
  EXPECT_EQ(t.fat.Allocate(), 2);
  EXPECT_GE(t.fat.Get(2), t.end());
  auto zeroed = t.fat.AllocateZeroed();
  ASSERT_EQ(zeroed, 3);
  const size_t at = t.volume.geometry().ClusterSector(3) * kSector;
  EXPECT_TRUE(std::all_of(t.bytes.begin() + at, t.bytes.begin() + at + kSector,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(t.bytes[at + kSector], 0xAA);

  std::vector<uint16_t> chain;
  t.fat.Extend(chain, 3);
  EXPECT_EQ(chain, Clusters({4, 5, 6}));
  EXPECT_EQ(t.fat.Chain(4), chain);
  t.fat.Truncate(chain, 1);
  EXPECT_EQ(chain, Clusters({4}));
  EXPECT_GE(t.fat.Get(4), t.end());
  EXPECT_EQ(t.fat.Get(5), 0u);
  EXPECT_EQ(t.fat.Get(6), 0u);
  // A cluster freed below the search's place is handed out next.
  EXPECT_EQ(t.fat.Allocate(), 5);
  EXPECT_EQ(t.fat.Allocate(), 6);
  EXPECT_EQ(t.fat.Allocate(), 7);

  // A full disk: a chain grows as far as it can, and allocation refuses.
  std::vector<uint16_t> rest;
  t.fat.Extend(rest, clusters);
  EXPECT_EQ(rest.size(), clusters - 6);
  EXPECT_EQ(Failure(t.fat.Allocate()), DosError::kAccessDenied);
  t.fat.Free(rest);
  EXPECT_EQ(t.fat.Allocate(), 8);
  EXPECT_FALSE(t.health.damaged());
}

}  // namespace
