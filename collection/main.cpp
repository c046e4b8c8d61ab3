// collection-scan: scans folders, disk images and archives for what the toolkit's programs
// find, on a pool of threads, each image on a machine of its own; optionally cures copies.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "collection/repair.h"
#include "collection/report.h"
#include "collection/scan.h"

namespace {

constexpr int kClean = 0, kFound = 1, kFailed = 2;

struct Shard {
  uint32_t index = 0, count = 1;  // index 0-based
};

bool ParseShard(const std::string& text, Shard& shard) {
  unsigned i = 0, n = 0;
  char slash = 0, extra = 0;
  if (std::sscanf(text.c_str(), "%u%c%u%c", &i, &slash, &n, &extra) != 3 || slash != '/' ||
      n == 0 || i == 0 || i > n)
    return false;
  shard = {i - 1, n};
  return true;
}

std::string Clock(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// One status line on standard error, redrawn in place while the scan runs.
class Progress {
 public:
  Progress(const ScanCounters& counters, size_t units, bool shown)
      : counters_(counters), units_(units), shown_(shown) {
    if (shown_) thread_ = std::thread([this] { Run(); });
  }
  ~Progress() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) Draw();
  }
  void Draw() {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    uint64_t done = counters_.units_done, files = counters_.files;
    double left =
        done == 0 ? 0 : elapsed * static_cast<double>(units_ - done) / static_cast<double>(done);
    std::fprintf(stderr,
                 "\r\x1b[K%llu/%zu done: %llu images, %llu files (%.0f/s), %llu findings, %s "
                 "elapsed, %s left",
                 static_cast<unsigned long long>(done), units_,
                 static_cast<unsigned long long>(counters_.images.load()),
                 static_cast<unsigned long long>(files), elapsed > 0 ? files / elapsed : 0.0,
                 static_cast<unsigned long long>(counters_.findings.load()), Clock(elapsed).c_str(),
                 Clock(left).c_str());
    std::fflush(stderr);
  }

  const ScanCounters& counters_;
  size_t units_;
  bool shown_;
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string ProgramFolder() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : ".";
  return path.substr(0, path.rfind('/'));
}

bool WriteReportFile(const std::string& path, const ScanReport& report,
                     void (*write)(std::ostream&, const ScanReport&)) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  write(out, report);
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Scans folders, disk images (FAT12/FAT16 floppies and hard disks) and archives for the "
      "viruses that the toolkit's programs know, without writing to them."};
  std::vector<std::string> inputs;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string json_path, csv_path, shard_text, repair_into;
  bool quiet = false;
  app.add_option("inputs", inputs, "folders, image files and archives")->required();
  app.add_option("-j,--jobs", jobs, "threads scanning at once (default: the number of cores)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--json", json_path, "write the report as JSON Lines to FILE");
  app.add_option("--csv", csv_path, "write the report as CSV to FILE");
  app.add_option("--shard", shard_text,
                 "scan only the I-th of N deterministic slices of the inputs (I/N, 1 <= I <= N)");
  app.add_option("--repair-into", repair_into,
                 "copy each container with a finding into DIR and cure the copy there");
  app.add_flag("-q,--quiet", quiet, "no progress line");
  uint64_t expand_mib = 1024;
  app.add_option("--max-expand", expand_mib,
                 "MiB an archive may expand to, unless it is within 1000 times its own size")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kClean : kFailed;
  }
  Shard shard;
  if (!shard_text.empty() && !ParseShard(shard_text, shard)) {
    std::cerr << "--shard: expected I/N with 1 <= I <= N, got " << shard_text << "\n";
    return kFailed;
  }

  ScanReport report;
  std::vector<ContainerReport> unreadable_inputs;
  std::vector<Unit> all = PlanUnits(inputs, unreadable_inputs);
  std::vector<Unit> units;
  for (Unit& u : all)
    if (ShardOf(u.path, shard.count) == shard.index) units.push_back(std::move(u));
  bool io_error = false;
  for (ContainerReport& c : unreadable_inputs) {
    if (ShardOf(c.container, shard.count) != shard.index) continue;
    io_error = true;
    report.containers.push_back(std::move(c));
  }

  ScanLimits limits;
  limits.expand_floor = expand_mib << 20;
  ScanCounters counters;
  std::vector<UnitResult> results(units.size());
  {
    Progress progress(counters, units.size(), !quiet && isatty(2));
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    unsigned threads =
        std::max<unsigned>(1, std::min<unsigned>(jobs, static_cast<unsigned>(units.size())));
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < units.size();)
          results[i] = ScanUnit(units[i], limits, counters);
      });
    for (std::thread& t : pool) t.join();
  }
  for (UnitResult& r : results) {
    io_error = io_error || r.io_error;
    std::move(r.findings.begin(), r.findings.end(), std::back_inserter(report.findings));
    std::move(r.containers.begin(), r.containers.end(), std::back_inserter(report.containers));
  }
  report.images = counters.images;
  report.files = counters.files;
  SortReport(report);

  if (!repair_into.empty() && !report.findings.empty()) {
    RepairOptions options{
        .into = repair_into, .program_folder = ProgramFolder(), .limits = limits, .jobs = jobs};
    if (!RepairInto(report.findings, options)) io_error = true;
  }

  WriteHuman(std::cout, report, !repair_into.empty());
  std::cout.flush();
  if (!json_path.empty() && !WriteReportFile(json_path, report, WriteJsonLines)) {
    std::cerr << "cannot write " << json_path << "\n";
    return kFailed;
  }
  if (!csv_path.empty() && !WriteReportFile(csv_path, report, WriteCsv)) {
    std::cerr << "cannot write " << csv_path << "\n";
    return kFailed;
  }
  if (!report.findings.empty()) return kFound;
  return io_error ? kFailed : kClean;
}
