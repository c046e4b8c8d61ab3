// Fuzz target: arbitrary bytes mounted as a disk image, walked, read and written through
// the drive interface. Whatever the bytes, nothing may crash, hang or reach outside them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image_drive.h"

namespace {

void Walk(Drive& drive, DosPath& directory, int depth, int& budget) {
  auto list = drive.List(directory);
  if (!list) return;
  auto entries = *list;  // keeps the listing alive while the drive changes under it
  for (const DirEntry& e : *entries) {
    if (--budget < 0) return;
    if (e.name == "." || e.name == ".." || (e.attributes & kAttrVolume)) continue;
    directory.push_back(e.name);
    if (e.attributes & kAttrDirectory) {
      if (depth < 6) Walk(drive, directory, depth + 1, budget);
    } else if (auto file = drive.Open(directory, true)) {
      std::vector<uint8_t> buffer(1024);
      (*file)->Read(0, buffer);
      (*file)->Read((*file)->Length() > 100 ? (*file)->Length() - 100 : 0, buffer);
      (*file)->Write((*file)->Length() + 700, std::span<const uint8_t>(buffer).first(300));
      (*file)->SetLength((*file)->Length() / 3);
      (*file)->Rewrite(
          std::span<const uint8_t>(buffer).first(std::min<uint32_t>(10, (*file)->Length() / 2)),
          (*file)->Length() / 2);
      (*file)->SetTime(0x1234, 0x2345);
      (*file)->Close();
    }
    directory.pop_back();
  }
}

// The input is the first sectors of a disk as large as its boot sector says, zero-filled
// beyond (up to 32 MiB), so that inputs of a few KB hold FAT16 volumes (4,085 clusters and up).
size_t DiskSize(const uint8_t* data, size_t size) {
  if (size < 0x24) return size;
  uint64_t bytes_per_sector = data[0x0B] | data[0x0C] << 8;
  uint64_t total = data[0x13] | data[0x14] << 8;
  if (total == 0)
    total = data[0x20] | data[0x21] << 8 | uint64_t{data[0x22]} << 16 | uint64_t{data[0x23]} << 24;
  return static_cast<size_t>(std::clamp<uint64_t>(bytes_per_sector * total, size, 32u << 20));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> disk(DiskSize(data, size), 0);
  std::copy(data, data + size, disk.begin());
  auto drive = MountFatDrive(MakeMemoryDisk(disk, false));
  if (drive->Ready() != DosError::kNone) return 0;
  std::vector<uint8_t> sector(4096 * 2);
  drive->ReadSectors(0, 1, sector);
  (void)drive->ParameterBlock();
  DosPath root;
  int budget = 200;
  Walk(*drive, root, 0, budget);
  // Then the services that change the disk.
  std::vector<uint8_t> bytes(5000, 0xA5);
  if (auto file = drive->Create({"NEW.COM"}, 0)) {
    (*file)->Write(0, bytes);
    (*file)->Write(9000, std::span<const uint8_t>(bytes).first(10));
    (*file)->SetLength(1000);
    (*file)->Close();
  }
  drive->MakeDirectory({"SUB"});
  for (int i = 0; i < 20; ++i) {
    std::string name = "F" + std::to_string(i) + ".TXT";
    if (auto file = drive->Create({"SUB", name}, 0)) (*file)->Write(0, bytes);
  }
  drive->Rename({"NEW.COM"}, {"SUB", "MOVED.COM"});
  drive->SetAttributes({"SUB", "F1.TXT"}, kAttrHidden | kAttrReadOnly);
  drive->Delete({"SUB", "F2.TXT"});
  drive->RemoveDirectory({"SUB"});
  budget = 200;
  Walk(*drive, root, 0, budget);
  drive->WriteSectors(0, 1, sector);
  budget = 50;
  Walk(*drive, root, 0, budget);
  return 0;
}
