// Each cleaner going through the cleaners' benchmark tree, beside the floor program, all as
// processes started the way a user starts them. A run cures the infected files, so they are
// laid down again from FOLDER.infected before each timed run, outside the timing. Run
// through bench/cleaners.sh.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/spawn.h"

namespace {

std::string tree;
std::string bin;  // the cleaners
std::string floor_program;

void LayDownInfectedFiles() {
  std::filesystem::copy(
      tree + ".infected", tree,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

void Floor(benchmark::State& state, const char* tail) {
  for (auto _ : state) Spawn(state, {floor_program, tree, tail});
}

void Cleaner(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    state.PauseTiming();
    LayDownInfectedFiles();
    state.ResumeTiming();
    Spawn(state, {bin + "/" + program, "D:"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* t = std::getenv("BENCH_TREE");
  const char* b = std::getenv("BENCH_BIN");
  if (t == nullptr || b == nullptr) {
    std::fprintf(stderr, "BENCH_TREE and BENCH_BIN must be set (bench/cleaners.sh sets them)\n");
    return 2;
  }
  tree = t;
  bin = b;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  floor_program = self.substr(0, self.rfind('/')) + "/floor";
  std::string scratch = std::filesystem::temp_directory_path() / "cleaner-bench-c";
  std::filesystem::create_directories(scratch);
  setenv("DOS_DRIVES", ("C=" + scratch + ";D=" + tree).c_str(), 1);
  setenv("DOS_START", "C:\\", 1);
  setenv("DOS_SPEAKER", "off", 1);
  // The cleaners read 5 bytes at the end of a .com file and 1805 bytes before the end of an
  // .exe file: the floor reads each file's last 1805 bytes.
  benchmark::RegisterBenchmark("floor_1805", Floor, "1805")
      ->Iterations(5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (const char* program : {"sumscln", "omegacln"})
    benchmark::RegisterBenchmark(program, Cleaner, program)
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
