// Starting a program from a program (DOS function 4B00h) and the DOS memory of a program
// run: its environment, PSP and heap.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_types.h"
#include "platform/machine.h"
#include "platform/program.h"

// Lays down a program's DOS memory (environment, PSP with its tail, heap after its image)
// and makes it the running program's. Fails with 8 when memory is short.
DosResult<ProgramMemory> DosLoadProgram(Machine& m, const ProgramRecord& program,
                                        std::string_view environment, std::string_view tail);

// DOS function 4B00h. The program is found by its file name alone (drive and path are
// passed over, ".COM"/".EXE" optional, any case) in the machine's program table: anything
// else, an empty name included, fails with 2, and no host program is ever run. The child
// runs on this machine and gets its tail (at most 126 characters) split at blanks and tabs
// as its words; its memory is given back when it ends. Its exit code is kept for 4Dh.
DosError DosExec(Machine& m, std::string_view program, std::string_view tail);
// DOS function 4Dh: the exit code of the last child.
uint8_t DosGetReturnCode(Machine& m);

// A command tail's words, split at blanks and tabs.
std::vector<std::string> TailWords(std::string_view tail);
