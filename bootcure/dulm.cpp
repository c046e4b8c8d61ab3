#include "bootcure/dulm.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/bios.h"
#include "platform/bytes.h"
#include "platform/dos.h"

namespace {

// The FAT format's own rule: fewer than 4085 clusters is a 12-bit FAT. The highest cluster
// number is the cluster count plus one.
constexpr uint32_t kFat12HighestCluster = 4085;
// The FAT buffer is sized in 16 bits: both copies together must stay below 64 KB.
constexpr uint32_t kFatBufferLimit = 0xFFFF;

void Put(Machine& m, std::string_view text) {
  for (char c : text) DosConsoleOutput(m, static_cast<uint8_t>(c));
}

void PutDecimal(Machine& m, int16_t value) { Put(m, std::to_string(value)); }

void PutHex(Machine& m, uint16_t value) {
  char text[8];
  snprintf(text, sizeof text, "%x", value);
  Put(m, text);
}

[[noreturn]] void ReportDiskError(Machine& m, uint16_t code, bool writing, const char* what) {
  Put(m, "Error : ");
  Put(m, writing ? "Writing " : "Reding ");
  Put(m, what);
  Put(m, ". Code ");
  PutHex(m, code);
  Put(m, "h\r\n");
  DosExit(m, kDulmDiskError);
}

[[noreturn]] void CannotUpdate(Machine& m, const char* why) {
  Put(m, "Error : ");
  Put(m, why);
  Put(m, "\r\n");
  DosExit(m, kDulmCannotUpdate);
}

// Looks for the resident copy just above the memory the BIOS reports, and disarms it by
// turning its conditional jump at the end of the signature into an unconditional one.
void MemoryCheck(Machine& m) {
  uint16_t k = BiosMemorySize(m);
  uint16_t segment = static_cast<uint16_t>(k * 64 - 0x7C0);
  Put(m, "Check memory at ");
  PutHex(m, segment);
  Put(m, "h:");
  PutHex(m, 0x7C00);
  Put(m, "h\r\n -- ");
  bool found = true;
  for (uint16_t i = 0; i < kBootSignature.size() && found; ++i)
    found = PeekByte(m, segment, 0x7C00 + kSignatureOffset + i) == kBootSignature[i];
  if (found) {
    Put(m, "VIRUS found ! Don't worry.\r\n");
    PokeByte(m, segment, 0x7C00 + kSignatureOffset + 0x0F, 0xEB);
    return;
  }
  Put(m, "VIRUS not found.\r\n");
  if (k % 16 != 0) {
    Put(m, "Warning : Memory size ");
    PutDecimal(m, static_cast<int16_t>(k));
    Put(m, "k ???\r\n");
  }
}

// A FAT entry of a two-copy FAT buffer, read and cleared (both copies).
uint16_t FatEntry(std::span<const uint8_t> fats, uint32_t cluster, bool fat12) {
  uint32_t at = fat12 ? cluster + cluster / 2 : cluster * 2;
  uint16_t w = Le16(fats, at);
  if (!fat12) return w;
  return cluster & 1 ? w >> 4 : w & 0x0FFF;
}
void FreeFatEntry(std::span<uint8_t> fats, uint32_t fat_size, uint32_t cluster, bool fat12) {
  uint32_t entry = fat12 ? cluster + cluster / 2 : cluster * 2;
  uint16_t keep = !fat12 ? 0 : (cluster & 1) ? 0x000F : 0xF000;
  PutLe16(fats, entry, Le16(fats, entry) & keep);
  PutLe16(fats, entry + fat_size, Le16(fats, entry + fat_size) & keep);
}

// The update writes the boot sector first and the FAT after it: stopped between the two (a
// kill, a power loss), it leaves a clean boot sector and the virus cluster still marked bad,
// holding the saved copy of that very boot sector. A later run that finds the boot sector
// clean finishes that update: a cluster marked bad with a sector that is the boot sector byte
// for byte is freed in both copies (the copy may lie in any sector of its cluster). Nothing
// is shown; a failure changes nothing.
void FinishInterruptedUpdate(Machine& m, const DriveParameterBlock& dpb,
                             std::span<const uint8_t> boot) {
  bool fat12 = dpb.highest_cluster <= kFat12HighestCluster;
  uint32_t fat_size = uint32_t{dpb.sectors_per_fat} * dpb.bytes_per_sector;
  if (dpb.bytes_per_sector < 512 || dpb.fat_count != 2 || 2 * fat_size > kFatBufferLimit) return;
  std::vector<uint8_t> fats(2 * fat_size);
  if (DosAbsoluteRead(m, dpb.drive, static_cast<uint16_t>(2 * dpb.sectors_per_fat),
                      dpb.reserved_sectors, fats) != 0)
    return;
  const uint16_t bad = fat12 ? 0xFF7 : 0xFFF7;
  const uint32_t per_cluster = 1u << dpb.cluster_shift, bytes = dpb.bytes_per_sector;
  std::vector<uint8_t> sectors(per_cluster * bytes);
  bool freed = false;
  for (uint32_t cluster = 2; cluster <= dpb.highest_cluster; ++cluster) {
    if ((fat12 ? cluster + cluster / 2 : cluster * 2) + 1 >= fat_size) break;
    if (FatEntry(fats, cluster, fat12) != bad) continue;
    uint32_t sector = dpb.first_data_sector + ((cluster - 2) << dpb.cluster_shift);
    if (sector + per_cluster - 1 > 0xFFFF ||
        DosAbsoluteRead(m, dpb.drive, static_cast<uint16_t>(per_cluster), sector, sectors) != 0)
      continue;
    bool holds_boot = false;
    for (uint32_t i = 0; i < per_cluster && !holds_boot; ++i)
      holds_boot = std::equal(boot.begin(), boot.begin() + bytes, sectors.begin() + i * bytes);
    if (!holds_boot) continue;
    FreeFatEntry(fats, fat_size, cluster, fat12);
    freed = true;
  }
  if (freed)
    DosAbsoluteWrite(m, dpb.drive, static_cast<uint16_t>(2 * dpb.sectors_per_fat),
                     dpb.reserved_sectors, fats);
}

}  // namespace

bool CarriesBootSignature(std::span<const uint8_t> sector) {
  return sector.size() >= kSignatureOffset + kBootSignature.size() &&
         std::equal(kBootSignature.begin(), kBootSignature.end(),
                    sector.begin() + kSignatureOffset);
}

int DulmMain(Machine& m, std::span<const std::string> args) {
  // The drive is the low three bits of the first character: A or a gives 1, H the current.
  uint8_t drive = 0;
  if (!args.empty() && !args[0].empty()) drive = static_cast<uint8_t>(args[0][0] & 7);
  Put(m, "dulm - VIRUS report & update\r\n");
  Put(m, "\n");
  MemoryCheck(m);

  auto block = DosGetDriveParameterBlock(m, drive);
  if (!block) {
    Put(m, "Invalid Drive");
    DosExit(m, kDulmInvalidDrive);
  }
  const DriveParameterBlock& dpb = *block;
  bool fat12 = dpb.highest_cluster <= kFat12HighestCluster;
  uint32_t bytes_per_sector = dpb.bytes_per_sector;
  uint32_t fat_size = uint32_t{dpb.sectors_per_fat} * bytes_per_sector;  // F
  std::vector<uint8_t> sector(std::max<uint32_t>(bytes_per_sector, 512));
  if (uint16_t code = DosAbsoluteRead(m, dpb.drive, 1, 0, sector))
    ReportDiskError(m, code, false, "boot");
  if (!CarriesBootSignature(sector)) {
    Put(m, "VIRUS not found on Drive.\r\n");
    FinishInterruptedUpdate(m, dpb, sector);
    return 0;
  }
  if (bytes_per_sector < 512) CannotUpdate(m, "Sector below 512 bytes, no update possible.");

  // What the update would touch must lie where it belongs, or nothing is read or written:
  // two FAT copies within the 16-bit buffer, and a hidden sector inside a data cluster.
  uint16_t hidden = static_cast<uint16_t>(Le16(sector, kHiddenSectorWord) + 1);
  if (dpb.fat_count != 2) CannotUpdate(m, "FAT copies are not two, no update possible.");
  if (2 * fat_size > kFatBufferLimit) CannotUpdate(m, "FAT too large, no update possible.");
  if (hidden < dpb.first_data_sector)
    CannotUpdate(m, "Hidden boot before the data area, no update possible.");
  uint32_t cluster = ((uint32_t{hidden} - dpb.first_data_sector) >> dpb.cluster_shift) + 2;
  uint32_t entry = fat12 ? cluster + cluster / 2 : cluster * 2;
  if (cluster > dpb.highest_cluster || entry + 1 >= fat_size)
    CannotUpdate(m, "Hidden boot beyond the last cluster, no update possible.");

  std::vector<uint8_t> fats(2 * fat_size);
  if (uint16_t code = DosAbsoluteRead(m, dpb.drive, static_cast<uint16_t>(2 * dpb.sectors_per_fat),
                                      dpb.reserved_sectors, fats))
    ReportDiskError(m, code, false, "FAT");
  if (uint16_t code = DosAbsoluteRead(m, dpb.drive, 1, hidden, sector))
    ReportDiskError(m, code, false, "hidden boot");

  // Frees the cluster in both copies; the mark is the entry as found in the first.
  uint16_t mark = FatEntry(fats, cluster, fat12);
  FreeFatEntry(fats, fat_size, cluster, fat12);

  Put(m, "VIRUS cluster = ");
  PutDecimal(m, static_cast<int16_t>(cluster));
  Put(m, " mark ");
  PutHex(m, mark);
  Put(m, "h\r\n");
  if (CarriesBootSignature(sector)) Put(m, "Use SYS after dulm.\r\n");
  if (!std::equal(fats.begin(), fats.begin() + fat_size, fats.begin() + fat_size))
    Put(m, "Warning : FATs not match.\r\n");

  Put(m, "Update Drive ");
  DosConsoleOutput(m, static_cast<uint8_t>('A' + dpb.drive));
  Put(m, ": (Y/N)?");
  std::string answer = DosLineInput(m, 1);
  DosConsoleOutput(m, '\n');
  // An empty line leaves the carriage return in the buffer's first place.
  uint8_t key = answer.empty() ? '\r' : static_cast<uint8_t>(answer[0]);
  if ((key & ~0x20) != 'Y') return 0;

  std::copy(fats.begin(), fats.begin() + fat_size, fats.begin() + fat_size);
  if (uint16_t code = DosAbsoluteWrite(m, dpb.drive, 1, 0, sector))
    ReportDiskError(m, code, true, "boot");
  if (uint16_t code = DosAbsoluteWrite(m, dpb.drive, static_cast<uint16_t>(2 * dpb.sectors_per_fat),
                                       dpb.reserved_sectors, fats))
    ReportDiskError(m, code, true, "FAT");
  Put(m, "\r\nDone.\r\n");
  return 0;
}
