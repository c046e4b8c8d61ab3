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
  auto setup = SetUpBench("bench/cleaners.sh", "cleaner-bench-c");
  if (!setup) return 2;
  tree = setup->tree;
  bin = setup->bin;
  floor_program = setup->floor_program;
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
