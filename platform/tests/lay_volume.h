// FAT volumes laid down byte by byte in memory, for the tests of the image drive's rooms.
#pragma once

#include "platform/bytes.h"
#include "platform/fat/volume.h"
#include "tests/support/test_support.h"

// A volume of `total` 512-byte sectors, one sector per cluster: one reserved sector, two FAT
// copies of `fat_sectors` sectors, a root directory of one sector.
inline Bytes LayVolume(uint16_t fat_sectors, uint16_t total) {
  constexpr size_t kSector = SectorDevice::kSectorSize;
  Bytes b(size_t{total} * kSector);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  PutLe16(b, kBpbBytesPerSector, kSector);
  b[kBpbSectorsPerCluster] = 1;
  PutLe16(b, kBpbReservedSectors, 1);
  b[kBpbFatCount] = 2;
  PutLe16(b, kBpbRootEntries, 16);
  PutLe16(b, kBpbTotalSectors16, total);
  b[kBpbMedia] = 0xF8;
  PutLe16(b, kBpbSectorsPerFat, fat_sectors);
  PutLe16(b, kBootSignature, 0xAA55);
  return b;
}
