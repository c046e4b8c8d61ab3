#include "collection/scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/bytes.h"
#include "platform/dos.h"
#include "platform/dos_stamp.h"
#include "platform/image_drive.h"
#include "platform/machine.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kDosPathMax = 79;  // what a finder's walk reaches, drive letter included

std::string ErrnoText(int e) { return std::strerror(e); }

std::string DosErrorText(DosError e) {
  switch (e) {
    case DosError::kGeneralFailure:
      return "general failure (a FAT chain that loops, leaves the volume or ends early)";
    case DosError::kReadFault:
      return "read fault (the image is shorter than its volume)";
    case DosError::kSectorNotFound:
      return "sector not found (beyond the image)";
    case DosError::kPathNotFound:
      return "path not found";
    case DosError::kFileNotFound:
      return "file not found";
    case DosError::kDriveNotReady:
      return "drive not ready";
    default:
      return "DOS error " + std::to_string(static_cast<int>(e));
  }
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sector 0 of a FAT volume (a jump and a sensible BIOS parameter block) or of a disk with
// partitions (the 55AAh mark): worth mounting.
bool LooksLikeDisk(std::span<const uint8_t> sector) {
  if (sector.size() < kSector) return false;
  if (Le16(sector, 510) == 0xAA55) return true;
  uint16_t bytes_per_sector = Le16(sector, 0x0B);
  uint8_t per_cluster = sector[0x0D];
  return (sector[0] == 0xEB || sector[0] == 0xE9) &&
         (bytes_per_sector == 512 || bytes_per_sector == 1024 || bytes_per_sector == 2048 ||
          bytes_per_sector == 4096) &&
         per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0;
}

// The scan of one mounted volume on a machine of its own, drive D: write-protected.
struct VolumeScan {
  Machine m;
  const ScanLimits& limits;
  ScanCounters* counters;
  UnitResult& result;
  ContainerReport& report;
  Finding base;  // container and member of every finding
  uint32_t entries = 0;
  bool stopped = false;

  VolumeScan(const ScanLimits& l, ScanCounters* c, UnitResult& r, ContainerReport& rep)
      : limits(l), counters(c), result(r), report(rep) {}

  void Damaged(const std::string& reason) {
    if (report.status != "damaged") {
      report.status = "damaged";
      report.reason = reason;
    }
  }

  void Add(const char* finding, const char* what, const CureCommand* cure, const std::string& path,
           bool boot) {
    Finding f = base;
    f.finding = finding;
    f.what = what;
    f.cure = cure;
    f.path = path;
    f.boot = boot;
    f.in_image = true;
    result.findings.push_back(std::move(f));
    if (counters) ++counters->findings;
  }

  void CheckBootSector() {
    auto block = DosGetDriveParameterBlock(m, 4);
    if (!block) {
      Damaged("no drive parameter block");
      return;
    }
    std::vector<uint8_t> sector(std::max<size_t>(block->bytes_per_sector, kSector));
    if (uint16_t code = DosAbsoluteRead(m, block->drive, 1, 0, sector)) {
      Damaged("boot sector unreadable (code " + std::to_string(code) + ")");
      return;
    }
    for (const BootSectorCheck& c : BootChecks())
      if (c.detect(sector)) Add(c.finding, c.what, &c.cure, "", true);
  }

  void CheckFile(const std::string& path, const FindRecord& entry) {
    const uint32_t size = entry.size();
    ++report.files;
    if (counters) ++counters->files;
    auto file = DosOpen(m, path, OpenMode::kRead);
    if (!file) {
      Damaged(path.substr(2) + ": " + DosErrorText(file.error()));
      return;
    }
    // The tail, then the head when the tail does not hold it.
    uint32_t n = std::min(size, kScanTail), head_n = std::min(size, kScanHead);
    std::array<uint8_t, kScanTail> tail{};
    std::array<uint8_t, kScanHead> head{};
    auto read = [&](int32_t at, SeekOrigin from, std::span<uint8_t> into) {
      if (auto s = DosSeek(m, *file, at, from); !s) {
        Damaged(path.substr(2) + ": " + DosErrorText(s.error()));
      } else if (auto r = DosRead(m, *file, into); !r) {
        Damaged(path.substr(2) + ": " + DosErrorText(r.error()));
      } else if (*r < into.size()) {
        Damaged(path.substr(2) + ": shorter than its directory entry says");
      } else {
        return true;
      }
      return false;
    };
    bool got = read(-static_cast<int32_t>(n), SeekOrigin::kEnd, std::span(tail.data(), n));
    if (got && size > kScanTail) got = read(0, SeekOrigin::kStart, std::span(head.data(), head_n));
    DosClose(m, *file);
    if (!got) return;
    ProgramFile program{
        .size = size,
        .time = entry.time(),
        .date = entry.date(),
        .head = size > kScanTail ? std::span(head.data(), head_n) : std::span(tail.data(), head_n),
        .tail = std::span(tail.data(), n)};
    std::string name = path.substr(path.rfind('\\') + 1);
    for (const ProgramFileCheck* c : CheckProgramFile(name, program))
      Add(c->finding, c->what, &c->cure, path.substr(2), false);
  }

  // Every file of every directory, as DOS lists them ("D:\GAMES\").
  void Walk(const std::string& directory) {
    std::vector<std::string> subdirectories;
    FindRecord entry;
    for (DosError e = DosFindFirst(m, directory + "*.*", 0x3F, entry);; e = DosFindNext(m, entry)) {
      if (e == DosError::kNoMoreFiles || e == DosError::kFileNotFound) break;
      if (e != DosError::kNone) {
        Damaged("directory " + directory.substr(2) + ": " + DosErrorText(e));
        break;
      }
      if (++entries > limits.directory_entries) {
        Damaged("more than " + std::to_string(limits.directory_entries) +
                " directory entries (a directory that contains itself?)");
        stopped = true;
        return;
      }
      std::string name = entry.name();
      if (entry.attribute() & kAttrVolume) continue;
      if (entry.attribute() & kAttrDirectory) {
        if (name != "." && name != "..") subdirectories.push_back(name);
        continue;
      }
      std::string path = directory + name;
      if (path.size() > kDosPathMax || !IsProgramName(name)) continue;
      CheckFile(path, entry);
    }
    for (const std::string& sub : subdirectories) {
      if (stopped) return;
      std::string next = directory + sub + "\\";
      if (next.size() + 3 <= kDosPathMax) Walk(next);
    }
  }
};

// Mounts and scans a volume; false when the disk holds no FAT12/FAT16 volume.
bool ScanVolume(std::unique_ptr<SectorDevice> device, const std::string& container,
                const std::string& member, const std::string& source, const ScanLimits& limits,
                ScanCounters* counters, UnitResult& result) {
  auto drive = MountFatDrive(std::move(device));
  if (drive->Ready() != DosError::kNone) return false;
  ContainerReport report{
      .container = container, .member = member, .kind = "image", .status = "scanned"};
  {
    VolumeScan scan(limits, counters, result, report);
    scan.base.container = container;
    scan.base.member = member;
    scan.base.source = source;
    MountDrive(scan.m, 'D', std::move(drive));
    scan.m.current_drive = 3;
    scan.CheckBootSector();
    scan.Walk("D:\\");
  }
  if (counters) ++counters->images;
  result.containers.push_back(std::move(report));
  return true;
}

void AddProgramFindings(UnitResult& result, ScanCounters* counters, const Finding& base,
                        const std::string& name, const ProgramFile& file) {
  for (const ProgramFileCheck* c : CheckProgramFile(name, file)) {
    Finding f = base;
    f.finding = c->finding;
    f.what = c->what;
    f.cure = &c->cure;
    result.findings.push_back(std::move(f));
    if (counters) ++counters->findings;
  }
}

ContainerReport Unreadable(const std::string& container, const std::string& member,
                           const std::string& kind, const std::string& reason) {
  return {.container = container,
          .member = member,
          .kind = kind,
          .status = "unreadable",
          .reason = reason};
}

// Sector 0 looks like a disk's, yet no volume mounts from it: a boot sector or a FAT
// partition that describes no volume fitting the image is damaged; a partitioned disk with
// no FAT12/FAT16 partition at all is one the toolkit does not read.
ContainerReport NoVolume(const std::string& container, const std::string& member,
                         std::span<const uint8_t> sector) {
  ContainerReport report{
      .container = container, .member = member, .kind = "image", .status = "damaged"};
  bool fat_partition = false;
  for (size_t at = 0x1BE; at < 0x1FE; at += 16) {
    uint8_t type = sector[at + 4];
    fat_partition = fat_partition || type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
  }
  bool boot_sector = sector[0] == 0xEB || sector[0] == 0xE9;
  if (boot_sector)
    report.reason = "its boot sector describes no FAT12/FAT16 volume that fits the image";
  else if (fat_partition)
    report.reason = "its first FAT partition holds no FAT12/FAT16 volume that fits the image";
  else {
    report.status = "unreadable";
    report.reason = "a partitioned disk without a FAT12/FAT16 partition";
  }
  return report;
}

std::string ArchiveError(archive* a, const char* otherwise) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : otherwise;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Reads an archive member by member, in memory: images scanned as images, program files by
// their tails, everything else skipped.
void ScanArchive(int fd, const Unit& unit, const ScanLimits& limits, ScanCounters* counters,
                 UnitResult& result) {
  ContainerReport report{.container = unit.path, .kind = "archive", .status = "scanned"};
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK) {
    result.containers.push_back(
        Unreadable(unit.path, "", "archive", ArchiveError(a.get(), "not an archive")));
    return;
  }
  uint64_t expanded = 0;
  uint32_t members = 0;
  std::vector<uint8_t> data;
  std::array<uint8_t, 1 << 16> block{};
  auto damaged = [&](const std::string& reason) {
    report.status = "damaged";
    report.reason = reason;
  };
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      damaged(ArchiveError(a.get(), "unreadable member header"));
      break;
    }
    if (++members > limits.archive_members) {
      damaged("more than " + std::to_string(limits.archive_members) + " members");
      break;
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = SafeMemberPath(raw_name ? raw_name : "");
    if (archive_entry_filetype(entry) != AE_IFREG || name.empty()) continue;
    bool program = IsProgramName(name);
    bool whole = true;  // still kept whole: it may be an image
    uint64_t size = 0;
    data.clear();
    std::array<uint8_t, kScanHead> head{};  // kept while the data is trimmed to its tail
    la_ssize_t n;
    bool too_large = false;
    while ((n = archive_read_data(a.get(), block.data(), block.size())) > 0) {
      size += static_cast<uint64_t>(n);
      expanded += static_cast<uint64_t>(n);
      uint64_t read_so_far =
          static_cast<uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a.get(), -1), 0));
      if (expanded > limits.expand_floor && expanded / limits.expand_ratio > read_so_far) {
        damaged("expands more than " + std::to_string(limits.expand_ratio) +
                " times its size (an archive bomb?)");
        break;
      }
      if (size - static_cast<uint64_t>(n) < kScanHead)
        std::copy_n(block.begin(), std::min<uint64_t>(kScanHead - (size - n), n),
                    head.begin() + (size - n));
      data.insert(data.end(), block.begin(), block.begin() + n);
      if (whole && data.size() >= kSector && !LooksLikeDisk(data)) whole = false;
      if (whole && data.size() > limits.image_in_memory) {
        too_large = true;
        whole = false;
      }
      if (!whole && !program) break;
      // A program file needs only its tail.
      if (!whole && data.size() > 4 * kScanTail + block.size())
        data.erase(data.begin(), data.end() - kScanTail);
    }
    if (report.status == "damaged") break;
    if (n < 0) {
      damaged(name + ": " + ArchiveError(a.get(), "unreadable data"));
      break;
    }
    if (too_large)
      result.containers.push_back({.container = unit.path,
                                   .member = name,
                                   .kind = "image",
                                   .status = "damaged",
                                   .reason = "larger than the " +
                                             std::to_string(limits.image_in_memory >> 20) +
                                             " MiB an image in an archive may have"});
    if (!whole && !program) continue;  // the next header skips the rest of its data
    if (whole && data.size() >= kSector) {
      std::vector<uint8_t> image = std::move(data);
      data.clear();
      if (ScanVolume(MakeMemoryDisk(image, true), unit.path, name, "", limits, counters, result))
        continue;
      if (!program) {
        result.containers.push_back(NoVolume(unit.path, name, image));
        continue;
      }
      data = std::move(image);
    }
    if (!program || size > UINT32_MAX) continue;
    ++report.files;
    if (counters) ++counters->files;
    Finding base{.container = unit.path, .member = name, .copy_root = unit.path, .copy_path = name};
    size_t keep = std::min<size_t>(data.size(), kScanTail);
    ProgramFile file{.size = static_cast<uint32_t>(size),
                     .head = std::span(head).first(std::min<size_t>(size, kScanHead)),
                     .tail = std::span(data).last(keep)};
    ToDosStamp(archive_entry_mtime(entry), file.time, file.date);
    AddProgramFindings(result, counters, base, name, file);
  }
  result.containers.push_back(std::move(report));
}

// A regular host file: an archive, a disk image, a program file, or nothing of ours.
void ScanHostFile(const Unit& unit, const ScanLimits& limits, ScanCounters* counters,
                  UnitResult& result) {
  std::string name = BaseName(unit.path);
  int fd = OpenReadOnly(unit.path, unit.folder.empty());
  if (fd < 0) {
    result.containers.push_back(Unreadable(unit.path, "", "file", ErrnoText(errno)));
    result.io_error = true;
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (unit.folder.empty())
      result.containers.push_back(Unreadable(unit.path, "", "file", "not a regular file"));
    return;
  }
  if (IsArchiveName(name)) {
    ScanArchive(fd, unit, limits, counters, result);
    close(fd);
    return;
  }
  std::array<uint8_t, kSector> sector{};
  bool disk = pread(fd, sector.data(), kSector, 0) == static_cast<ssize_t>(kSector) &&
              LooksLikeDisk(sector);
  bool program = IsProgramName(name);
  if (disk) {
    int image_fd = dup(fd);
    if (ScanVolume(OpenImageDescriptor(image_fd, true), unit.path, "", unit.path, limits, counters,
                   result)) {
      close(fd);
      return;
    }
    if (!program) {
      result.containers.push_back(NoVolume(unit.path, "", sector));
      close(fd);
      return;
    }
  }
  if (!program || st.st_size > UINT32_MAX) {
    if (unit.folder.empty() && !disk)
      result.containers.push_back(
          Unreadable(unit.path, "", "file", "neither a disk image, an archive nor a program"));
    close(fd);
    return;
  }
  uint32_t size = static_cast<uint32_t>(st.st_size);
  uint32_t n = std::min(size, kScanTail), head_n = std::min(size, kScanHead);
  std::array<uint8_t, kScanTail> tail{};
  std::array<uint8_t, kScanHead> head{};
  ssize_t got = pread(fd, tail.data(), n, static_cast<off_t>(size - n));
  bool whole = got == static_cast<ssize_t>(n);
  if (whole && size > kScanTail) {
    got = pread(fd, head.data(), head_n, 0);
    whole = got == static_cast<ssize_t>(head_n);
  }
  close(fd);
  if (!whole) {
    result.containers.push_back(
        Unreadable(unit.path, "", "file", got < 0 ? ErrnoText(errno) : "shorter than its size"));
    result.io_error = true;
    return;
  }
  if (counters) ++counters->files;
  Finding base;
  if (unit.folder.empty()) {
    base.container = unit.path;
    std::filesystem::path p(unit.path);
    base.copy_root = p.parent_path().string();
    base.copy_path = p.filename().string();
  } else {
    base.container = unit.folder;
    base.path = unit.rel;
    base.copy_root = unit.folder;
    base.copy_path = unit.rel;
  }
  base.source = unit.path;
  ProgramFile file{
      .size = size,
      .head = size > kScanTail ? std::span(head.data(), head_n) : std::span(tail.data(), head_n),
      .tail = std::span(tail.data(), n)};
  ToDosStamp(st.st_mtime, file.time, file.date);
  AddProgramFindings(result, counters, base, name, file);
}

// Walks a folder without following links: every regular file below it becomes a unit.
void WalkFolder(const std::string& root, const std::string& rel, int depth,
                std::vector<Unit>& units, std::vector<ContainerReport>& unreadable) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  // The folder given may be a link; nothing below it that is one is followed.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    unreadable.push_back(Unreadable(path, "", "folder", ErrnoText(errno)));
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      entries.emplace_back(name, true);
    else if (S_ISREG(st.st_mode))
      entries.emplace_back(name, false);
  }
  closedir(dir);
  for (const auto& [name, is_dir] : entries) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (is_dir) {
      if (depth < 256) WalkFolder(root, child, depth + 1, units, unreadable);
    } else {
      units.push_back({.path = root + "/" + child, .folder = root, .rel = child});
    }
  }
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c += 0x20;
  return s;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int OpenReadOnly(const std::string& path, bool follow) {
  int flags = O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), flags);
  return fd;
}

std::string SafeMemberPath(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

bool IsArchiveName(const std::string& name) {
  std::string n = Lower(name);
  for (const char* ext : {".zip", ".7z", ".tar", ".tgz", ".tbz2", ".txz", ".tar.gz", ".tar.bz2",
                          ".tar.xz", ".tar.zst"})
    if (EndsWith(n, ext)) return true;
  return false;
}

std::vector<Unit> PlanUnits(const std::vector<std::string>& inputs,
                            std::vector<ContainerReport>& unreadable) {
  std::vector<Unit> units;
  for (std::string input : inputs) {
    while (input.size() > 1 && input.back() == '/') input.pop_back();
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) {
      unreadable.push_back(Unreadable(input, "", "file", ErrnoText(errno)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      units.push_back({.path = input, .folder_record = true});
      WalkFolder(input, "", 0, units, unreadable);
    } else {
      units.push_back({.path = input});
    }
  }
  std::sort(units.begin(), units.end(),
            [](const Unit& a, const Unit& b) { return a.path < b.path; });
  // The same file named twice (an argument inside a folder given too) is scanned once.
  units.erase(std::unique(units.begin(), units.end(),
                          [](const Unit& a, const Unit& b) {
                            return a.path == b.path && a.folder_record == b.folder_record;
                          }),
              units.end());
  return units;
}

uint32_t ShardOf(const std::string& key, uint32_t count) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return static_cast<uint32_t>(h % count);
}

UnitResult ScanUnit(const Unit& unit, const ScanLimits& limits, ScanCounters& counters) {
  UnitResult result;
  if (unit.folder_record) {
    result.containers.push_back({.container = unit.path, .kind = "folder", .status = "scanned"});
  } else {
    try {
      ScanHostFile(unit, limits, &counters, result);
    } catch (const std::exception& e) {
      // Memory running out on one container ends its scan, not the whole run.
      result.containers.push_back(
          Unreadable(unit.path, "", "file", std::string("internal error: ") + e.what()));
      result.io_error = true;
    }
  }
  ++counters.units_done;
  return result;
}

UnitResult ScanImageFile(const std::string& path, const ScanLimits& limits) {
  UnitResult result;
  int fd = OpenReadOnly(path);
  if (fd < 0 || !ScanVolume(OpenImageDescriptor(fd, true), path, "", path, limits, nullptr, result))
    result.io_error = true;
  return result;
}
