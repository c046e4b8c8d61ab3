// collection-scan: scans folders, disk images and archives for what the toolkit's programs
// find, on a pool of threads, each image on a machine of its own; optionally cures copies.
#include <archive.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "collection/budget.h"
#include "collection/plan.h"
#include "collection/pool.h"
#include "collection/repair.h"
#include "collection/report.h"
#include "collection/scan.h"
#include "collection/temporaries.h"

namespace {

// Exit codes. kFound is replaced by --found-status through ExitStatus, and a stop by a signal
// exits with 128 plus the signal.
constexpr int kClean = 0, kFound = 1, kFailed = 2;
constexpr const char* kVersion = "collection-scan 2.0";
constexpr const char* kUsage =
    "Usage: collection-scan [scan] [OPTIONS] INPUT... | scan --plan PLAN [OPTIONS] | plan INPUT... "
    "--out PLAN | merge PART... (--help for more)";

// "I/N": digits only, 1 <= I <= N <= 2^31.
bool ParseShard(const std::string& text, ArrayTask& shard) {
  // Text without a slash is refused before any digits are read.
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  // Takes at most 10 digits, so the value always fits 64 bits. The range itself is checked by the
  // caller.
  auto number = [](const std::string& digits, uint64_t& value) {
    if (digits.empty() || digits.size() > 10) return false;
    value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t i = 0, n = 0;
  if (!number(text.substr(0, slash), i) || !number(text.substr(slash + 1), n) || i == 0 || i > n ||
      n > (1ull << 31))
    return false;
  shard = {static_cast<uint32_t>(i - 1), static_cast<uint32_t>(n)};
  return true;
}

// "SIZE": bytes, or with a K, M or G suffix; 0 for anything else.
uint64_t ParseSize(const std::string& text) {
  uint64_t value = 0;
  size_t i = 0;
  // Digits are taken only while the value is under 2^50. A longer number stops early, and any
  // digits left over are read as a suffix, which gives 0. For example, "25M" gives 25 << 20 =
  // 26214400.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (1ull << 50); ++i)
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  // Text with no leading digit, such as "", "M" or "-5", gives 0, the same as an error. "0" gives
  // 0 as well, and the caller refuses it.
  if (i == 0) return 0;
  std::string suffix = text.substr(i);
  if (suffix.empty()) return value;
  if (suffix == "K" || suffix == "k") return value << 10;
  if (suffix == "M" || suffix == "m") return value << 20;
  if (suffix == "G" || suffix == "g") return value << 30;
  return 0;
}

unsigned CoresWeMayUse() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask of this process counts first. hardware_concurrency may report 0, hence the
  // floor of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t DefaultMemoryMib() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // A quarter of physical memory in MiB, or 1024 when sysconf cannot tell, then clamped. 16 GiB
  // gives 4096 and so 1024; 512 MiB gives 128 and so 256.
  uint64_t quarter = pages > 0 && page > 0 ? (static_cast<uint64_t>(pages) * page / 4) >> 20 : 1024;
  return std::clamp<uint64_t>(quarter, 256, 1024);
}

std::string Clock(double seconds) {
  // Rounds to the nearest second, with minutes unbounded: 3725.4 s shows as 62:05.
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// One status line on standard error, redrawn in place while the scan runs, as wide as the
// terminal at most: the least useful fields go first when it is narrow.
class Progress {
 public:
  Progress(const ScanCounters& counters, size_t units, bool shown)
      : counters_(counters), units_(units), shown_(shown) {
    // The drawing thread runs only when the line is shown. Otherwise Stop finds nothing to join
    // and does nothing.
    if (shown_) thread_ = std::thread([this] { Run(); });
  }
  ~Progress() { Stop(); }
  // Redraws now (the terminal changed size).
  void Wake() { wake_.notify_all(); }
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Clears the status line, so the report that follows starts on a clean line.
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }

  // The line for a terminal of `width` columns.
  static std::string Line(uint64_t done, size_t units, uint64_t images, uint64_t files,
                          uint64_t findings, double elapsed, size_t width) {
    // The time left is extrapolated from the mean time per unit done: 10 of 40 units in 60 s
    // leaves 180 s. Before any unit is done it shows 0:00.
    double left =
        done == 0 ? 0 : elapsed * static_cast<double>(units - done) / static_cast<double>(done);
    char rate[32];
    std::snprintf(rate, sizeof rate, " (%.0f/s)", elapsed > 0 ? files / elapsed : 0.0);
    enum Field { kImages, kFiles, kRate, kFindings, kElapsed, kLeft, kCount };
    std::string text[kCount] = {std::to_string(images) + " images",
                                std::to_string(files) + " files",
                                rate,
                                std::to_string(findings) + " findings",
                                Clock(elapsed) + " elapsed",
                                Clock(left) + " left"};
    bool shown[kCount] = {true, true, true, true, true, true};
    auto compose = [&] {
      std::string line = std::to_string(done) + "/" + std::to_string(units) + " done";
      std::string sep = ": ";
      for (int f = 0; f < kCount; ++f) {
        // The rate follows the file count with no separator, and it is left out whenever the count
        // is.
        if (!shown[f] || (f == kRate && !shown[kFiles])) continue;
        line += (f == kRate ? "" : sep) + text[f];
        sep = ", ";
      }
      return line;
    };
    std::string line = compose();
    // The last column is left free: a terminal may wrap a line that fills it.
    for (Field drop : {kRate, kElapsed, kImages, kLeft, kFiles, kFindings}) {
      // Fields are dropped one at a time, in the order of the list, until the line is narrower
      // than the terminal. Findings go last.
      if (line.size() < width) break;
      shown[drop] = false;
      line = compose();
    }
    // When even the bare count is too wide, it is cut to width - 1 columns (empty for a width of 0
    // or 1).
    if (line.size() >= width) line.resize(width > 1 ? width - 1 : 0);
    return line;
  }

 private:
  void Run() {
    // The lock is held while drawing and let go during the wait, so Stop's setting of done_ is
    // seen after at most one more draw.
    std::unique_lock lock(mutex_);
    while (!done_) {
      Draw();
      // Wakes every 200 ms, or at once on Wake or Stop.
      wake_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  void Draw() {
    winsize size{};
    // Uses the column count of the terminal on standard error, or 80 when that is no terminal or
    // reports no width.
    size_t width = ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = Line(counters_.units_done, units_, counters_.images, counters_.files,
                            counters_.findings, elapsed, width);
    std::fprintf(stderr, "\r\x1b[K%s", line.c_str());
    std::fflush(stderr);
  }

  // Held by reference: the scanning threads update these counters, and they must outlive this
  // object.
  const ScanCounters& counters_;
  size_t units_;
  bool shown_;
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// SIGINT and SIGTERM end the run: the work stops handing out units, and the run exits with
// 128 + the signal once what is under way has stopped, or after a grace of under a second
// whatever is under way (a cure run cannot be cut short). Either way the temporary outputs
// and copies are removed first. The signals are taken by a thread of their own.
class SignalWatch {
 public:
  // sigwait takes only blocked signals. main blocks the set before any thread starts, so these
  // signals reach this thread alone.
  explicit SignalWatch(const sigset_t& set) : set_(set) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SignalWatch() {
    // SIGUSR1 is in the waited set and ends Run without touching the stop flag.
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  const std::atomic<bool>* stop() const { return &stop_; }
  int signal() const { return signal_; }
  void SetProgress(Progress* progress) {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  // The run has cleaned up after a signal and is about to exit with 128 + it.
  void Finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ended_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0 || sig == SIGUSR1) return;
      std::unique_lock lock(mutex_);
      // Every signal taken redraws the progress line. The mutex keeps SetProgress from swapping
      // the pointer meanwhile.
      if (progress_ != nullptr) progress_->Wake();
      // A resized terminal only redraws the line; it does not stop the run.
      if (sig == SIGWINCH) continue;
      signal_ = sig;
      stop_ = true;
      // Waits up to 700 ms for the main thread to call Finished. Past that grace the temporaries
      // are removed here, and the process exits whatever is still running.
      if (!ended_.wait_for(lock, std::chrono::milliseconds(700), [this] { return finished_; })) {
        RemoveTemporaries();
        if (isatty(2)) (void)!write(2, "\r\x1b[K", 4);
        // _exit skips atexit handlers and static destructors while the scanning threads are still
        // running.
        _exit(128 + sig);
      }
    }
  }

  sigset_t set_;
  std::atomic<bool> stop_{false};
  // Atomic because it is written here and read by the main thread after the stop.
  std::atomic<int> signal_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  // Read and written only under mutex_.
  Progress* progress_ = nullptr;
  std::thread thread_;
};

// A report file: made under a temporary name beside its place before the scan starts (so a
// wrong path fails at once), renamed into place only when complete.
struct OutputFile {
  std::string path, temp;

  bool Create(std::string& error) {
    // The folder keeps its trailing slash, so the temporary lies beside the target: "out/r.json"
    // gives "out/.r.json.XXXXXX".
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st {};
    // A folder at the path is refused now. Otherwise the rename would fail only after the whole
    // scan.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      error = "cannot write " + path + ": it is a folder";
      return false;
    }
    temp = folder + "." + name + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      temp.clear();
      return false;
    }
    // mkstemp makes the file 0600, and it is given the mode a plain new file would get, 0666 less
    // the umask. umask can only be read by setting it, so it is set back at once.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    // Registered, so a signal or a failed run removes it.
    KeepTemporary(temp);
    return true;
  }

  bool Write(const std::function<void(std::ostream&)>& write) {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    write(out);
    out.close();
    // A failed close or rename leaves the temporary registered, for RemoveTemporaries to remove.
    if (!out || std::rename(temp.c_str(), path.c_str()) != 0) return false;
    ForgetTemporary(temp);
    return true;
  }
};

std::string ProgramFolder() {
  char self[4096];
  // readlink does not add a NUL, so its length is used. When the link cannot be read, the path is
  // ".", which has no slash, and "." is returned whole.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : ".";
  return path.substr(0, path.rfind('/'));
}

// The paths of --files-from: one a line, or NUL-separated.
bool ReadPathList(const std::string& from, bool nul, std::vector<std::string>& paths) {
  std::string text;
  if (from == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string part;
  std::istringstream split(text);
  // Empty lines or empty NUL-separated fields are passed over, so a trailing newline adds no
  // input. The paths are appended after those given on the command line.
  while (std::getline(split, part, nul ? '\0' : '\n'))
    if (!part.empty()) paths.push_back(part);
  return true;
}

int Usage(const std::string& line) {
  std::cerr << Shown(line) << "\n" << kUsage << "\n";
  return kFailed;
}

// The status a run ends with: "found" is --found-status (1 unless given).
int ExitStatus(RunStatus status, int found_status) {
  return status == RunStatus::kFound    ? found_status
         : status == RunStatus::kFailed ? kFailed
                                        : kClean;
}

// The options that decide which files a walk takes, shared by `scan` and `plan`.
struct WalkOptions {
  std::vector<std::string> inputs, include, exclude;
  std::string files_from, max_filesize;
  bool nul = false;
};

void AddWalkOptions(CLI::App& app, WalkOptions& o) {
  app.add_option("inputs", o.inputs, "folders, image files and archives")->type_name("INPUT");
  app.add_option("--exclude", o.exclude,
                 "pass over files and folders whose path below the input matches GLOB (repeatable)")
      ->type_name("GLOB")
      ->allow_extra_args(false);
  app.add_option("--include", o.include,
                 "take only files whose path below the input matches GLOB (repeatable)")
      ->type_name("GLOB")
      ->allow_extra_args(false);
  app.add_option("--files-from", o.files_from,
                 "read more inputs from FILE, one a line (- for standard input)")
      ->type_name("FILE");
  app.add_flag("-0,--null", o.nul, "the paths of --files-from are separated by NUL bytes");
  app.add_option(
         "--max-filesize", o.max_filesize,
         "pass over files larger than SIZE (bytes, or with K, M or G), each reported as skipped")
      ->type_name("SIZE");
}

// The walk's filter and the full list of inputs; "" or the usage error.
std::string ReadWalkOptions(WalkOptions& o, WalkFilter& filter) {
  filter = {.include = o.include, .exclude = o.exclude};
  // max_filesize is set inside the condition. A size that parses to 0 is refused like a malformed
  // one.
  if (!o.max_filesize.empty() && (filter.max_filesize = ParseSize(o.max_filesize)) == 0)
    return "--max-filesize: expected a size such as 25M, got " + o.max_filesize;
  // Paths from the file join those of the command line, so INPUT may be left out when --files-from
  // supplies some.
  if (!o.files_from.empty() && !ReadPathList(o.files_from, o.nul, o.inputs))
    return "--files-from: cannot read " + o.files_from + ": " + std::strerror(errno);
  if (o.inputs.empty()) return "no INPUT given";
  return "";
}

int ParseFailed(CLI::App& app, const CLI::ParseError& e) {
  // app.exit prints the help, the version or the error. Only a code of 0 from it maps to kClean.
  int code = app.exit(e);
  return code == 0 ? kClean : kFailed;
}

// collection-scan plan INPUT... --out PLAN
int PlanMain(int argc, char** argv) {
  CLI::App app{
      "Walks the inputs once and writes the plan of a sharded scan: every unit (its input, its "
      "path below it, its size and kind) and the plan's digest. The inputs are kept as absolute "
      "paths, so tasks started in any folder agree.",
      "collection-scan plan"};
  app.footer("Exit status: 0 the plan was written; 2 it was not (the error says why).");
  WalkOptions walk;
  std::string out;
  AddWalkOptions(app, walk);
  app.add_option("--out", out, "write the plan to FILE (made under a temporary name, renamed)")
      ->type_name("FILE")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ParseFailed(app, e);
  }
  WalkFilter filter;
  if (std::string error = ReadWalkOptions(walk, filter); !error.empty()) return Usage(error);
  for (std::string& input : walk.inputs) {
    // Inputs are made absolute and lose a trailing "/" or "/.", so "data/" run in /home becomes
    // "/home/data". The size test keeps "/" itself.
    input = std::filesystem::absolute(input).string();
    while (input.size() > 2 && (input.ends_with("/") || input.ends_with("/.")))
      input.resize(input.size() - (input.ends_with("/") ? 1 : 2));
  }
  Plan plan = WalkPlan(walk.inputs, filter);
  if (std::string error = WritePlanFile(out, plan); !error.empty()) {
    std::cerr << Shown(error) << "\n";
    return kFailed;
  }
  // Adds up the sizes of all units for the summary line.
  uint64_t bytes = 0;
  for (const PlanUnit& u : plan.units) bytes += u.size;
  std::cout << Shown(out) << ": " << plan.units.size() << " units, " << bytes << " bytes, digest "
            << plan.digest << "\n";
  return kClean;
}

// The part in a file; the error names the file.
std::expected<Part, std::string> ReadPart(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": missing (" + std::strerror(errno) + ")");
  std::ostringstream text;
  text << in.rdbuf();
  auto part = ParsePart(text.str());
  if (!part) return std::unexpected(path + ": " + part.error());
  return part;
}

std::string ShardText(const PartSeal& seal) {
  return "shard " + std::to_string(seal.shard + 1) + " of " + std::to_string(seal.shards);
}

// Writes the reports asked for (temporaries first, renamed into place at the end) and the
// summary on standard output; false when one could not be written.
struct Outputs {
  std::vector<std::pair<OutputFile, std::function<void(std::ostream&, const ReportRows&)>>> files;

  // The JSON report is a part when the run is sharded. The seal is read through its pointer only
  // when the report is written, so fields set after Create, such as the plan digest and the
  // status, are included.
  bool Create(const std::string& json, const std::string& csv, bool part, const PartSeal* seal) {
    if (!json.empty())
      files.push_back({{.path = json}, [part, seal](std::ostream& out, const ReportRows& rows) {
                         if (part)
                           WritePart(out, rows, *seal);
                         else
                           WriteJsonLines(out, rows);
                       }});
    if (!csv.empty()) files.push_back({{.path = csv}, WriteCsv});
    // Every temporary is made before any scanning, so a bad path fails at once. On the first
    // failure, all temporaries made so far are removed.
    for (auto& [file, write] : files) {
      std::string error;
      if (!file.Create(error)) {
        RemoveTemporaries();
        std::cerr << Shown(error) << "\n";
        return false;
      }
    }
    return true;
  }
  bool Write(const ReportRows& rows) {
    for (auto& [file, write] : files)
      if (!file.Write([&](std::ostream& out) { write(out, rows); })) {
        RemoveTemporaries();
        std::cerr << "cannot write " << Shown(file.path) << "\n";
        return false;
      }
    return true;
  }
};

// collection-scan merge PART... [--json OUT] [--csv OUT]
int MergeMain(int argc, char** argv) {
  CLI::App app{
      "Merges the parts of a sharded scan into the reports one run over the same inputs writes. "
      "Refuses, naming the part, one that is missing, incomplete, given twice, of another plan "
      "or of another count of shards, and a shard without a part.",
      "collection-scan merge"};
  app.footer(
      "Exit status: as one run's: 0 nothing found; 1 something found; 2 a part refused, a report "
      "not written, or (with nothing found) a shard that failed. With --found-status S, S "
      "instead of 1.");
  std::vector<std::string> paths;
  std::string json_path, csv_path;
  int found_status = kFound;
  app.add_option("parts", paths, "the parts, one per shard")->type_name("PART")->required();
  app.add_option("--json", json_path, "write the report as JSON Lines to FILE")->type_name("FILE");
  app.add_option("--csv", csv_path, "write the report as CSV to FILE")->type_name("FILE");
  app.add_option("--found-status", found_status,
                 "exit with S when something was found (default 1; 0 for a job engine)")
      ->type_name("S")
      ->check(CLI::Range(0, 255).description(""));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ParseFailed(app, e);
  }
  auto refuse = [](const std::string& line) {
    std::cerr << "collection-scan merge: " << Shown(line) << "\n";
    return kFailed;
  };
  std::vector<Part> parts;
  std::map<uint32_t, std::string> shards;  // shard -> the part that holds it
  for (const std::string& path : paths) {
    auto part = ReadPart(path);
    if (!part) return refuse(part.error() + "; refused");
    const PartSeal& seal = part->seal;
    // Every part is compared with the first one given: it must carry the same plan digest and the
    // same shard count.
    if (!parts.empty() && seal.plan != parts[0].seal.plan)
      return refuse(path + ": from another plan (" + seal.plan + ", not " + parts[0].seal.plan +
                    " as " + paths[0] + "); refused");
    if (!parts.empty() && seal.shards != parts[0].seal.shards)
      return refuse(path + ": " + ShardText(seal) + ", but " + paths[0] + " is of " +
                    std::to_string(parts[0].seal.shards) + "; refused");
    // A shard held by a second part is refused, naming the part that came first.
    if (auto [at, fresh] = shards.emplace(seal.shard, path); !fresh)
      return refuse(path + ": " + ShardText(seal) + " again (" + at->second +
                    " holds it); refused");
    parts.push_back(std::move(*part));
  }
  // parts cannot be empty here, since the parts option is required.
  const uint32_t count = parts[0].seal.shards;
  for (uint32_t s = 0; s < count; ++s)
    if (!shards.contains(s))
      return refuse("shard " + std::to_string(s + 1) + " of " + std::to_string(count) +
                    ": no part given (" + std::to_string(shards.size()) + " of " +
                    std::to_string(count) + " given)");
  Outputs outputs;
  if (!outputs.Create(json_path, csv_path, false, nullptr)) return kFailed;
  ReportRows merged{.repaired = parts[0].report.repaired};
  bool found = false, failed = false;
  for (Part& part : parts) {
    merged.images += part.report.images;
    merged.files += part.report.files;
    // The merged report counts as repaired when any part was.
    merged.repaired = merged.repaired || part.report.repaired;
    found = found || part.seal.status == RunStatus::kFound;
    failed = failed || part.seal.status == RunStatus::kFailed;
    std::move(part.report.rows.begin(), part.report.rows.end(), std::back_inserter(merged.rows));
  }
  // Found outranks failed, as in a single run: a failed shard sets the status only when nothing
  // was found in any part.
  const RunStatus status = found    ? RunStatus::kFound
                           : failed ? RunStatus::kFailed
                                    : RunStatus::kClean;
  // Rows gathered part by part are sorted together before any report is written.
  SortRows(merged.rows);
  WriteHuman(std::cout, merged);
  std::cout.flush();
  if (!outputs.Write(merged)) return kFailed;
  return ExitStatus(status, found_status);
}

// collection-scan [scan] INPUT... | scan --plan PLAN
int ScanMain(int argc, char** argv, const sigset_t& signals) {
  CLI::App app{
      "Scans folders, disk images (FAT12/FAT16 floppies and hard disks) and archives for the "
      "viruses that the toolkit's programs know, without writing to them."};
  app.footer(
      "Commands: [scan] INPUT... (the default), scan --plan PLAN, plan INPUT... --out PLAN, "
      "merge PART... (each with --help).\n"
      "Exit status: 0 nothing found; 1 something found; 2 a usage error, a report that could not "
      "be written, or (with nothing found) an input that could not be read or scanned, or a copy "
      "that could not be written; 130 stopped by SIGINT, 143 by SIGTERM. "
      "With --found-status S, S instead of 1.");
  app.set_version_flag("--version", std::string(kVersion) + "\n" + archive_version_details());
  WalkOptions walk;
  unsigned jobs = CoresWeMayUse();
  // Slurm's CPU count, when set, replaces the core count as the default. An explicit -j still
  // overrides it, because parsing comes after.
  auto slurm_jobs = JobsFromEnvironment([](const char* name) { return std::getenv(name); });
  if (slurm_jobs && *slurm_jobs) jobs = std::clamp(**slurm_jobs, 1u, 1024u);
  std::string json_path, csv_path, shard_text, repair_into, plan_path;
  bool quiet = false, skip_done = false;
  int found_status = kFound;
  uint32_t shards = 0;
  uint64_t expand_mib = 1024, memory_mib = DefaultMemoryMib();
  AddWalkOptions(app, walk);
  CLI::Option* jobs_option =
      app.add_option("-j,--jobs", jobs,
                     "threads scanning at once (default: SLURM_CPUS_PER_TASK when set, else the "
                     "cores this process may run on)")
          ->type_name("N")
          ->capture_default_str()
          ->check(CLI::Range(1u, 1024u).description(""));
  app.add_option("--json", json_path,
                 "write the report as JSON Lines to FILE (a part, with --plan or --shard)")
      ->type_name("FILE");
  app.add_option("--csv", csv_path, "write the report as CSV to FILE")->type_name("FILE");
  app.add_option("--plan", plan_path, "scan the units of PLAN (made by `plan`) without walking")
      ->type_name("PLAN");
  app.add_option("--shard", shard_text,
                 "scan only the I-th of N slices of the units, balanced by bytes (1 <= I <= N <= "
                 "2^31); auto: the task's index from Slurm, Kubernetes or AWS Batch")
      ->type_name("I/N|auto");
  app.add_option("--shards", shards,
                 "the number of slices, with --shard auto (a Kubernetes Indexed Job's completions)")
      ->type_name("N")
      ->check(CLI::Range(1u, kMaxArrayTasks).description(""));
  app.add_flag("--skip-done", skip_done,
               "with --shard and --json: end at once when FILE is this shard's complete part");
  app.add_option("--found-status", found_status,
                 "exit with S when something was found (default 1; 0 for a job engine)")
      ->type_name("S")
      ->check(CLI::Range(0, 255).description(""));
  app.add_option("--repair-into", repair_into,
                 "copy each container with a finding into DIR and cure the copy there (DIR may "
                 "not be, hold or lie inside an input)")
      ->type_name("DIR");
  app.add_option(
         "--max-expand", expand_mib,
         "MiB an archive may expand to, unless it is within 1000 times its own size (default 1024)")
      ->type_name("MIB")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30).description(""));
  app.add_option("--memory", memory_mib,
                 "MiB that all jobs together may hold for images and archives inside archives "
                 "(default: a quarter of the memory, 256 to 1024)")
      ->type_name("MIB")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30).description(""));
  app.add_flag("-q,--quiet", quiet, "no progress line");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ParseFailed(app, e);
  }
  // A malformed environment value is an error only when -j was not given to replace it.
  if (!slurm_jobs && jobs_option->count() == 0) return Usage(slurm_jobs.error());
  ArrayTask shard;
  // Either --shard or --plan makes the JSON report a sealed part.
  const bool sharded = !shard_text.empty() || !plan_path.empty();
  if (shard_text == "auto") {
    auto task = ArrayTaskFromEnvironment([](const char* name) { return std::getenv(name); },
                                         shards ? std::optional<uint32_t>(shards) : std::nullopt);
    if (!task) return Usage(task.error());
    shard = *task;
  } else if (!shard_text.empty() && !ParseShard(shard_text, shard)) {
    return Usage("--shard: expected I/N with 1 <= I <= N <= 2147483648, or auto, got " +
                 shard_text);
  } else if (shards != 0 && shards != shard.count) {
    return Usage("--shards is for --shard auto (or equals N of --shard I/N)");
  }
  if (skip_done && (!sharded || json_path.empty()))
    return Usage("--skip-done needs --json FILE and --shard or --plan");

  Plan plan;
  WalkFilter filter;
  if (!plan_path.empty()) {
    if (!walk.inputs.empty() || !walk.files_from.empty() || !walk.include.empty() ||
        !walk.exclude.empty() || !walk.max_filesize.empty())
      return Usage(
          "--plan: the plan names the inputs and the files taken; give no INPUT or filter");
    auto read = ReadPlanFile(plan_path);
    if (!read) {
      std::cerr << Shown(read.error()) << "\n";
      return kFailed;
    }
    plan = std::move(*read);
  } else if (std::string error = ReadWalkOptions(walk, filter); !error.empty()) {
    return Usage(error);
  }
  const std::vector<std::string>& inputs = plan_path.empty() ? walk.inputs : plan.inputs;
  if (!repair_into.empty()) {
    // The copy folder is checked against every input before anything is scanned.
    std::string overlap = RepairFolderOverlap(repair_into, inputs);
    if (!overlap.empty()) {
      std::cerr << "--repair-into " << Shown(repair_into) << ": " << Shown(overlap)
                << "; the copies would be written over what is scanned\n";
      return kFailed;
    }
  }
  // A shard whose complete part is there already has nothing to do (a re-run of an array).
  auto done_already = [&]() -> std::optional<int> {
    // Only a part with the same plan digest, shard index and shard count counts as done. An
    // unreadable or mismatched file leaves the shard to run, and the file is written over.
    if (!skip_done) return std::nullopt;
    auto part = ReadPart(json_path);
    if (!part || part->seal.plan != plan.digest || part->seal.shard != shard.index ||
        part->seal.shards != shard.count)
      return std::nullopt;
    std::cout << Shown(json_path) << ": " << ShardText(part->seal) << " is complete already\n";
    WriteHuman(std::cout, part->report);
    return ExitStatus(part->seal.status, found_status);
  };
  // With --plan the digest is known at once, so this check comes before the reports are created.
  // After a walk, it can only come once WalkPlan has run.
  if (!plan_path.empty())
    if (auto status = done_already()) return *status;
  PartSeal seal{.shard = shard.index, .shards = shard.count};
  Outputs outputs;
  // Made before the walk and the scan, so a bad report path fails before any work is done.
  if (!outputs.Create(json_path, csv_path, sharded, &seal)) return kFailed;
  // From here on, a signal can stop the run. stopped removes the temporaries and then calls
  // Finished, which keeps the watch from forcing the exit after its grace.
  SignalWatch watch(signals);
  auto stopped = [&]() -> int {
    RemoveTemporaries();
    watch.Finished();
    return 128 + watch.signal();
  };

  if (plan_path.empty()) {
    plan = WalkPlan(walk.inputs, filter, sharded);
    // The temporaries just created are removed, and the watch is released, before returning the
    // earlier status.
    if (auto status = done_already()) {
      RemoveTemporaries();
      watch.Finished();
      return *status;
    }
  }
  // The seal gets the digest only now. Outputs reads it through a pointer, so the part written at
  // the end carries it.
  seal.plan = plan.digest;
  std::vector<Unit> units;
  // Only this shard's slice of the plan's units is scanned.
  for (size_t i : UnitsOfSlice(plan.units, shard.index, shard.count))
    units.push_back(UnitOf(plan, plan.units[i]));

  ScanReport report;
  bool failed = false;
  ScanCounters counters;
  // --memory is given in MiB and turned into bytes here: 1024 gives 1073741824.
  MemoryBudget budget(memory_mib << 20);
  Helpers helpers;
  ScanContext context{
      .counters = &counters, .budget = &budget, .stop = watch.stop(), .helpers = &helpers};
  context.limits.expand_floor = expand_mib << 20;
  // One result slot per unit, each written by one thread at its own index, so the results stay in
  // unit order.
  std::vector<UnitResult> results(units.size());
  {
    // Progress lives only for the scan: its destructor clears the line before the report is
    // printed.
    Progress progress(counters, units.size(), !quiet && isatty(2));
    watch.SetProgress(&progress);
    // Units are handed out largest first through order, while each result is stored at its unit's
    // own index.
    std::vector<size_t> order = LongestFirst(units);
    RunParallel(
        units.size(), jobs,
        [&](size_t i) { results[order[i]] = ScanUnit(units[order[i]], context); }, watch.stop(),
        &helpers);
    watch.SetProgress(nullptr);
  }
  // A stop during the scan drops the partial results: no report is written, and the exit status is
  // 128 plus the signal.
  if (*watch.stop()) return stopped();
  for (UnitResult& r : results) {
    // An unreadable input or an I/O error marks the run as failed, but its findings are still
    // gathered.
    failed = failed || r.io_error || r.input_failed;
    std::move(r.findings.begin(), r.findings.end(), std::back_inserter(report.findings));
    std::move(r.containers.begin(), r.containers.end(), std::back_inserter(report.containers));
  }
  report.images = counters.images;
  report.files = counters.files;

  // Repair runs only when something was found, after the scan and with the same context, so it
  // shares the memory budget and the stop flag.
  if (!repair_into.empty() && !report.findings.empty()) {
    RepairOptions options{
        .into = repair_into, .program_folder = ProgramFolder(), .context = context, .jobs = jobs};
    if (!RepairInto(report.findings, options)) failed = true;
    if (*watch.stop()) return stopped();
  }

  // Found outranks failed: a run with findings reports found even when some inputs failed.
  seal.status = !report.findings.empty() ? RunStatus::kFound
                : failed                 ? RunStatus::kFailed
                                         : RunStatus::kClean;
  ReportRows rows = RowsOf(std::move(report), !repair_into.empty());
  WriteHuman(std::cout, rows);
  std::cout.flush();
  if (!outputs.Write(rows)) return kFailed;
  // After Finished, a signal no longer leads the watch to a forced exit, because its wait returns
  // at once.
  watch.Finished();
  return ExitStatus(seal.status, found_status);
}

}  // namespace

int main(int argc, char** argv) {
  // The blocks of every image (its machine's memory, an archive member kept whole) stay in
  // the heap when freed, for the next image, instead of being mapped and faulted in afresh.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Blocks under 32 MiB come from the heap, and the heap is given back to the system only when
  // more than 256 MiB is free at its top.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Archive member names in UTF-8 are taken as they are, whatever the user's locale.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
  // Signals are blocked before any thread starts, and taken by the watch alone.
  sigset_t signals;
  sigemptyset(&signals);
  // SIGUSR1 is blocked too: it is the watch's own signal to end its thread.
  for (int sig : {SIGINT, SIGTERM, SIGWINCH, SIGUSR1}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The command, when the first word names one: "scan" (the default), "plan" or "merge". A
  // folder called so is named ./plan.
  std::string command = argc > 1 ? argv[1] : "";
  // Only an exact first word selects a command. Anything else, a folder path included, runs a scan
  // over all the arguments.
  if (command == "plan" || command == "merge" || command == "scan") {
    // The command word is replaced by the program name, and argv is shifted by one, so each
    // command parses as if it had been called alone.
    argv[1] = argv[0];
    if (command == "plan") return PlanMain(argc - 1, argv + 1);
    if (command == "merge") return MergeMain(argc - 1, argv + 1);
    return ScanMain(argc - 1, argv + 1, signals);
  }
  return ScanMain(argc, argv, signals);
}
