/*
 * Runs a child program in-process for DOS function 4B00h. DosExec finds the program by file name
 * in the machine's table, builds its environment and tail, and lays down its PSP and heap with
 * DosLoadProgram. ProcessSwitch then makes the child the running process for the duration of
 * RunProgram. The switch frees the child's memory and restores the parent even when the child ends
 * by an exception.
 */
#include "platform/exec.h"

#include "platform/dos_memory.h"

namespace {

// What follows the last drive or path separator.
std::string_view FileNamePart(std::string_view path) {
  // A trailing separator leaves an empty name, which DosExec rejects.
  size_t at = path.find_last_of("\\/:");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// The running program's DOS memory is put back however the child ends.
class ProcessSwitch {
 public:
  ProcessSwitch(Machine& m, const ProgramMemory& child) : m_(m), parent_(m.process) {
    m.process = child;
  }
  // Runs on unwind too, so a ProgramExit or RunAbort thrown out of RunProgram still releases the
  // blocks owned by the child's PSP before the parent is restored.
  ~ProcessSwitch() {
    DosFreeOwnedBy(m_, m_.process.psp);
    m_.process = parent_;
  }
  ProcessSwitch(const ProcessSwitch&) = delete;
  ProcessSwitch& operator=(const ProcessSwitch&) = delete;

 private:
  Machine& m_;
  ProgramMemory parent_;
};

}  // namespace

// Runs of blanks, tabs and carriage returns separate words: " A\tB\r" gives {"A","B"}.
std::vector<std::string> TailWords(std::string_view tail) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\t' || tail[i] == '\r')) ++i;
    size_t start = i;
    while (i < tail.size() && tail[i] != ' ' && tail[i] != '\t' && tail[i] != '\r') ++i;
    if (i > start) words.emplace_back(tail.substr(start, i - start));
  }
  return words;
}

DosResult<ProgramMemory> DosLoadProgram(Machine& m, const ProgramRecord& program,
                                        std::string_view environment, std::string_view tail) {
  // The PSP block is asked for 16 paragraphs more than the image, room for the PSP's own 256
  // bytes.
  auto psp = DosCreateProgram(m, environment, tail,
                              static_cast<uint16_t>(program.image_paragraphs + 0x10));
  if (!psp) return DosFail(psp.error());
  ProgramMemory p;
  p.psp = *psp;
  // The heap starts at the first paragraph after the PSP and image and ends at the end of the
  // PSP's block. Paragraph numbers times 16 give linear addresses.
  p.heap_start = Linear(static_cast<uint16_t>(*psp + 0x10 + program.image_paragraphs), 0);
  p.heap_ptr = p.heap_start;
  p.heap_top = (uint32_t{*psp} + DosBlockSize(m, *psp)) * 16;
  p.runner_heap_top = p.heap_top;
  return p;
}

DosError DosExec(Machine& m, std::string_view program, std::string_view tail) {
  std::string_view name = FileNamePart(program);
  const ProgramRecord* found =
      name.empty() || m.find_program == nullptr ? nullptr : m.find_program(name);
  if (found == nullptr) return DosError::kFileNotFound;
  // A PSP of 0 means no program has run yet, so DOS memory is set up first.
  if (m.process.psp == 0) InitDosMemory(m);
  std::string environment = DosEnvironmentOf(m, m.process.psp);
  // An empty environment falls back to the host's; otherwise one more NUL is appended to the
  // parent's copy.
  environment = environment.empty() ? HostEnvironment(m) : environment + '\0';
  // The tail is cut at kPspTailMax, and the same cut tail is both stored in the PSP and split into
  // words.
  std::string_view cut = tail.substr(0, kPspTailMax);
  auto child = DosLoadProgram(m, *found, environment, cut);
  if (!child) return child.error();
  std::vector<std::string> words = TailWords(cut);
  {
    ProcessSwitch running(m, *child);
    // The scope ends right after the run, so the child's memory is back before DosExec returns;
    // the exit code is kept as a byte for 4Dh.
    m.return_code = static_cast<uint8_t>(RunProgram(m, *found, words, ProgramImageOf(m, *found)));
  }
  return DosError::kNone;
}

uint8_t DosGetReturnCode(Machine& m) { return m.return_code; }
