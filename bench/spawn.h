// Starts a program as a user does, with standard output on /dev/null (not a terminal) and
// standard input from a file (no keys by default), and waits for it.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

inline void Spawn(benchmark::State& state, std::vector<std::string> args,
                  const std::string& input = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start the program");
    return;
  }
  int status;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  // The program's peak resident memory, the largest of the runs.
  double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (peak_mib > state.counters["peak_MiB"].value) state.counters["peak_MiB"] = peak_mib;
}

// What every process benchmark starts from: the tree (BENCH_TREE) as drive D, the built
// programs (BENCH_BIN), the floor program beside the benchmark, and a scratch folder of the
// given name as drive C, current, with the speaker off. Nothing when the script did not set
// the variables.
struct BenchSetup {
  std::string tree, bin, floor_program, scratch, drives;
};

inline std::optional<BenchSetup> SetUpBench(const char* script, const char* scratch_name) {
  const char* t = std::getenv("BENCH_TREE");
  const char* b = std::getenv("BENCH_BIN");
  if (t == nullptr || b == nullptr) {
    std::fprintf(stderr, "BENCH_TREE and BENCH_BIN must be set (%s sets them)\n", script);
    return std::nullopt;
  }
  BenchSetup s{t, b};
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  s.floor_program = self.substr(0, self.rfind('/')) + "/floor";
  s.scratch = std::filesystem::temp_directory_path() / scratch_name;
  std::filesystem::create_directories(s.scratch);
  s.drives = "C=" + s.scratch + ";D=" + s.tree;
  setenv("DOS_DRIVES", s.drives.c_str(), 1);
  setenv("DOS_START", "C:\\", 1);
  setenv("DOS_SPEAKER", "off", 1);
  return s;
}
