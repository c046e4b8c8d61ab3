#include "platform/program.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/dos_memory.h"
#include "platform/drive.h"
#include "platform/exec.h"
#include "platform/host_process.h"
#include "platform/host_setup.h"
#include "platform/interrupts.h"
#include "platform/ports.h"

namespace {

// The vectors a program may take over: Ctrl-Break, Ctrl-C, critical error.
constexpr std::array<uint8_t, 3> kProgramVectors = {0x1B, 0x23, 0x24};

// What belongs to one program on the machine, saved at its start and put back at its end.
class RunContext {
 public:
  RunContext(Machine& m, std::optional<ProgramImage> image) : m_(m), parent_clock_(m.clock) {
    for (size_t h = 0; h < m.handles.size(); ++h) open_before_[h] = m.handles[h].file != nullptr;
    for (size_t i = 0; i < kProgramVectors.size(); ++i)
      vectors_[i] = DosGetVector(m, kProgramVectors[i]);
    pending_scan_ = m.console.pending_scan;
    m.console.pending_scan = -1;
    // The millisecond clock counts from each program's start; the parent's resumes after.
    m.clock.program_start_ms = -1;
    parent_image_ = m.program;
    if (image) m.program = std::move(*image);
  }
  ~RunContext() {
    // DOS closes what a program leaves open when it ends (its parent's files stay open).
    for (uint16_t h = 5; h < m_.handles.size(); ++h)
      if (m_.handles[h].file && !open_before_[h]) DosClose(m_, DosHandle{h});
    ConsoleFlush(m_);
    for (size_t i = 0; i < kProgramVectors.size(); ++i)
      DosSetVector(m_, kProgramVectors[i], vectors_[i]);
    m_.console.pending_scan = pending_scan_;
    m_.clock.program_start_ms = parent_clock_.program_start_ms;
    m_.clock.last_time_of_day_ms = parent_clock_.last_time_of_day_ms;
    m_.clock.midnights_ms = parent_clock_.midnights_ms;
    m_.program = std::move(parent_image_);
  }
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

 private:
  Machine& m_;
  Clock parent_clock_;
  std::array<bool, 20> open_before_{};
  std::array<FarPointer, kProgramVectors.size()> vectors_{};
  int pending_scan_;
  ProgramImage parent_image_;
};

}  // namespace

int RunProgram(Machine& m, const ProgramRecord& program, std::span<const std::string> args,
               std::optional<ProgramImage> image) {
  // The console turns to the screen when a screen program starts, and never back.
  if (program.screen && m.console.stream) ConsoleUseScreen(m);
  if (!m.codepage_set && program.default_codepage != m.console.codepage &&
      program.default_codepage == 866)
    ConsoleSetCodepage(m, 866);
  int code;
  {
    RunContext context(m, std::move(image));
    try {
      code = program.entry(m, args);
    } catch (const ProgramExit& e) {
      code = e.code;
    }
  }
  return code & 0xFF;
}

ProgramImage ProgramImageOf(Machine& m, const ProgramRecord& program) {
  ProgramImage image;
  image.host_path = m.program_folder + "/" + program.host_name;
  if (!program.checks_own_size) return image;
  // The size stamped into the file after linking follows its marker as ten digits.
  int fd = open(image.host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return image;
  struct stat st {};
  void* mapped = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return image;
  std::string_view bytes(static_cast<const char*>(mapped), static_cast<size_t>(st.st_size));
  const std::string_view marker = OWN_SIZE_MARKER;
  for (size_t at = bytes.find(marker); at != std::string_view::npos;
       at = bytes.find(marker, at + 1)) {
    std::string_view digits = bytes.substr(at + marker.size(), 10);
    bool all_digits = digits.size() == 10;
    for (char c : digits) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
    if (all_digits) {
      image.own_size_text = digits;
      break;
    }
  }
  munmap(mapped, static_cast<size_t>(st.st_size));
  return image;
}

namespace {

Machine* host_machine = nullptr;

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's report ends the process without the signals: what the program set last is
// written and the terminal put back first.
void OnSanitizerDeath() {
  WriteDeferredAttributesNow();
  if (host_machine != nullptr) ConsoleRestore(*host_machine);
}
#endif

void OnFatalSignal(int sig) {
  // What the program set last reaches the host before the run ends.
  WriteDeferredAttributesNow();
  if (host_machine != nullptr) ConsoleRestore(*host_machine);
  if (sig == SIGBUS && host_machine != nullptr && host_machine->mapped != nullptr) {
    // The memory file shrank under the run (another process cut it): said once, then the
    // signal ends the run as before; the files are as the last finished service left them.
    static const char kLine[] = "DOS_MEMORY: the memory file was cut short during the run\n";
    ssize_t ignored = write(2, kLine, sizeof kLine - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Host files or folders given where the program looks for its drive: a DOS program sees
// drives only, so each gets a line saying how to name it. Words of the form "L:..." are
// drives already, and a word that names a file or directory on the DOS side is meant so.
// Asked before the program runs, so that the DOS side is as the user left it.
std::vector<std::string> HostPathHints(Machine& m, const ProgramRecord& program,
                                       std::span<const std::string> args) {
  std::vector<std::string> hints;
  if (program.drive_words == DriveWords::kNone || args.empty()) return hints;
  std::span<const std::string> words =
      program.drive_words == DriveWords::kLast ? args.last(1) : args;
  for (const std::string& word : words) {
    struct stat st {};
    if (word.empty() || (word.size() >= 2 && word[1] == ':') || word == "." || word == ".." ||
        stat(word.c_str(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)))
      continue;
    // The look-up is no part of the run: what it met is the program's to meet, or not.
    size_t noted = m.faults.size();
    bool on_dos_side = DosGetAttributes(m, word).has_value();
    m.faults.resize(noted);
    if (on_dos_side) continue;
    std::string shown = ShownValue(word);
    std::string line = shown + (S_ISDIR(st.st_mode) ? " is a host folder" : " is a host file");
    line += ", not a drive: ";
    int mapped = -1, free_letter = -1;
    for (int d = 0; d < 26; ++d) {
      struct stat source {};
      if (mapped < 0 && !m.drive_sources[d].empty() &&
          stat(m.drive_sources[d].c_str(), &source) == 0 && source.st_dev == st.st_dev &&
          source.st_ino == st.st_ino)
        mapped = d;
      if (free_letter < 0 && !m.drives[d]) free_letter = d;
    }
    if (mapped >= 0) {
      line += std::string("DOS_DRIVES makes it drive ") + char('A' + mapped) + ":, named as " +
              char('A' + mapped) + ":";
    } else if (free_letter >= 0) {
      char letter = static_cast<char>('A' + free_letter);
      line += std::string("drives are named in DOS_DRIVES (") + letter + "=" + shown +
              "), then as " + letter + ":";
    } else {
      line += "drives are named in DOS_DRIVES (L=PATH), then as L:";
    }
    hints.push_back(std::move(line));
  }
  return hints;
}

}  // namespace

int HostMain(const ProgramRecord& program, const volatile char* own_size_field,
             const ProgramRecord* (*find_program)(std::string_view name), int argc, char** argv) {
  PrepareHostProcess();
  if (program.check_host_settings != nullptr) {
    if (const char* error = program.check_host_settings()) {
      fprintf(stderr, "%s\n", error);
      return 2;
    }
  }
  // One machine runs here: its folder drives' readers build listings that this thread frees.
  // With the readers sharing one malloc arena beside this thread's, that memory is used
  // again instead of staying with each reader.
  mallopt(M_ARENA_MAX, 2);
  Machine m;
  if (HostError error = SetUpMachineFromEnvironment(m, program.default_codepage)) {
    fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  m.find_program = find_program;
  ConsoleAttachHost(m);
  ProgramImage image;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  image.host_path = n > 0 ? std::string(self, n) : std::string(argv[0]);
  m.program_folder = image.host_path.substr(0, image.host_path.rfind('/'));
  // Read byte by byte through volatile: the build stamps the value after linking.
  for (size_t i = sizeof(OWN_SIZE_MARKER) - 1; own_size_field[i] != '\0'; ++i)
    image.own_size_text += own_size_field[i];

  host_machine = &m;
  // Ctrl-C reaches the program as a key while the terminal is raw; otherwise it ends the
  // program like the other signals, with the terminal put back first.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
    signal(sig, OnFatalSignal);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(OnSanitizerDeath);
#endif

  std::vector<std::string> args(argv + 1, argv + argc);
  // The program's DOS memory: its environment holds COMSPEC only, its PSP the tail.
  InitDosMemory(m);
  std::string tail;
  for (const std::string& word : args) tail += " " + word;
  if (auto memory = DosLoadProgram(m, program, HostEnvironment(m), tail.substr(0, kPspTailMax)))
    m.process = *memory;
  std::vector<std::string> hints = HostPathHints(m, program, args);
  int code;
  try {
    code = RunProgram(m, program, args, std::move(image));
    ConsoleFinishScreen(m);
  } catch (const RunAbort& abort) {
    // The whole run ends: the screen as it stands is the last one shown.
    ConsoleFinishScreen(m);
    code = abort.status;
  } catch (const std::exception& e) {
    ConsoleRestore(m);
    fprintf(stderr, "internal error: %s\n", e.what());
    host_machine = nullptr;
    return 70;
  }
  ConsoleRestore(m);
  SpeakerFinish(m);
  host_machine = nullptr;
  // What could not be read or written is never a silent clean bill: named on standard error,
  // and a run that would have ended with 0 ends with kUnreadableStatus.
  for (const std::string& line : m.faults) fprintf(stderr, "%s\n", line.c_str());
  if (m.faults_left_out > 0) fprintf(stderr, "... and %u more places\n", m.faults_left_out);
  if (!m.faults.empty() && code == 0) code = kUnreadableStatus;
  for (const std::string& line : hints) fprintf(stderr, "%s\n", line.c_str());
  return code;
}
