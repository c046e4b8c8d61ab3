// Running a program on a machine: the program's record, a run with its own context, and the
// host main.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/machine.h"

using ProgramEntry = int (*)(Machine& m, std::span<const std::string> args);

// Which command-line words a program may take as the drive to work on: any of them (it looks
// at several), only the last, or none (it takes no drive).
enum class DriveWords : uint8_t { kNone, kAny, kLast };

// A toolkit program as the machine knows it. One constant record per program (the program
// table); a test may run a bare entry with the other fields left as they are.
struct ProgramRecord {
  const char* dos_name = "";   // "PIM1800.EXE"
  const char* host_name = "";  // "pim1800": its program file in the toolkit's folder
  ProgramEntry entry = nullptr;
  bool screen = false;                 // draws the 80 x 25 screen (else it streams its output)
  int default_codepage = 437;          // how bytes are shown when DOS_CODEPAGE is not set
  bool checks_own_size = false;        // its start-up test compares its file with the stamped size
  uint16_t image_paragraphs = 0x1000;  // code, data and stack; the heap follows
  DriveWords drive_words = DriveWords::kNone;  // where a host path given for a drive is hinted at
  // Host settings the program needs before the machine is built: an error line, or null.
  const char* (*check_host_settings)() = nullptr;
};

// Runs a program on the machine and returns its exit code. What is the program's own is
// saved and put back however it ends (DOS function 4Ch from any depth, a run-time error,
// Ctrl-C): its own file, pending scan code, millisecond clock, the files it opened (closed,
// as DOS closes them) and vectors 1Bh, 23h and 24h. Memory, screen, cursor, drives, current
// directories, keys, speaker and printer stay the machine's. `image` is the program's own
// file; without it the program keeps the one the machine has. A RunAbort passes through.
int RunProgram(Machine& m, const ProgramRecord& program, std::span<const std::string> args,
               std::optional<ProgramImage> image = std::nullopt);

// The own file of a toolkit program started by another: its file in the toolkit's folder
// and the size stamped into that file.
ProgramImage ProgramImageOf(Machine& m, const ProgramRecord& program);

// The exit status of a run that met a place it could not read or write (no disk, damage, a
// read fault, a drive not mapped, a change the host refused, a recording that could not be
// written) and would otherwise have ended with 0 (EX_IOERR).
constexpr int kUnreadableStatus = 74;

// The whole of a program's host main: builds the machine from the environment, runs the
// program with argv as its DOS command-line words, restores the terminal. `own_size_field`
// is the program's OWN_SIZE_FIELD; `find_program` the program table.
int HostMain(const ProgramRecord& program, const volatile char* own_size_field,
             const ProgramRecord* (*find_program)(std::string_view name), int argc, char** argv);

// Marks the decimal text in a program file that the build stamps with the file's size.
#define OWN_SIZE_MARKER "OWN-SIZE-TEXT:"
#define OWN_SIZE_FIELD OWN_SIZE_MARKER "0000000000"
