// Each finder scanning the benchmark tree in detect mode, and TROVALEN walking it declining
// every cure, beside the floor program, all as processes started the way a user starts them.
// Run through bench/run.sh.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "bench/spawn.h"

namespace {

std::string tree;
std::string bin;  // the finders
std::string floor_program;

void Floor(benchmark::State& state, const char* tail) {
  for (auto _ : state) Spawn(state, {floor_program, tree, tail});
}

void Finder(benchmark::State& state, const char* program) {
  for (auto _ : state) Spawn(state, {bin + "/" + program, "D:"});
}

// A cold round: before each run (outside the timing) the tree leaves the page cache. Where
// the machine allows it the kernel drops every cache; elsewhere (a container) each file's
// data is dropped with posix_fadvise, and the folders and inodes stay cached.
bool DropAllCaches() {
  sync();
  FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("3", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

const char* cold_kind = "";

void DropTree() {
  if (DropAllCaches()) {
    cold_kind = "all caches dropped";
    return;
  }
  cold_kind = "file data dropped";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    int fd = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

void Cold(benchmark::State& state, std::vector<std::string> command) {
  for (auto _ : state) {
    state.PauseTiming();
    DropTree();
    state.ResumeTiming();
    Spawn(state, command);
  }
  state.SetLabel(cold_kind);
}

// The same files on a FAT16 image as drive D, against the scan of the folder.
std::string image, folder_drives, image_drives;

void FinderOnImage(benchmark::State& state, const char* program) {
  setenv("DOS_DRIVES", image_drives.c_str(), 1);
  for (auto _ : state) Spawn(state, {bin + "/" + program, "D:"});
  setenv("DOS_DRIVES", folder_drives.c_str(), 1);
}

// TROVALEN declines every question ("N"), so the tree stays as generated.
std::string no_keys;

void Trovalen(benchmark::State& state) {
  for (auto _ : state) Spawn(state, {bin + "/trovalen", "D:", "/S-"}, no_keys);
}

}  // namespace

int main(int argc, char** argv) {
  // The tree is drive D; the report goes to a scratch folder as drive C.
  auto setup = SetUpBench("bench/run.sh", "finder-bench-c");
  if (!setup) return 2;
  tree = setup->tree;
  bin = setup->bin;
  floor_program = setup->floor_program;
  std::string scratch = setup->scratch;
  folder_drives = setup->drives;
  if (const char* i = std::getenv("BENCH_IMAGE")) image_drives = "C=" + scratch + ";D=ro:" + i;
  no_keys = scratch + "/no-keys.txt";
  if (FILE* f = std::fopen(no_keys.c_str(), "w")) {
    for (int i = 0; i < 100000; ++i) std::fputc('N', f);
    std::fclose(f);
  }
  for (auto [name, tail, program] :
       {std::tuple{"pim1800", "1800", "pim1800"}, std::tuple{"pim2885", "3000", "pim2885"},
        std::tuple{"det2885", "3000", "det2885"}}) {
    benchmark::RegisterBenchmark((std::string("floor_") + tail + "/" + name).c_str(), Floor, tail)
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name, Finder, program)
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("floor_1800/trovalen", Floor, "1800")
      ->Iterations(5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("trovalen", Trovalen)
      ->Iterations(5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  if (!image_drives.empty()) {
    for (const char* program : {"pim1800", "det2885"}) {
      benchmark::RegisterBenchmark((std::string(program) + "_image").c_str(), FinderOnImage,
                                   program)
          ->Iterations(5)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Last: what runs after a cold round starts cold.
  benchmark::RegisterBenchmark("floor_1800/cold", Cold,
                               std::vector<std::string>{floor_program, tree, "1800"})
      ->Iterations(5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pim1800_cold", Cold,
                               std::vector<std::string>{bin + "/pim1800", "D:"})
      ->Iterations(5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
