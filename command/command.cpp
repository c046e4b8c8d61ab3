#include "command/command.h"

#include <string_view>

#include "platform/dos.h"
#include "platform/dos_memory.h"
#include "platform/exec.h"

namespace {

constexpr uint8_t kLineMax = 127;

void Say(Machine& m, std::string_view text) { DosWrite(m, kStdOut, text); }

bool SameWord(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i] >= 'a' && word[i] <= 'z' ? static_cast<char>(word[i] - 0x20) : word[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// Runs one command line: its first word names the program, the rest is its tail. Returns
// the program's exit code, or 1 when there is no such program or no room for it.
int RunLine(Machine& m, std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0;
  size_t end = line.find_first_of(" \t", start);
  std::string_view program = line.substr(start, end == std::string_view::npos ? end : end - start);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : line.substr(end);
  DosError e = DosExec(m, program, tail);
  if (e == DosError::kNone) return DosGetReturnCode(m);
  Say(m, e == DosError::kInsufficientMemory ? "Program too big to fit in memory\r\n"
                                            : "Bad command or file name\r\n");
  return 1;
}

std::string Prompt(Machine& m) {
  std::string prompt(1, static_cast<char>('A' + DosCurrentDisk(m)));
  prompt += ":\\";
  if (auto dir = DosGetCurrentDirectory(m, 0)) prompt += *dir;
  return prompt + ">";
}

}  // namespace

int CommandMain(Machine& m, std::span<const std::string> args) {
  // Like a resident interpreter, keep only the program's own paragraphs: the rest of its
  // block is free for the programs it starts.
  uint16_t largest = 0;
  if (uint16_t psp = DosGetPsp(m); psp != 0)
    DosResizeBlock(m, psp, static_cast<uint16_t>(0x10 + kInterpreterParagraphs), largest);
  if (!args.empty() && SameWord(args[0], "/C")) {
    std::string line;
    for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
    return RunLine(m, line);
  }
  while (true) {
    Say(m, Prompt(m));
    std::string line = DosLineInput(m, kLineMax);
    Say(m, "\n");  // the line input has echoed the CR
    size_t start = line.find_first_not_of(" \t");
    size_t end = line.find_last_not_of(" \t");
    if (start != std::string::npos && SameWord(line.substr(start, end - start + 1), "EXIT"))
      return 0;
    RunLine(m, line);
    Say(m, "\r\n");
  }
}
