#include "collection/repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "collection/archive.h"
#include "collection/pool.h"
#include "collection/temporaries.h"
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

// What names this run's temporaries and stages in the copy folder: the host's name and the
// process id, so that shards on several machines sharing one copy folder never pick one
// another's names (a process id alone repeats across machines).
const std::string& RunTag() {
  static const std::string tag = [] {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string name;
    for (const char* c = host; *c != '\0' && name.size() < 32; ++c)
      if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
          *c == '-')
        name += *c;
    return name + "-" + std::to_string(getpid());
  }();
  return tag;
}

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

// The folder the copies go to. A copy is written to a temporary name beside its place and
// linked there only when complete (a link never replaces what exists); folders below it are
// made and entered without following links.
class CopyFolder {
 public:
  explicit CopyFolder(const std::string& into) : into_(into) {
    std::error_code ec;
    fs::create_directories(into, ec);
    fd_ = open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~CopyFolder() {
    if (fd_ >= 0) close(fd_);
  }
  CopyFolder(const CopyFolder&) = delete;

  // The host path of a place below the folder.
  std::string Path(const std::string& rel) const { return rel.empty() ? into_ : into_ + "/" + rel; }

  // Writes the copy for `rel` with `fill` under a temporary name beside its place, and sets
  // `temp` to that name's host path; kCured stands for a copy ready (or this run's own copy
  // in place already, `temp` then "").
  RepairOutcome Prepare(const std::string& rel, const std::function<bool(int)>& fill,
                        std::string& temp) {
    temp.clear();
    {
      std::lock_guard lock(mutex_);
      if (written_.count(rel)) return RepairOutcome::kCured;
    }
    auto [folder, name] = Split(rel);
    int dir = Folder(folder);
    if (dir < 0 || name.empty()) {
      if (dir >= 0) close(dir);
      return RepairOutcome::kCopyNotWritten;
    }
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      close(dir);
      return RepairOutcome::kCopyExists;
    }
    std::string temp_name;
    {
      std::lock_guard lock(mutex_);
      temp_name = "." + name + ".part" + RunTag() + "-" + std::to_string(++count_);
    }
    int out =
        openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    close(dir);
    if (out < 0) return RepairOutcome::kCopyNotWritten;
    temp = Path(folder.empty() ? temp_name : folder + "/" + temp_name);
    KeepTemporary(temp);
    bool ok = fill(out);
    if (close(out) != 0) ok = false;
    if (!ok) {
      Discard(temp);
      return RepairOutcome::kCopyNotWritten;
    }
    return RepairOutcome::kCured;
  }

  // Links a prepared copy into its place (never over what is there) and drops its
  // temporary name.
  RepairOutcome Place(const std::string& rel, std::string& temp) {
    if (temp.empty()) return RepairOutcome::kCured;  // this run's copy is there already
    auto [folder, name] = Split(rel);
    int dir = Folder(folder);
    std::string temp_name = temp.substr(temp.rfind('/') + 1);
    RepairOutcome outcome = RepairOutcome::kCopyNotWritten;
    if (dir >= 0 && linkat(dir, temp_name.c_str(), dir, name.c_str(), 0) == 0)
      outcome = RepairOutcome::kCured;
    else if (dir >= 0 && errno == EEXIST)
      outcome = RepairOutcome::kCopyExists;
    if (dir >= 0) close(dir);
    Discard(temp);
    if (outcome == RepairOutcome::kCured) {
      std::lock_guard lock(mutex_);
      written_.insert(rel);
    }
    return outcome;
  }

  void Discard(std::string& temp) {
    if (temp.empty()) return;
    unlink(temp.c_str());
    ForgetTemporary(temp);
    temp.clear();
  }

  // A folder of this run's own at the top of the copy folder, where program files are cured
  // before they are placed: "" when it cannot be made.
  std::string Stage() {
    std::string name;
    {
      std::lock_guard lock(mutex_);
      name = ".stage" + RunTag() + "-" + std::to_string(++count_);
    }
    if (fd_ < 0 || mkdirat(fd_, name.c_str(), 0700) != 0) return "";
    KeepTemporary(Path(name));
    return name;
  }
  void RemoveStage(const std::string& stage) {
    std::error_code ec;
    fs::remove_all(Path(stage), ec);
    ForgetTemporary(Path(stage));
  }

  // Links a cured copy from its stage into its place (never over what is there).
  RepairOutcome Move(const std::string& from, const std::string& to) {
    auto [from_folder, from_name] = Split(from);
    auto [to_folder, to_name] = Split(to);
    {
      std::lock_guard lock(mutex_);
      if (written_.count(to)) return RepairOutcome::kCopyExists;
    }
    int from_dir = Folder(from_folder), to_dir = Folder(to_folder);
    RepairOutcome outcome = RepairOutcome::kCopyNotWritten;
    if (from_dir >= 0 && to_dir >= 0 &&
        linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) == 0)
      outcome = RepairOutcome::kCured;
    else if (from_dir >= 0 && to_dir >= 0 && errno == EEXIST)
      outcome = RepairOutcome::kCopyExists;
    if (from_dir >= 0) close(from_dir);
    if (to_dir >= 0) close(to_dir);
    if (outcome == RepairOutcome::kCured) {
      std::lock_guard lock(mutex_);
      written_.insert(to);
    }
    return outcome;
  }

 private:
  // The folder at `rel` below the copy folder, made where missing; -1 when a part of it is
  // a link or not a folder.
  int Folder(const std::string& rel) {
    if (fd_ < 0) return -1;
    int dir = dup(fd_);
    size_t start = 0;
    while (dir >= 0 && start < rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      std::string part = rel.substr(start, end - start);
      start = end + 1;
      mkdirat(dir, part.c_str(), 0755);
      int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(dir);
      dir = next;
    }
    return dir;
  }

  static std::pair<std::string, std::string> Split(const std::string& rel) {
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
  }

  std::string into_;
  int fd_ = -1;
  std::mutex mutex_;
  std::set<std::string> written_;
  uint64_t count_ = 0;
};

// The place below the copy folder of a host path and a member path inside it: "/", "." and
// ".." parts dropped, so nothing lands outside it.
std::string CopyRel(const std::string& path, const std::string& below = "") {
  std::string rel = SafeMemberPath(path), more = SafeMemberPath(below);
  if (more.empty()) return rel;
  return rel.empty() ? more : rel + "/" + more;
}

// Copies a host file, read-only.
bool CopyHostFile(const std::string& source, int out) {
  int in = OpenReadOnly(source, true);
  if (in < 0) return false;
  bool ok = true;
  std::array<uint8_t, 1 << 16> block{};
  for (;;) {
    ssize_t n = read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!(ok = WriteAll(out, block.data(), static_cast<size_t>(n)))) break;
  }
  close(in);
  return ok;
}

// Writes the members named in `wanted` (member path, one level down "inner.zip/path", to
// the copy's place) out of an archive, through the same reader and bounds as the scan; the
// first member of each name counts. The outcome of each name is set in `done`.
struct Prepared {
  RepairOutcome outcome = RepairOutcome::kCopyNotWritten;
  std::string temp;  // the copy's temporary name until it is placed
};

void ExtractMembers(const std::string& archive_path,
                    const std::map<std::string, std::string>& wanted, const ScanContext& context,
                    CopyFolder& copies, std::map<std::string, Prepared>& done) {
  int fd = OpenReadOnly(archive_path, true);
  if (fd < 0) return;
  Expansion expansion{.floor = context.limits.expand_floor, .ratio = context.limits.expand_ratio};
  std::function<void(ArchiveReader&, const std::string&, int)> read = [&](ArchiveReader& reader,
                                                                          const std::string& prefix,
                                                                          int level) {
    while (done.size() < wanted.size() &&
           reader.NextMember(context.limits.archive_members) == ArchiveReader::Next::kMember) {
      std::string name = prefix + reader.name();
      auto it = wanted.find(name);
      bool inside = level == 0 && std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
                      return w.first.rfind(name + "/", 0) == 0;
                    });
      if (it != wanted.end() && !done.count(name)) {
        Prepared& prepared = done[name];
        prepared.outcome = copies.Prepare(
            it->second,
            [&](int out) {
              std::array<uint8_t, 1 << 16> block{};
              uint64_t size = 0;
              for (int64_t n; (n = reader.Read(block)) != 0;) {
                if (n < 0 || (size += static_cast<uint64_t>(n)) >
                                 std::max<uint64_t>(context.limits.member_in_memory, UINT32_MAX))
                  return false;
                if (!WriteAll(out, block.data(), static_cast<size_t>(n))) return false;
              }
              return true;
            },
            prepared.temp);
      } else if (inside) {
        // An archive one level down: held in memory within the scan's bound.
        std::vector<uint8_t> data;
        std::array<uint8_t, 1 << 16> block{};
        int64_t n;
        while ((n = reader.Read(block)) > 0 && data.size() <= context.limits.member_in_memory)
          data.insert(data.end(), block.begin(), block.begin() + n);
        if (n != 0) continue;
        ArchiveReader inner(std::span<const uint8_t>(data), name, expansion);
        read(inner, name + "/", level + 1);
      }
    }
  };
  {
    ArchiveReader reader(fd, archive_path, expansion);
    read(reader, "", 0);
  }
  close(fd);
}

// Runs one cure program on a fresh machine: C: a scratch folder, D: the copy.
CureRunResult RunCure(const CureCommand& cure, std::unique_ptr<Drive> copy,
                      const std::string& scratch, const std::string& program_folder,
                      const std::string& directory) {
  const ProgramRecord* program = FindToolkitProgram(cure.program);
  if (program == nullptr) return {CureEnd::kNoProgram};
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
      return {CureEnd::kNoProgram};
    case CureRun::kEachFile:
      break;  // no program run: its cure of one file is called below
    case CureRun::kWholeDrive:
      args = {"/K", "D:"};
      break;
    case CureRun::kEachDirectory:
      m.current_drive = 3;
      if (DosChangeDirectory(m, "D:\\" + directory) != DosError::kNone)
        return {CureEnd::kNoDirectory};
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
        return {CureEnd::kExited, 0};
      case FileCure::kNothingFound:
        return {CureEnd::kNothingFound};
      case FileCure::kNotThere:
        return {CureEnd::kNotThere};
      case FileCure::kEraseOnly:
        return {CureEnd::kEraseOnly};
      case FileCure::kRefused:
        return {CureEnd::kRefused};
      case FileCure::kFailed:
        return {CureEnd::kRunTimeError};
    }
  }
  std::string tail;
  for (const std::string& word : args) tail += " " + word;
  if (auto memory = DosLoadProgram(m, *program, HostEnvironment(m), tail)) m.process = *memory;
  try {
    return {CureEnd::kExited, RunProgram(m, *program, args, ProgramImageOf(m, *program))};
  } catch (const RunAbort&) {
    return {CureEnd::kUnanswered};  // it waited for a key that no answer covers
  } catch (const std::exception&) {
    return {CureEnd::kInternalError};
  }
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

// What became of a finding after the runs: cured, or why it is still there.
void Mark(Finding& f, bool still, const std::map<CureStep, CureRunResult>& runs, char separator) {
  if (!still) {
    f.repair = RepairOutcome::kCured;
  } else if (f.cure != nullptr && f.cure->run == CureRun::kEraseOnly) {
    f.repair = RepairOutcome::kEraseOnly;
  } else if (!Runs(f)) {
    f.repair = RepairOutcome::kNoCure;
  } else if (auto it = runs.find(StepOf(f, separator)); it == runs.end()) {
    f.repair = RepairOutcome::kNotRun;
  } else {
    f.repair = RepairOutcome::kStillFound;
    f.run = it->second;
  }
}

// An image copy: cured on a writable image drive, then scanned again.
void RepairImage(const std::string& copy, const std::vector<Finding*>& group,
                 const RepairOptions& options) {
  Scratch scratch;
  std::map<CureStep, CureRunResult> runs;
  for (const CureStep& step : StepsFor(group, '\\'))
    runs[step] = RunCure(*step.cure, MakeImageDrive(copy, false), scratch.path(),
                         options.program_folder, step.directory);
  ScanContext again_context = options.context;
  again_context.counters = nullptr;
  UnitResult again = ScanImageFile(copy, again_context);
  for (Finding* f : group) {
    if (again.io_error) {
      f->repair = RepairOutcome::kNoLongerMounts;
      continue;
    }
    Mark(*f,
         std::any_of(again.findings.begin(), again.findings.end(),
                     [&](const Finding& g) { return SameFinding(*f, g); }),
         runs, '\\');
  }
}

// Program files copied below one root, cured there on a writable folder drive, checked again.
void RepairFiles(const std::string& root, const std::vector<Finding*>& group,
                 const RepairOptions& options) {
  Scratch scratch;
  std::map<CureStep, CureRunResult> runs;
  for (const CureStep& step : StepsFor(group, '/'))
    runs[step] = RunCure(*step.cure, MakeDirectoryDrive(root, false), scratch.path(),
                         options.program_folder, step.directory);
  ScanContext again_context = options.context;
  again_context.counters = nullptr;
  for (Finding* f : group) {
    if (f->repair != RepairOutcome::kNone) continue;  // its copy could not be made
    Unit unit{.path = root + "/" + f->copy_path, .folder = root, .rel = f->copy_path};
    UnitResult again = ScanUnit(unit, again_context);
    bool still = again.io_error ||
                 std::any_of(again.findings.begin(), again.findings.end(), [&](const Finding& g) {
                   return std::strcmp(g.finding, f->finding) == 0;
                 });
    Mark(*f, still, runs, '/');
  }
}

// The device and inode of a path and of each folder above it (links followed).
std::set<std::pair<dev_t, ino_t>> Chain(fs::path path) {
  std::set<std::pair<dev_t, ino_t>> chain;
  for (;;) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) chain.insert({st.st_dev, st.st_ino});
    if (!path.has_relative_path()) break;
    path = path.parent_path();
  }
  return chain;
}

bool Within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

std::string RepairFolderOverlap(const std::string& into, const std::vector<std::string>& inputs) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(into, ec), ec);
  auto target_chain = Chain(target);
  struct stat target_st {};
  bool target_exists = stat(target.c_str(), &target_st) == 0;
  for (const std::string& input : inputs) {
    std::error_code input_ec;
    fs::path resolved = fs::canonical(input, input_ec);
    struct stat st {};
    if (input_ec || stat(resolved.c_str(), &st) != 0) continue;  // reported as unreadable
    bool same = target_exists && st.st_dev == target_st.st_dev && st.st_ino == target_st.st_ino;
    if (same || resolved == target) return "it is the input " + input;
    if (Within(target, resolved) || target_chain.count({st.st_dev, st.st_ino}))
      return "it lies inside the input " + input;
    if (Within(resolved, target) ||
        (target_exists && Chain(resolved).count({target_st.st_dev, target_st.st_ino})))
      return "it holds the input " + input;
  }
  return "";
}

bool RepairInto(std::vector<Finding>& findings, const RepairOptions& options) {
  bool ok = true;
  CopyFolder copies(options.into);
  // Images (a host image, or an image member of an archive) and roots of program files.
  std::map<std::pair<std::string, std::string>, std::vector<Finding*>> images;
  std::map<std::string, std::vector<Finding*>> roots;
  for (Finding& f : findings) {
    if (f.in_image)
      images[{f.container, f.member}].push_back(&f);
    else
      roots[f.copy_root].push_back(&f);
  }

  // What each copy is made from: a host file, or a member of an archive.
  std::map<std::string, std::map<std::string, std::string>> from_archives;  // archive -> members
  std::vector<std::pair<std::string, std::vector<Finding*>*>> image_jobs;   // copy place, group
  for (auto& [key, group] : images) {
    const auto& [container, member] = key;
    std::string rel = CopyRel(container, member);
    if (!member.empty()) from_archives[container][member] = rel;
    image_jobs.emplace_back(rel, &group);
  }
  // Program files are copied into a stage of their own for each root, cured and checked
  // there, and placed only then.
  std::map<std::string, std::string> stages;
  for (auto& [root, group] : roots) {
    std::string& stage = stages[root] = copies.Stage();
    for (Finding* f : group)
      if (f->source.empty() && !stage.empty())
        from_archives[f->container][f->member] = CopyRel(stage, f->copy_path);
  }
  std::map<std::string, std::map<std::string, Prepared>> extracted;
  for (const auto& [archive_path, members] : from_archives)
    ExtractMembers(archive_path, members, options.context, copies, extracted[archive_path]);

  // A copy ready under its temporary name: a host file copied, or a member written out.
  auto prepare = [&](const Finding& f, const std::string& rel) {
    Prepared p;
    if (!f.source.empty())
      p.outcome = copies.Prepare(
          rel, [&](int out) { return CopyHostFile(f.source, out); }, p.temp);
    else if (auto it = extracted[f.container].find(f.member); it != extracted[f.container].end())
      std::swap(p, it->second);
    return p;
  };
  auto failed = [&](const std::vector<Finding*>& group, RepairOutcome outcome,
                    const std::string& copy_path) {
    ok = false;
    for (Finding* g : group)
      if (copy_path.empty() || g->copy_path == copy_path) g->repair = outcome;
  };

  // An image is cured and checked under its temporary name, and placed only then.
  std::vector<Prepared> image_copies(image_jobs.size());
  for (size_t i = 0; i < image_jobs.size(); ++i)
    image_copies[i] = prepare(*image_jobs[i].second->front(), image_jobs[i].first);
  RunParallel(
      image_jobs.size(), options.jobs,
      [&](size_t i) {
        Prepared& copy = image_copies[i];
        if (copy.outcome != RepairOutcome::kCured) return;
        RepairImage(copy.temp.empty() ? copies.Path(image_jobs[i].first) : copy.temp,
                    *image_jobs[i].second, options);
        if (options.context.stop != nullptr && *options.context.stop) return;
        copy.outcome = copies.Place(image_jobs[i].first, copy.temp);
      },
      options.context.stop);
  for (size_t i = 0; i < image_jobs.size(); ++i)
    if (image_copies[i].outcome != RepairOutcome::kCured)
      failed(*image_jobs[i].second, image_copies[i].outcome, "");

  // Program files: one root at a time, as roots may lie inside one another.
  for (auto& [root, group] : roots) {
    if (options.context.stop != nullptr && *options.context.stop) break;
    const std::string& stage = stages[root];
    if (stage.empty()) {
      failed(group, RepairOutcome::kCopyNotWritten, "");
      continue;
    }
    std::set<std::string> made;
    for (Finding* f : group) {
      if (!made.insert(f->copy_path).second) continue;
      std::string staged = CopyRel(stage, f->copy_path);
      Prepared copy = prepare(*f, staged);
      if (copy.outcome == RepairOutcome::kCured) copy.outcome = copies.Place(staged, copy.temp);
      if (copy.outcome != RepairOutcome::kCured) failed(group, copy.outcome, f->copy_path);
    }
    RepairFiles(copies.Path(stage), group, options);
    made.clear();
    for (Finding* f : group) {
      bool staged =
          f->repair != RepairOutcome::kCopyNotWritten && f->repair != RepairOutcome::kCopyExists;
      if (!staged || !made.insert(f->copy_path).second) continue;
      RepairOutcome placed = copies.Move(CopyRel(stage, f->copy_path), CopyRel(root, f->copy_path));
      if (placed != RepairOutcome::kCured) failed(group, placed, f->copy_path);
    }
    copies.RemoveStage(stage);
  }
  for (auto& [root, stage] : stages)
    if (!stage.empty()) copies.RemoveStage(stage);
  for (auto& [archive_path, members] : extracted)
    for (auto& [member, copy] : members) copies.Discard(copy.temp);
  for (Prepared& copy : image_copies) copies.Discard(copy.temp);
  return ok;
}
