// Test helpers: temporary host folders, an in-process machine on them, file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/program.h"

using Bytes = std::vector<uint8_t>;

// A fresh host folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// The lines of a text (program output, a screen, a terminal capture), without line ends.
std::vector<std::string> SplitLines(const std::string& text);
// The lines of a text that are not empty (a report, a listing).
std::vector<std::string> TextLines(const std::string& text);
// A screen's 25 rows from its text: its lines, with empty rows after the last one.
std::vector<std::string> ScreenRows(const std::string& text);
std::string ReadText(const std::string& path);

// A machine with drive C on a host folder, output captured and keys scripted.
struct TestMachine {
  explicit TestMachine(const std::string& c_folder, const std::string& keys = "");
  Machine m;
  std::string output;
};

// Runs a program as the host main does: its exit code, or the status that ended the whole
// run (piped keys running out).
int RunToTheEnd(Machine& m, const ProgramRecord& program, std::span<const std::string> args);

// Directory of the built programs (build/bin of the tree the tests were built in).
std::string BinDir();

// Runs a host command line through /bin/sh, with its standard input from `input`;
// returns the exit status and fills `output` with standard output.
int RunShell(const std::string& command, const std::string& input, std::string& output);
