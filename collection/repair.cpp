#include "collection/repair.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "multicure/trovalen.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/dos_memory.h"
#include "platform/exec.h"
#include "platform/image_drive.h"
#include "platform/machine.h"
#include "platform/program.h"
#include "programs/programs.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder of its own for the drive C: that a cure program runs from.
class Scratch {
 public:
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "collection-scan-XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int CreateCopy(const std::string& dest) {
  std::error_code ec;
  fs::create_directories(fs::path(dest).parent_path(), ec);
  return open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Copies a host file, read-only, to `dest`.
bool CopyHostFile(const std::string& source, const std::string& dest) {
  int in = OpenReadOnly(source, true);
  if (in < 0) return false;
  int out = CreateCopy(dest);
  bool ok = out >= 0;
  std::array<uint8_t, 1 << 16> block{};
  while (ok) {
    ssize_t n = read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(out, block.data(), static_cast<size_t>(n));
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the members named in `wanted` (safe member path -> destination) out of an archive;
// the first member of each name counts. The names written are returned.
std::set<std::string> ExtractMembers(const std::string& archive_path,
                                     const std::map<std::string, std::string>& wanted,
                                     const ScanLimits& limits) {
  std::set<std::string> written;
  int fd = OpenReadOnly(archive_path, true);
  if (fd < 0) return written;
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK) {
    close(fd);
    return written;
  }
  std::array<uint8_t, 1 << 16> block{};
  archive_entry* entry = nullptr;
  uint64_t expanded = 0;
  while (written.size() < wanted.size() &&
         archive_read_next_header(a.get(), &entry) >= ARCHIVE_WARN) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = SafeMemberPath(raw ? raw : "");
    auto it = wanted.find(name);
    if (archive_entry_filetype(entry) != AE_IFREG || it == wanted.end() || written.count(name))
      continue;
    int out = CreateCopy(it->second);
    bool ok = out >= 0;
    la_ssize_t n;
    uint64_t size = 0;
    while (ok && (n = archive_read_data(a.get(), block.data(), block.size())) > 0) {
      size += static_cast<uint64_t>(n);
      expanded += static_cast<uint64_t>(n);
      // The scan read this member within its bounds; the same bounds hold here.
      if (size > std::max<uint64_t>(limits.image_in_memory, UINT32_MAX) ||
          expanded > limits.expand_floor +
                         limits.expand_ratio * static_cast<uint64_t>(std::max<la_int64_t>(
                                                   archive_filter_bytes(a.get(), -1), 0)))
        ok = false;
      else
        ok = WriteAll(out, block.data(), static_cast<size_t>(n));
    }
    if (ok && n < 0) ok = false;
    if (out >= 0 && close(out) != 0) ok = false;
    if (ok) written.insert(name);
  }
  close(fd);
  return written;
}

// Runs one cure program on a fresh machine: C: a scratch folder, D: the copy.
int RunCure(const CureCommand& cure, std::unique_ptr<Drive> copy, const std::string& scratch,
            const std::string& program_folder, const std::string& directory) {
  const ProgramRecord* program = FindToolkitProgram(cure.program);
  if (program == nullptr) return -1;
  Machine m;
  std::string output;
  m.console.capture = &output;
  m.program_folder = program_folder;
  m.find_program = FindToolkitProgram;
  MountDrive(m, 'C', MakeDirectoryDrive(scratch, false));
  MountDrive(m, 'D', std::move(copy));
  m.current_drive = 2;
  std::vector<std::string> args;
  std::string keys;
  switch (cure.run) {
    case CureRun::kNone:
    case CureRun::kEraseOnly:
      return -1;
    case CureRun::kEachFile:
      break;  // no program run: its cure of one file is called below
    case CureRun::kWholeDrive:
      args = {"/K", "D:"};
      break;
    case CureRun::kEachDirectory:
      m.current_drive = 3;
      if (DosChangeDirectory(m, "D:\\" + directory) != DosError::kNone) return -2;
      break;
    case CureRun::kDrive:
      args = {"D:"};
      break;
    case CureRun::kBootSector:
      args = {"D:"};
      keys = "y\n";  // "Update Drive D: (Y/N)?"
      break;
  }
  ConsoleScriptKeys(m, keys);
  InitDosMemory(m);
  if (cure.run == CureRun::kEachFile) {
    // TROVALEN's own cure of the one file, as the answers Y to restore or to finish the cure
    // and N to erase give it.
    switch (CureProgramFile(m, "D:\\" + directory)) {
      case FileCure::kCured:
        return 0;
      case FileCure::kNothingFound:
        return -5;
      case FileCure::kNotThere:
        return -6;
      case FileCure::kEraseOnly:
        return -7;
      case FileCure::kRefused:
        return -8;
      case FileCure::kFailed:
        return -9;
    }
  }
  std::string tail;
  for (const std::string& word : args) tail += " " + word;
  if (auto memory = DosLoadProgram(m, *program, HostEnvironment(m), tail)) m.process = *memory;
  try {
    return RunProgram(m, *program, args, ProgramImageOf(m, *program));
  } catch (const RunAbort&) {
    return -3;  // it waited for a key that no answer covers
  } catch (const std::exception&) {
    return -4;
  }
}

std::string RunText(const CureCommand& cure, int code) {
  std::string text = cure.shown;
  if (code == -2) return text + " could not enter the file's directory";
  if (code == -3) return text + " asked a question it was given no answer to";
  if (code == -4) return text + " stopped on an internal error";
  if (code == -5) return text + " found nothing to cure in the file";
  if (code == -6) return text + " could not find the file";
  if (code == -7) return text + " can only erase the file";
  if (code == -8) return text + " refused: the file's length does not fit the virus's data";
  if (code == -9) return text + " stopped on a run-time error";
  return text + " ended with exit code " + std::to_string(code);
}

std::string DirectoryOf(const std::string& path, char separator) {
  size_t at = path.rfind(separator);
  return at == std::string::npos ? "" : path.substr(0, at);
}

// The cures a group of findings needs, in table order, each once (once per directory for
// the programs that work on a directory).
struct CureStep {
  const CureCommand* cure;
  std::string directory;
  bool operator<(const CureStep& o) const {
    return std::tie(cure, directory) < std::tie(o.cure, o.directory);
  }
};

bool Runs(const Finding& f) {
  return f.cure != nullptr && f.cure->run != CureRun::kNone && f.cure->run != CureRun::kEraseOnly;
}

// The step that cures a finding: its directory (a DOS path below D:) for a program run in each
// directory, its file for a cure of each file.
CureStep StepOf(const Finding& f, char separator) {
  std::string place;
  if (f.cure->run == CureRun::kEachDirectory || f.cure->run == CureRun::kEachFile) {
    place = f.in_image ? f.path.substr(1) : f.copy_path;
    if (f.cure->run == CureRun::kEachDirectory) place = DirectoryOf(place, separator);
    if (separator == '/') std::replace(place.begin(), place.end(), '/', '\\');
  }
  return {f.cure, place};
}

std::vector<CureStep> StepsFor(const std::vector<Finding*>& group, char separator) {
  std::set<CureStep> steps;
  for (const Finding* f : group)
    if (Runs(*f)) steps.insert(StepOf(*f, separator));
  // The boot sector last: the file cures work through the FAT it puts back.
  std::vector<CureStep> ordered(steps.begin(), steps.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const CureStep& a, const CureStep& b) {
    return (a.cure->run == CureRun::kBootSector) < (b.cure->run == CureRun::kBootSector);
  });
  return ordered;
}

bool SameFinding(const Finding& a, const Finding& b) {
  return a.path == b.path && a.boot == b.boot && std::strcmp(a.finding, b.finding) == 0;
}

void Mark(Finding& f, bool cured, const std::string& why) {
  f.repair = cured ? "cured" : "left";
  f.why = cured ? "" : why;
}

// What the runs did, for the findings still there after them.
std::string LeftWhy(const Finding& f, const std::map<CureStep, int>& codes, char separator) {
  if (f.cure != nullptr && f.cure->run == CureRun::kEraseOnly)
    return std::string(f.cure->program) + " can only erase the file; a copy is never erased";
  if (!Runs(f)) return "no cure in the toolkit for what was found";
  auto it = codes.find(StepOf(f, separator));
  if (it == codes.end()) return "not run";
  return "still found after " + RunText(*f.cure, it->second);
}

// An image copy: cured on a writable image drive, then scanned again.
void RepairImage(const std::string& copy, const std::vector<Finding*>& group,
                 const RepairOptions& options) {
  Scratch scratch;
  std::map<CureStep, int> codes;
  for (const CureStep& step : StepsFor(group, '\\'))
    codes[step] = RunCure(*step.cure, MakeImageDrive(copy, false), scratch.path(),
                          options.program_folder, step.directory);
  UnitResult again = ScanImageFile(copy, options.limits);
  for (Finding* f : group) {
    bool still = std::any_of(again.findings.begin(), again.findings.end(),
                             [&](const Finding& g) { return SameFinding(*f, g); });
    Mark(*f, !still && !again.io_error,
         again.io_error ? "the copy no longer mounts" : LeftWhy(*f, codes, '\\'));
  }
}

// Program files copied below one root, cured there on a writable folder drive, checked again.
void RepairFiles(const std::string& root, const std::vector<Finding*>& group,
                 const RepairOptions& options) {
  Scratch scratch;
  std::map<CureStep, int> codes;
  for (const CureStep& step : StepsFor(group, '/'))
    codes[step] = RunCure(*step.cure, MakeDirectoryDrive(root, false), scratch.path(),
                          options.program_folder, step.directory);
  for (Finding* f : group) {
    if (f->repair == "left") continue;  // its copy could not be made
    Unit unit{.path = root + "/" + f->copy_path, .folder = root, .rel = f->copy_path};
    ScanCounters unused;
    UnitResult again = ScanUnit(unit, options.limits, unused);
    bool still = again.io_error ||
                 std::any_of(again.findings.begin(), again.findings.end(), [&](const Finding& g) {
                   return std::strcmp(g.finding, f->finding) == 0;
                 });
    Mark(*f, !still, LeftWhy(*f, codes, '/'));
  }
}

// Runs `work(i)` for i in [0, count) on up to `jobs` threads.
template <typename Work>
void RunParallel(size_t count, unsigned jobs, Work work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(count)));
       ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < count;) work(i);
    });
  for (std::thread& t : threads) t.join();
}

}  // namespace

std::string CopyPlace(const std::string& into, const std::string& path) {
  std::string place = SafeMemberPath(path);
  return place.empty() ? into : into + "/" + place;
}

bool RepairInto(std::vector<Finding>& findings, const RepairOptions& options) {
  bool ok = true;
  // Images (a host image, or an image member of an archive) and roots of program files.
  std::map<std::pair<std::string, std::string>, std::vector<Finding*>> images;
  std::map<std::string, std::vector<Finding*>> roots;
  for (Finding& f : findings) {
    if (f.in_image)
      images[{f.container, f.member}].push_back(&f);
    else
      roots[f.copy_root].push_back(&f);
  }

  // The copies first: host files copied, archive members written out.
  std::map<std::string, std::map<std::string, std::string>> from_archives;  // archive -> members
  std::vector<std::pair<std::string, std::vector<Finding*>*>> image_jobs;
  for (auto& [key, group] : images) {
    const auto& [container, member] = key;
    std::string dest = CopyPlace(options.into, container);
    if (!member.empty()) {
      dest = CopyPlace(dest, member);
      from_archives[container][member] = dest;
    }
    image_jobs.emplace_back(dest, &group);
  }
  for (auto& [root, group] : roots)
    for (Finding* f : group) {
      std::string dest = CopyPlace(CopyPlace(options.into, root), f->copy_path);
      if (f->source.empty()) from_archives[f->container][f->member] = dest;
    }
  std::map<std::string, std::set<std::string>> extracted;
  for (const auto& [archive_path, members] : from_archives)
    extracted[archive_path] = ExtractMembers(archive_path, members, options.limits);

  auto copied = [&](const Finding& f, const std::string& dest) {
    if (!f.source.empty()) return CopyHostFile(f.source, dest);
    auto it = extracted.find(f.container);
    return it != extracted.end() && it->second.count(f.member) > 0;
  };

  std::vector<char> image_ready(image_jobs.size());
  for (size_t i = 0; i < image_jobs.size(); ++i) {
    const Finding& first = *image_jobs[i].second->front();
    image_ready[i] = copied(first, image_jobs[i].first);
    if (!image_ready[i]) {
      ok = false;
      for (Finding* f : *image_jobs[i].second) Mark(*f, false, "the copy could not be written");
    }
  }
  RunParallel(image_jobs.size(), options.jobs, [&](size_t i) {
    if (image_ready[i]) RepairImage(image_jobs[i].first, *image_jobs[i].second, options);
  });

  // Program files: one root at a time, as roots may lie inside one another.
  for (auto& [root, group] : roots) {
    std::string place = CopyPlace(options.into, root);
    for (Finding* f : group) {
      std::string dest = CopyPlace(place, f->copy_path);
      bool first_of_file = std::find_if(group.begin(), group.end(), [&](Finding* g) {
                             return g->copy_path == f->copy_path;
                           }) == std::find(group.begin(), group.end(), f);
      if (first_of_file && !copied(*f, dest)) {
        ok = false;
        for (Finding* g : group)
          if (g->copy_path == f->copy_path) Mark(*g, false, "the copy could not be written");
      }
    }
    RepairFiles(place, group, options);
  }
  return ok;
}
