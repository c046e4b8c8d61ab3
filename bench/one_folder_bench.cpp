// The corners where one folder holds very many files: `pim1800 /K` repairing 1,000, 2,000 and
// 4,000 infected files of one folder, and `pim1800` listing a folder of 1,000, 2,000 and 4,000
// long names that share their first six characters (each gets an alias). The time of each
// should grow with the number of files, not with its square. Run through bench/run_folder.sh.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/spawn.h"
#include "tests/support/infect.h"

namespace {

namespace fs = std::filesystem;

std::string bin, work;

// A folder of `count` infected .COM files, laid down again before each run (outside the
// timing): the repair cures them all.
void RepairOneFolder(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path folder = fs::path(work) / ("repair" + std::to_string(count));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    fs::create_directories(folder / "ONE");
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "F%05d.COM", i);
      WriteBytes(folder / "ONE" / name, Infect1800Com(MakeCom(2000 + i % 97, i)));
    }
    setenv("DOS_DRIVES", ("C=" + work + ";D=" + folder.string()).c_str(), 1);
    state.ResumeTiming();
    Spawn(state, {bin + "/pim1800", "/K", "D:"});
  }
  state.counters["files"] = count;
}

// A folder of `count` small clean .COM files with long names sharing "longna".
void LongNames(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path folder = fs::path(work) / ("long" + std::to_string(count));
  if (!fs::exists(folder / "done")) {
    fs::remove_all(folder);
    fs::create_directories(folder / "ONE");
    for (int i = 0; i < count; ++i)
      WriteBytes(folder / "ONE" / ("longname program " + std::to_string(i) + ".com"),
                 MakeCom(200, i));
    WriteBytes(folder / "done", {});
  }
  setenv("DOS_DRIVES", ("C=" + work + ";D=" + folder.string()).c_str(), 1);
  for (auto _ : state) Spawn(state, {bin + "/pim1800", "D:"});
  state.counters["files"] = count;
}

}  // namespace

int main(int argc, char** argv) {
  const char* b = std::getenv("BENCH_BIN");
  const char* w = std::getenv("BENCH_WORK");
  if (b == nullptr || w == nullptr) {
    std::fprintf(stderr, "BENCH_BIN and BENCH_WORK must be set (bench/run_folder.sh sets them)\n");
    return 2;
  }
  bin = b;
  work = w;
  fs::create_directories(work);
  setenv("DOS_START", "C:\\", 1);
  setenv("DOS_SPEAKER", "off", 1);
  benchmark::RegisterBenchmark("repair_one_folder", RepairOneFolder)
      ->Arg(1000)
      ->Arg(2000)
      ->Arg(4000)
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("long_names", LongNames)
      ->Arg(1000)
      ->Arg(2000)
      ->Arg(4000)
      ->Iterations(5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
