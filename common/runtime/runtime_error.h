// The run-time error report of the toolkit's compiled programs: "Runtime error NNN at
// SSSS:OOOO." through direct console output, and the error number as exit code.
#pragma once

#include <cstdint>

#include "platform/dos_types.h"
#include "platform/machine.h"

// Where in a program a run-time error arose: the code address the report names.
struct CodeSite {
  uint16_t segment, offset;
};

// The run time's number for a failed DOS call: DOS's own code below 19; the critical
// errors (write-protected, drive not ready ... general failure) as 150 and up.
uint8_t RunTimeErrorNumber(DosError e);
// Reading a record past the end of its file.
constexpr uint8_t kDiskReadError = 100;
// Writing fewer bytes than asked (the disk is full).
constexpr uint8_t kDiskWriteError = 101;

[[noreturn]] void RunTimeError(Machine& m, uint8_t number, CodeSite site);
[[noreturn]] void RunTimeError(Machine& m, DosError e, CodeSite site);
