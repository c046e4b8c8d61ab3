// Running a program on a machine: the entry function, its exit code, and the host main.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/machine.h"

using ProgramEntry = int (*)(Machine& m, std::span<const std::string> args);

// Runs a program on the machine and returns its exit code; DOS function 4Ch from any depth
// unwinds to here, and the files the program left open are closed as DOS closes them.
int RunProgram(Machine& m, ProgramEntry entry, std::span<const std::string> args);

struct HostProgram {
  ProgramEntry entry;
  int default_codepage;  // how bytes are shown when DOS_CODEPAGE is not set
  bool stream;           // output streams to standard output (else the 80 x 25 screen)
  const volatile char* own_size_field;  // OWN_SIZE_FIELD in the program's data, stamped
};
// The exit status of a run that met a drive or directory it could not read (no disk, damage,
// a read fault) and would otherwise have ended with 0 (EX_IOERR).
constexpr int kUnreadableStatus = 74;

// The whole of a program's host main: builds the machine from the environment, runs the
// program with argv as its DOS command-line words, restores the terminal.
int HostMain(const HostProgram& program, int argc, char** argv);

// Marks the decimal text in a program file that the build stamps with the file's size.
#define OWN_SIZE_MARKER "OWN-SIZE-TEXT:"
#define OWN_SIZE_FIELD OWN_SIZE_MARKER "0000000000"
