#include "collection/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "collection/archive.h"
#include "collection/budget.h"
#include "collection/head_tail.h"
#include "collection/pool.h"
#include "platform/dos.h"
#include "platform/dos_stamp.h"
#include "platform/fat/volume.h"
#include "platform/image_drive.h"
#include "platform/machine.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kSniff = 4096;  // bytes read to decide what a file is
// Bytes read from the start of each host file with its first read: a floppy image's boot
// sector, FATs, root directory and usually all its files; the whole of most program files.
constexpr size_t kStart = 64 << 10;
// Archive members read straight from the file from this size on (disk images); smaller ones
// (program files, mostly) stream through libarchive, which reads them whole anyway.
constexpr size_t kDirectFrom = 64 << 10;
constexpr size_t kDosPathMax = 79;  // what a finder's walk reaches, drive letter included
constexpr const char* kNothingOfOurs = "not a disk image, archive or program";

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

bool Stopped(const ScanContext& c) { return c.stop != nullptr && *c.stop; }

// What a file is, decided by its first bytes (and, for a program, its name): the one
// dispatch of every host file and archive member.
enum class Content : uint8_t { kArchive, kDisk, kProgram, kNothing };

bool At(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() &&
         std::equal(magic.begin(), magic.end(), b.begin() + static_cast<long>(at),
                    [](char m, uint8_t c) { return static_cast<uint8_t>(m) == c; });
}

// Archives and compressed streams that libarchive reads, by their marks.
bool LooksLikeArchive(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  return At(b, 0, "PK\x03\x04"sv) || At(b, 0, "PK\x05\x06"sv) || At(b, 0, "7z\xBC\xAF\x27\x1C"sv) ||
         At(b, 0, "Rar!\x1A\x07"sv) || At(b, 0, "MSCF\0\0\0\0"sv) || At(b, 257, "ustar"sv) ||
         At(b, 0, "\x1F\x8B"sv) || At(b, 0, "BZh"sv) ||
         At(b, 0,
            "\xFD"
            "7zXZ\0"sv) ||
         At(b, 0, "\x28\xB5\x2F\xFD"sv) || At(b, 0, "LZIP"sv) || At(b, 0, "\x1F\x9D"sv);
}

Content Sniff(std::span<const uint8_t> head, const std::string& name) {
  if (LooksLikeArchive(head)) return Content::kArchive;
  if (ClassifyDisk(head) != DiskLayout::kNone) return Content::kDisk;
  if (IsProgramName(name)) return Content::kProgram;
  return Content::kNothing;
}

ContainerReport Record(const std::string& container, const std::string& member, ContainerKind kind,
                       ContainerStatus status, const std::string& reason) {
  return {
      .container = container, .member = member, .kind = kind, .status = status, .reason = reason};
}

// Sector 0 looks like a disk's, yet no volume mounts from it: a FAT12/FAT16 boot sector or
// partition that describes no volume fitting the image is damaged; any other volume is one
// the toolkit does not read.
ContainerReport NoVolume(const std::string& container, const std::string& member,
                         std::span<const uint8_t> sector) {
  ContainerReport r =
      Record(container, member, ContainerKind::kImage, ContainerStatus::kSkipped, "");
  switch (ClassifyDisk(sector)) {
    case DiskLayout::kFatVolume:
      r.status = ContainerStatus::kDamaged;
      r.reason = "its boot sector describes no FAT12/FAT16 volume that fits the image";
      break;
    case DiskLayout::kFatPartition:
      r.status = ContainerStatus::kDamaged;
      r.reason = "its first FAT partition holds no FAT12/FAT16 volume that fits the image";
      break;
    case DiskLayout::kFat32Volume:
    case DiskLayout::kFat32Partition:
      r.reason = "FAT32 volume: not supported";
      break;
    case DiskLayout::kOtherVolume:
      r.reason = "not a FAT12/FAT16 volume";
      break;
    case DiskLayout::kOtherPartitions:
    case DiskLayout::kNone:
      r.reason = "a partitioned disk without a FAT12/FAT16 partition";
      break;
  }
  return r;
}

// `base` (where it was found) with what a check found.
void AddFinding(UnitResult& result, ScanCounters* counters, Finding f, const char* finding,
                const char* what, const CureCommand& cure) {
  f.finding = finding;
  f.what = what;
  f.cure = &cure;
  result.findings.push_back(std::move(f));
  if (counters) ++counters->findings;
}

void AddProgramFindings(UnitResult& result, ScanCounters* counters, const Finding& base,
                        const std::string& name, const ProgramFile& file) {
  for (const ProgramFileCheck* c : CheckProgramFile(name, file))
    AddFinding(result, counters, base, c->finding, c->what, c->cure);
}

// The scan of one mounted volume on a machine of its own, drive D: write-protected.
struct VolumeScan {
  Machine m;
  const ScanContext& context;
  UnitResult& result;
  ContainerReport& report;
  Finding base;  // container and member of every finding, found in an image
  uint32_t entries = 0;
  bool stopped = false;

  VolumeScan(const ScanContext& c, UnitResult& r, ContainerReport& rep)
      : context(c), result(r), report(rep) {}

  void Damaged(const std::string& reason) {
    if (report.status != ContainerStatus::kDamaged) {
      report.status = ContainerStatus::kDamaged;
      report.reason = reason;
    }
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
    Finding boot = base;
    boot.boot = true;
    for (const BootSectorCheck& c : BootChecks())
      if (c.detect(sector)) AddFinding(result, context.counters, boot, c.finding, c.what, c.cure);
  }

  void CheckFile(const std::string& path, const FindRecord& entry) {
    ++report.files;
    if (context.counters) ++context.counters->files;
    auto file = DosOpen(m, path, OpenMode::kRead);
    if (!file) {
      Damaged(path.substr(2) + ": " + DosErrorText(file.error()));
      return;
    }
    HeadTail bytes;
    bool got = bytes.ReadAt(entry.size(), [&](uint32_t at, std::span<uint8_t> into) {
      if (auto s = DosSeek(m, *file, static_cast<int32_t>(at), SeekOrigin::kStart); !s) {
        Damaged(path.substr(2) + ": " + DosErrorText(s.error()));
      } else if (auto r = DosRead(m, *file, into); !r) {
        Damaged(path.substr(2) + ": " + DosErrorText(r.error()));
      } else if (*r < into.size()) {
        Damaged(path.substr(2) + ": shorter than its directory entry says");
      } else {
        return true;
      }
      return false;
    });
    DosClose(m, *file);
    if (!got) return;
    Finding found = base;
    found.path = path.substr(2);
    AddProgramFindings(result, context.counters, found, path.substr(path.rfind('\\') + 1),
                       bytes.File(entry.time(), entry.date()));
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
      if (++entries > context.limits.directory_entries) {
        Damaged("more than " + std::to_string(context.limits.directory_entries) +
                " directory entries (a directory that contains itself?)");
        stopped = true;
        return;
      }
      if (Stopped(context)) {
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
                const std::string& member, const std::string& source, const ScanContext& context,
                UnitResult& result) {
  auto drive = MountFatDrive(std::move(device));
  if (drive->Ready() != DosError::kNone) return false;
  ContainerReport report =
      Record(container, member, ContainerKind::kImage, ContainerStatus::kScanned, "");
  {
    VolumeScan scan(context, result, report);
    scan.base.container = container;
    scan.base.member = member;
    scan.base.source = source;
    scan.base.in_image = true;
    MountDrive(scan.m, 'D', std::move(drive));
    scan.m.current_drive = 3;
    scan.CheckBootSector();
    scan.Walk("D:\\");
  }
  if (context.counters) ++context.counters->images;
  result.containers.push_back(std::move(report));
  return true;
}

// A disk whose first sectors are held in memory (read with a host file's first read, or a
// whole member image inflated from an archive): reads wholly inside them are served from
// memory, every other read goes to the disk behind (with none, all of it is held, and it is
// write-protected).
class HeldDisk final : public SectorDevice {
 public:
  HeldDisk(std::unique_ptr<SectorDevice> disk, std::span<const uint8_t> start)
      : disk_(std::move(disk)), start_(start.first(start.size() / kSectorSize * kSectorSize)) {}
  DosError Read(uint64_t first, uint32_t count, uint8_t* into) override {
    uint64_t end = first + count;
    if (end > SectorCount() || end * kSectorSize > start_.size())
      return disk_ ? disk_->Read(first, count, into) : DosError::kSectorNotFound;
    std::memcpy(into, start_.data() + first * kSectorSize, size_t{count} * kSectorSize);
    return DosError::kNone;
  }
  DosError Write(uint64_t first, uint32_t count, const uint8_t* from) override {
    return disk_ ? disk_->Write(first, count, from) : DosError::kWriteProtected;
  }
  uint64_t SectorCount() override {
    return disk_ ? disk_->SectorCount() : start_.size() / kSectorSize;
  }
  bool WriteProtected() override { return disk_ ? disk_->WriteProtected() : true; }

 private:
  std::unique_ptr<SectorDevice> disk_;
  std::span<const uint8_t> start_;
};

// An archive read member by member: images scanned from memory, archives one level down
// read from memory, program files by their heads and tails, everything else passed over.
struct ArchiveScan {
  const ScanContext& context;
  UnitResult& result;
  std::string container;
  Expansion expansion;
  bool damaged = false;  // the outer archive: its reading ended

  // Member images of the host file's zip handed to the pool's threads (context.helpers):
  // each is inflated and scanned there into a result of its own, put in its place among the
  // others' when all have run. One that does not check out makes the whole archive be read
  // again in turn (`again`), so that what is reported never depends on this.
  struct Handed {
    size_t containers_at = 0, findings_at = 0;  // its place in `result`
    UnitResult result;
    ScanCounters counters;
    bool failed = false;
  };
  std::deque<Handed> handed;
  Helpers::Group group;
  bool again = false;

  // Left early (an exception): its members still running are waited for.
  ~ArchiveScan() {
    if (!handed.empty()) context.helpers->Wait(group);
  }

  void Hand(const ArchiveReader& reader, const std::string& name, uint64_t limit) {
    Handed& h = handed.emplace_back();
    h.containers_at = result.containers.size();
    h.findings_at = result.findings.size();
    context.helpers->Add(
        group, [this, &h, fd = reader.fd(), entry = reader.direct_entry(), name, limit] {
          try {
            ScanContext own = context;
            own.counters = &h.counters;
            BudgetShare share(context.budget, limit + entry.packed, context.stop);
            if (Stopped(context)) return;
            // Not zeroed first: every byte is inflated into it, or it is not used.
            std::unique_ptr<uint8_t[]> held(new uint8_t[entry.size]);
            std::span<uint8_t> data(held.get(), static_cast<size_t>(entry.size));
            if (!ArchiveReader::Inflate(fd, entry, data)) {
              h.failed = true;
              return;
            }
            if (!ScanVolume(std::make_unique<HeldDisk>(nullptr, data), container, name, "", own,
                            h.result))
              h.result.containers.push_back(NoVolume(container, name, data));
          } catch (const std::exception&) {
            h.failed = true;  // read again in turn, where the unit's own handling applies
          }
        });
  }

  // Waits for the handed members and puts their results in their places (the last first, so
  // the places before stay where they are); false when one must be read again.
  bool Gather() {
    if (handed.empty()) return true;
    context.helpers->Wait(group);
    if (std::any_of(handed.begin(), handed.end(), [](const Handed& h) { return h.failed; }))
      return false;
    for (auto h = handed.rbegin(); h != handed.rend(); ++h) {
      auto& c = h->result.containers;
      auto& f = h->result.findings;
      result.containers.insert(result.containers.begin() + static_cast<long>(h->containers_at),
                               std::make_move_iterator(c.begin()),
                               std::make_move_iterator(c.end()));
      result.findings.insert(result.findings.begin() + static_cast<long>(h->findings_at),
                             std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
      if (context.counters) {
        context.counters->images += h->counters.images;
        context.counters->files += h->counters.files;
        context.counters->findings += h->counters.findings;
      }
    }
    handed.clear();
    return true;
  }

  // Reads a whole archive (the host file's, or one held in memory); its record last.
  void Read(ArchiveReader& reader, const std::string& member, int level, bool reserved) {
    ContainerReport report =
        Record(container, member, ContainerKind::kArchive, ContainerStatus::kScanned, "");
    auto damage = [&](const std::string& why) {
      report.status = ContainerStatus::kDamaged;
      report.reason = why;
      if (level == 0) damaged = true;
    };
    if (!reader.opened()) {
      damage(reader.error());
    } else {
      for (;;) {
        if (Stopped(context)) break;
        ArchiveReader::Next next = reader.NextMember(context.limits.archive_members);
        if (next == ArchiveReader::Next::kEnd) break;
        if (next == ArchiveReader::Next::kDamaged) {
          damage(reader.error());
          break;
        }
        std::string name = member.empty() ? reader.name() : member + "/" + reader.name();
        if (!Member(reader, name, level, reserved, report.files)) {
          damage(reader.error());
          break;
        }
        if (damaged && level > 0) break;  // the outer archive's bound is reached
      }
    }
    if (!Gather()) {
      again = true;
      return;
    }
    result.containers.push_back(std::move(report));
  }

  // Reads at most `want` more bytes of the member into `data` (and the program's bytes);
  // false on damage.
  bool ReadInto(ArchiveReader& reader, std::vector<uint8_t>& data, HeadTail& bytes, uint64_t want,
                bool& ended) {
    std::array<uint8_t, 1 << 16> block;  // every byte used is read first
    while (!ended && want > 0) {
      if (Stopped(context)) return true;
      int64_t n = reader.Read(std::span(block).first(std::min<uint64_t>(block.size(), want)));
      if (n < 0) return false;
      if (n == 0) {
        ended = true;
        break;
      }
      auto got = std::span(block).first(static_cast<size_t>(n));
      bytes.Feed(got);
      data.insert(data.end(), got.begin(), got.end());
      want -= static_cast<uint64_t>(n);
    }
    return true;
  }

  // One member; false when the archive's reading must end (damage, a bound).
  bool Member(ArchiveReader& reader, const std::string& name, int level, bool reserved,
              uint32_t& files) {
    std::vector<uint8_t> data;
    HeadTail bytes;
    bool ended = false;
    // Read straight from the host file where the archive allows it: libarchive is then left
    // at the member's first byte, for whatever still goes through it.
    bool direct = reader.declared_size() >= static_cast<int64_t>(kDirectFrom) && reader.Direct() &&
                  reader.DirectHead(data, kSniff);
    // From its first byte, as when nothing is read straight: its head first; false on damage.
    auto through_libarchive = [&] {
      if (!direct) return true;
      direct = false;
      data.clear();
      return ReadInto(reader, data, bytes, kSniff, ended);
    };
    if (!direct && !ReadInto(reader, data, bytes, kSniff, ended)) return false;
    Content content = Sniff(data, BaseName(name));
    bool program = IsProgramName(BaseName(name));
    const uint64_t bound = context.limits.member_in_memory;
    if (content == Content::kArchive || content == Content::kDisk) {
      ContainerKind kind =
          content == Content::kDisk ? ContainerKind::kImage : ContainerKind::kArchive;
      int64_t declared = reader.declared_size();
      // What is read is held to what its entry declares (or the bound, when it declares
      // nothing): that is the share of the budget it waits for.
      const uint64_t limit =
          declared >= 0 ? std::min<uint64_t>(static_cast<uint64_t>(declared), bound) : bound;
      bool fits = declared < 0 || static_cast<uint64_t>(declared) <= bound;
      // A member image read straight from the file: inflated and scanned by the pool.
      if (fits && direct && context.helpers != nullptr && level == 0 && content == Content::kDisk &&
          !program && reader.DirectTake()) {
        Hand(reader, name, limit);
        return true;
      }
      std::optional<BudgetShare> share;
      if (fits && !reserved) {
        // Read straight from the file, its compressed bytes are held too while it inflates.
        uint64_t whole = limit + (direct ? reader.DirectPacked() : 0);
        // An archive one level down holds its own members too.
        if (content == Content::kArchive && level == 0) whole += bound;
        share.emplace(context.budget, whole, context.stop);
        if (Stopped(context)) return true;
      }
      bool longer = false;
      if (fits) {
        data.reserve(static_cast<size_t>(limit) + 1);
        if (direct && reader.DirectWhole(data)) {
          ended = true;
          if (program) bytes.Feed(data);
        } else {
          if (!through_libarchive()) return false;
          if (data.size() <= limit &&
              !ReadInto(reader, data, bytes, limit + 1 - data.size(), ended))
            return false;
        }
        fits = ended && data.size() <= limit;
        longer = !fits && declared >= 0;
      }
      if (!fits) {
        result.containers.push_back(
            Record(container, name, kind, ContainerStatus::kDamaged,
                   longer ? "longer than its archive entry says"
                          : "larger than the " + std::to_string(bound >> 20) +
                                " MiB an image or archive inside an archive may have"));
        if (!program) return true;  // the next header skips the rest of its data
        data.clear();
        data.shrink_to_fit();
      } else if (content == Content::kDisk) {
        if (ScanVolume(MakeMemoryDisk(data, true), container, name, "", context, result))
          return true;
        if (!program) {
          result.containers.push_back(NoVolume(container, name, data));
          return true;
        }
      } else if (level == 0) {
        ArchiveReader inner(std::span<const uint8_t>(data), BaseName(name), expansion);
        Read(inner, name, level + 1, true);
        return !damaged;
      } else {
        result.containers.push_back(
            Record(container, name, kind, ContainerStatus::kSkipped, "nested archive"));
        return true;
      }
    }
    if (!program) {
      if (reader.raw())
        result.containers.push_back(Record(container, name, ContainerKind::kFile,
                                           ContainerStatus::kSkipped, kNothingOfOurs));
      return true;
    }
    // A program file needs only its head and tail: the rest streams through.
    if (!through_libarchive()) return false;
    std::vector<uint8_t> none;
    while (!ended) {
      none.clear();
      if (!ReadInto(reader, none, bytes, 1 << 16, ended)) return false;
      if (Stopped(context)) return true;
    }
    if (bytes.size() > UINT32_MAX) return true;
    ++files;
    if (context.counters) ++context.counters->files;
    Finding base{.container = container, .member = name, .copy_root = container, .copy_path = name};
    ProgramFile file = bytes.File(0, 0);
    ToDosStamp(reader.mtime(), file.time, file.date);
    AddProgramFindings(result, context.counters, base, BaseName(name), file);
    return true;
  }
};

// A regular host file, taken by its content: an archive, a disk image, a program file, or
// nothing of ours (a record saying so).
void ScanHostFile(const Unit& unit, const ScanContext& context, UnitResult& result) {
  const bool named = unit.folder.empty();
  std::string name = BaseName(unit.path);
  auto failed = [&](ContainerReport record, bool io) {
    result.containers.push_back(std::move(record));
    result.io_error = result.io_error || io;
    result.input_failed = result.input_failed || named;
  };
  int fd = OpenReadOnly(unit.path, named);
  if (fd < 0) {
    failed(
        Record(unit.path, "", ContainerKind::kFile, ContainerStatus::kUnreadable, ErrnoText(errno)),
        true);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    failed(Record(unit.path, "", ContainerKind::kFile, ContainerStatus::kUnreadable,
                  "not a regular file"),
           true);
    return;
  }
  // One buffer for each thread, kept: allocating it for each file costs more than reading.
  thread_local std::vector<uint8_t> held(kStart);
  ssize_t got = ReadUpTo(fd, 0, held);
  if (got < 0) {
    failed(
        Record(unit.path, "", ContainerKind::kFile, ContainerStatus::kUnreadable, ErrnoText(errno)),
        true);
    close(fd);
    return;
  }
  auto start = std::span(held).first(std::min(static_cast<size_t>(got), kSniff));
  auto whole_start = std::span<const uint8_t>(held).first(static_cast<size_t>(got));
  switch (Sniff(start, name)) {
    case Content::kArchive: {
      // False when a member handed to the pool did not check out.
      auto read = [&](const ScanContext& c) {
        ArchiveScan scan{.context = c, .result = result, .container = unit.path};
        scan.expansion.floor = c.limits.expand_floor;
        scan.expansion.ratio = c.limits.expand_ratio;
        ArchiveReader reader(fd, name, scan.expansion);
        scan.Read(reader, "", 0, false);
        return !scan.again;
      };
      // Counted apart until it is known whether the archive is read again, in turn.
      ScanCounters tally;
      ScanContext first = context;
      first.counters = &tally;
      const size_t containers = result.containers.size(), findings = result.findings.size();
      if (read(first)) {
        if (context.counters) {
          context.counters->images += tally.images;
          context.counters->files += tally.files;
          context.counters->findings += tally.findings;
        }
      } else {
        result.containers.erase(result.containers.begin() + static_cast<long>(containers),
                                result.containers.end());
        result.findings.erase(result.findings.begin() + static_cast<long>(findings),
                              result.findings.end());
        ScanContext in_turn = context;
        in_turn.helpers = nullptr;
        if (lseek(fd, 0, SEEK_SET) == 0)
          read(in_turn);
        else
          failed(Record(unit.path, "", ContainerKind::kFile, ContainerStatus::kUnreadable,
                        ErrnoText(errno)),
                 true);
      }
      close(fd);
      return;
    }
    case Content::kDisk: {
      // The image drive takes the file (and closes it); a copy when its name says program, as
      // it is read as one when no volume mounts.
      const bool program = IsProgramName(name);
      if (auto disk = OpenImageDescriptor(program ? dup(fd) : fd, true);
          disk && ScanVolume(std::make_unique<HeldDisk>(std::move(disk), whole_start), unit.path,
                             "", unit.path, context, result)) {
        if (program) close(fd);
        return;
      }
      if (!program) {
        ContainerReport record = NoVolume(unit.path, "", start);
        bool skipped = record.status == ContainerStatus::kSkipped;
        if (skipped)
          failed(std::move(record), false);
        else
          result.containers.push_back(std::move(record));
        return;
      }
      break;
    }
    case Content::kNothing:
      close(fd);
      failed(Record(unit.path, "", ContainerKind::kFile, ContainerStatus::kSkipped,
                    got == 0 ? "an empty file" : kNothingOfOurs),
             false);
      return;
    case Content::kProgram:
      break;
  }
  if (st.st_size > UINT32_MAX) {
    close(fd);
    failed(Record(unit.path, "", ContainerKind::kFile, ContainerStatus::kSkipped,
                  "larger than a DOS program can be"),
           false);
    return;
  }
  HeadTail bytes;
  int error = 0;
  bool whole =
      bytes.ReadAt(static_cast<uint32_t>(st.st_size), [&](uint32_t at, std::span<uint8_t> into) {
        if (at + into.size() <= whole_start.size()) {
          std::memcpy(into.data(), whole_start.data() + at, into.size());
          return true;
        }
        ssize_t n = pread(fd, into.data(), into.size(), at);
        error = n < 0 ? errno : 0;
        return n == static_cast<ssize_t>(into.size());
      });
  close(fd);
  if (!whole) {
    failed(Record(unit.path, "", ContainerKind::kFile, ContainerStatus::kUnreadable,
                  error != 0 ? ErrnoText(error) : "shorter than its size"),
           true);
    return;
  }
  if (context.counters) ++context.counters->files;
  Finding base;
  if (named) {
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
  ProgramFile file = bytes.File(0, 0);
  ToDosStamp(st.st_mtime, file.time, file.date);
  AddProgramFindings(result, context.counters, base, name, file);
}

bool Matches(const std::vector<std::string>& globs, const std::string& rel) {
  return std::any_of(globs.begin(), globs.end(),
                     [&](const std::string& g) { return fnmatch(g.c_str(), rel.c_str(), 0) == 0; });
}

// Walks a folder without following links: every regular file below it that the filter
// takes becomes a unit.
bool WalkFolder(const std::string& root, const std::string& rel, int depth,
                const WalkFilter& filter, bool sizes, std::vector<Unit>& units) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  // The folder given may be a link; nothing below it that is one is followed.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    units.push_back({.path = path, .folder = root, .rel = rel, .kind = UnitKind::kUnreadable});
    return false;
  }
  struct Entry {
    std::string name;
    bool is_dir;
    uint64_t size;
  };
  std::vector<Entry> entries;
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // The listing's own kind serves where no size is wanted.
    if (!sizes && (d->d_type == DT_DIR || d->d_type == DT_REG)) {
      entries.push_back({name, d->d_type == DT_DIR, 0});
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
      entries.push_back({name, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)});
  }
  closedir(dir);
  for (const Entry& e : entries) {
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (Matches(filter.exclude, child)) continue;
    if (e.is_dir) {
      if (depth < 256) WalkFolder(root, child, depth + 1, filter, sizes, units);
      continue;
    }
    if (!filter.include.empty() && !Matches(filter.include, child)) continue;
    std::string file = root + "/" + child;
    if (filter.max_filesize != 0 && e.size > filter.max_filesize) {
      units.push_back({.path = file, .folder = root, .rel = child, .kind = UnitKind::kTooLarge});
      continue;
    }
    units.push_back({.path = file, .folder = root, .rel = child, .size = e.size});
  }
  return true;
}

// How a unit's kind is written in a plan.
constexpr const char* kUnitKinds[] = {"folder", "file", "too large", "unreadable"};

// What could not be read when the plan was made, read again: the reason it fails now.
void RecordUnreadable(const Unit& unit, UnitResult& result) {
  result.io_error = true;
  struct stat st {};
  if (stat(unit.path.c_str(), &st) != 0) {
    result.containers.push_back(Record(unit.path, "", ContainerKind::kFile,
                                       ContainerStatus::kUnreadable, ErrnoText(errno)));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    result.containers.push_back(Record(unit.path, "", ContainerKind::kFile,
                                       ContainerStatus::kUnreadable,
                                       "could not be read when the plan was made"));
    return;
  }
  // A folder given as an argument has its own record besides.
  if (unit.rel.empty())
    result.containers.push_back(
        Record(unit.path, "", ContainerKind::kFolder, ContainerStatus::kScanned, ""));
  int fd = open(unit.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string reason = fd < 0 ? ErrnoText(errno) : "could not be read when the plan was made";
  if (fd >= 0) close(fd);
  result.containers.push_back(
      Record(unit.path, "", ContainerKind::kFolder, ContainerStatus::kUnreadable, reason));
}

}  // namespace

int OpenReadOnly(const std::string& path, bool follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), flags);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Plan WalkPlan(const std::vector<std::string>& inputs, const WalkFilter& filter, bool planned) {
  Plan plan;
  std::vector<std::pair<uint32_t, Unit>> units;
  for (std::string input : inputs) {
    while (input.size() > 1 && input.back() == '/') input.pop_back();
    const auto index = static_cast<uint32_t>(plan.inputs.size());
    plan.inputs.push_back(input);
    std::vector<Unit> found;
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) {
      found.push_back({.path = input, .kind = UnitKind::kUnreadable});
    } else if (S_ISDIR(st.st_mode)) {
      found.push_back({.path = input, .kind = UnitKind::kFolder});
      // A folder that cannot be opened is one unit: its record says why.
      if (!WalkFolder(input, "", 0, filter, planned || filter.max_filesize != 0, found))
        found.erase(found.begin());
    } else {
      found.push_back({.path = input, .size = static_cast<uint64_t>(st.st_size)});
    }
    for (Unit& u : found) units.push_back({index, std::move(u)});
  }
  // The same file named twice is scanned once, under the first input that reaches it.
  std::stable_sort(units.begin(), units.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.path, a.second.kind) < std::tie(b.second.path, b.second.kind);
  });
  units.erase(std::unique(units.begin(), units.end(),
                          [](const auto& a, const auto& b) {
                            return a.second.path == b.second.path && a.second.kind == b.second.kind;
                          }),
              units.end());
  for (auto& [input, u] : units)
    plan.units.push_back({.input = input,
                          .path = u.rel,
                          .size = u.size,
                          .kind = kUnitKinds[static_cast<size_t>(u.kind)]});
  if (planned)
    PlanText(plan);
  else
    SortPlan(plan);
  return plan;
}

Unit UnitOf(const Plan& plan, const PlanUnit& unit) {
  const std::string& input = plan.inputs[unit.input];
  Unit u{.path = unit.path.empty() ? input : input + "/" + unit.path,
         .folder = unit.path.empty() ? "" : input,
         .rel = unit.path,
         .size = unit.size};
  auto kind = std::find(std::begin(kUnitKinds), std::end(kUnitKinds), unit.kind);
  // A kind this program does not know is scanned as a file, by its content.
  if (kind != std::end(kUnitKinds)) u.kind = static_cast<UnitKind>(kind - std::begin(kUnitKinds));
  return u;
}

std::vector<size_t> LongestFirst(const std::vector<Unit>& units) {
  static constexpr std::string_view kArchiveEndings[] = {".zip", ".tar", ".tgz", ".gz",  ".bz2",
                                                         ".xz",  ".zst", ".7z",  ".rar", ".lzh",
                                                         ".lha", ".arj", ".cab"};
  auto archive = [](const Unit& u) {
    std::string name = BaseName(u.path);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kArchiveEndings), std::end(kArchiveEndings),
                       [&](std::string_view e) { return name.ends_with(e); });
  };
  std::vector<size_t> order(units.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](size_t i) { return archive(units[i]); });
  return order;
}

UnitResult ScanUnit(const Unit& unit, const ScanContext& context) {
  UnitResult result;
  if (unit.kind == UnitKind::kFolder) {
    result.containers.push_back(
        Record(unit.path, "", ContainerKind::kFolder, ContainerStatus::kScanned, ""));
  } else if (unit.kind == UnitKind::kTooLarge) {
    result.containers.push_back(Record(unit.path, "", ContainerKind::kFile,
                                       ContainerStatus::kSkipped, "larger than --max-filesize"));
  } else if (unit.kind == UnitKind::kUnreadable) {
    RecordUnreadable(unit, result);
  } else {
    try {
      ScanHostFile(unit, context, result);
    } catch (const std::exception& e) {
      // Memory running out on one container ends its scan, not the whole run.
      result.containers.push_back(Record(unit.path, "", ContainerKind::kFile,
                                         ContainerStatus::kUnreadable,
                                         std::string("internal error: ") + e.what()));
      result.io_error = true;
    }
  }
  if (context.counters) ++context.counters->units_done;
  return result;
}

UnitResult ScanImageFile(const std::string& path, const ScanContext& context) {
  UnitResult result;
  int fd = OpenReadOnly(path);
  if (fd < 0 || !ScanVolume(OpenImageDescriptor(fd, true), path, "", path, context, result))
    result.io_error = true;
  return result;
}
