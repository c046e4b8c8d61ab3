// The command runner and its drive helpers: starting another program from a running one,
// and the small drive and file questions that the shell, the cleaners and the tree runner ask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine.h"

// The runner's results besides 0 and the DOS error of the start.
constexpr int16_t kRunNoSaveRoom = -1;     // no room to save the list of freed heap blocks
constexpr int16_t kRunShrinkFailed = -2;   // the program's block could not be made smaller
constexpr int16_t kRunRegrowFailed = -3;   // nor given its size back afterwards
constexpr int16_t kRunTooLittleFree = -4;  // less than the minimum could be given back

// The routine that hears of the steps of a run: step 0 before, 1 with the kilobytes left for
// an interactive interpreter, 2 after an interactive run or a failed start, 3 at the end.
using RunNotify = void (*)(Machine& m, uint8_t step, uint16_t value);

// At program start, before the heap is used: takes the heap top that RunCommand measures
// against.
void RunnerInit(Machine& m);
// Runs a command (up to 255 characters): through the interpreter of COMSPEC with "/C " and
// the command, or the command's first word as the program and the rest as its parameters.
// An empty command always starts the interpreter, with no parameters. Returns 0 when the
// program was started and has ended (its own exit code is not looked at), the DOS error of
// the start, or kRunNoSaveRoom .. kRunTooLittleFree.
int16_t RunCommand(Machine& m, std::string_view command, bool use_interpreter, RunNotify notify);
// The value of an environment string of the running program ("comspec" finds COMSPEC=),
// up to 255 characters; empty when there is none.
std::string FindEnvironmentString(Machine& m, std::string_view name);

// Is there a file of that name that opens for reading and writing (DOS open mode 2)? A
// read-only file therefore counts as missing; an empty name is no file.
bool FileExists(Machine& m, std::string_view name);
// Makes the drive of the letter current ("c" counts as "C"); letters above "z", characters
// that give no drive from A to Z and drives that do not exist change nothing.
void SelectDriveLetter(Machine& m, char letter);
// The current drive as "A".."Z".
char CurrentDriveLetter(Machine& m);
