/*
 * Gives tests their host-side scaffolding: a temporary folder removed with its contents, and text
 * helpers that turn captured output into lines or a 25-row screen. It also provides an in-process
 * machine whose drive C is such a folder, and runs built programs through the host shell with
 * piped input.
 */
#include "tests/support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/console.h"
#include "tests/support/infect.h"

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "dostk-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  // If mkdtemp fails, the template itself is kept as the path and nothing is created.
  path_ = made != nullptr ? made : templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back write permission so read-only folders, and the files in them, go too (a
  // file's own permissions do not keep it from being removed). Links are not followed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories get the bits, so a link cannot change permissions outside the tree;
    // errors land in ec instead of being thrown.
    if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const Bytes& bytes) { WriteBytes(path, bytes); }

Bytes ReadFile(const std::string& path) { return ReadBytes(path); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n' and keeps a last line that has none, so "a\n\nb\n" gives a, an empty
  // line and b.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  std::erase(lines, std::string());
  return lines;
}

std::vector<std::string> ScreenRows(const std::string& text) {
  std::vector<std::string> rows = SplitLines(text);
  // Text longer than 25 lines is cut, and shorter text is padded with empty rows.
  rows.resize(25);
  return rows;
}

void WriteText(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

TestMachine::TestMachine(const std::string& c_folder, const std::string& keys) {
  MountDrive(m, 'C', MakeDirectoryDrive(c_folder, false));
  // Drive numbers count from 0 for A, so 2 makes C current.
  m.current_drive = 2;
  m.console.capture = &output;
  ConsoleScriptKeys(m, keys);
}

int RunToTheEnd(Machine& m, const ProgramRecord& program, std::span<const std::string> args) {
  try {
    return RunProgram(m, program, args);
  } catch (const RunAbort& abort) {
    return abort.status;
  }
}

std::string BinDir() { return TOOLKIT_BIN_DIR; }

int RunShell(const std::string& command, const std::string& input, std::string& output) {
  std::string in_file =
      (std::filesystem::temp_directory_path() /
       ("dostk-in-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}())))
          .string();
  WriteText(in_file, input);
  // The parentheses make the redirection feed the whole command line, not only its last part.
  std::string full = "(" + command + ") < " + in_file;
  output.clear();
  FILE* p = popen(full.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = pclose(p);
  std::filesystem::remove(in_file);
  // A signal gives 128 plus its number, as the shell reports it; SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
