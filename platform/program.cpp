#include "platform/program.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <exception>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/host_process.h"
#include "platform/ports.h"

int RunProgram(Machine& m, ProgramEntry entry, std::span<const std::string> args) {
  int code;
  // The millisecond clock counts from each program's start; the parent's resumes after.
  Clock parent_clock = m.clock;
  m.clock.program_start_ms = -1;
  std::array<bool, 20> open_before{};
  for (size_t h = 0; h < m.handles.size(); ++h) open_before[h] = m.handles[h].file != nullptr;
  try {
    code = entry(m, args);
  } catch (const ProgramExit& e) {
    code = e.code;
  }
  // DOS closes what a program leaves open when it ends (its parent's files stay open).
  for (uint16_t h = 5; h < m.handles.size(); ++h)
    if (m.handles[h].file && !open_before[h]) DosClose(m, DosHandle{h});
  ConsoleFlush(m);
  m.clock.program_start_ms = parent_clock.program_start_ms;
  m.clock.last_time_of_day_ms = parent_clock.last_time_of_day_ms;
  m.clock.midnights_ms = parent_clock.midnights_ms;
  return code & 0xFF;
}

namespace {

Machine* host_machine = nullptr;

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's report ends the process without the signals: put the terminal back first.
void OnSanitizerDeath() {
  if (host_machine != nullptr) ConsoleRestore(*host_machine);
}
#endif

void OnFatalSignal(int sig) {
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

}  // namespace

int HostMain(const HostProgram& program, int argc, char** argv) {
  PrepareHostProcess();
  Machine m;
  std::string error;
  if (!SetUpMachineFromEnvironment(m, program.default_codepage, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  ConsoleAttachHost(m);
  m.console.stream = program.stream;
  if (!program.stream) ConsoleUseScreen(m);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  m.program.host_path = n > 0 ? std::string(self, n) : std::string(argv[0]);
  // Read byte by byte through volatile: the build stamps the value after linking.
  for (size_t i = sizeof(OWN_SIZE_MARKER) - 1; program.own_size_field[i] != '\0'; ++i)
    m.program.own_size_text += program.own_size_field[i];

  host_machine = &m;
  // Ctrl-C reaches the program as a key while the terminal is raw; otherwise it ends the
  // program like the other signals, with the terminal put back first.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
    signal(sig, OnFatalSignal);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(OnSanitizerDeath);
#endif

  std::vector<std::string> args(argv + 1, argv + argc);
  int code;
  try {
    code = RunProgram(m, program.entry, args);
    ConsoleFinishScreen(m);
  } catch (const std::exception& e) {
    ConsoleRestore(m);
    fprintf(stderr, "internal error: %s\n", e.what());
    host_machine = nullptr;
    return 70;
  }
  ConsoleRestore(m);
  SpeakerFinish(m);
  host_machine = nullptr;
  // What could not be read is never a silent clean bill: named on standard error, and a run
  // that would have ended with 0 ends with kUnreadableStatus.
  for (const std::string& line : m.unreadable) fprintf(stderr, "%s\n", line.c_str());
  if (!m.unreadable.empty() && code == 0) code = kUnreadableStatus;
  return code;
}
