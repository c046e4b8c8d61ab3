// Interrupt vectors whose handlers are host routines, and the software interrupts that the
// programs raise: Ctrl-Break (1Bh), Ctrl-C (23h) and the DOS idle call (28h).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/machine.h"

struct FarPointer {
  uint16_t segment, offset;
  bool operator==(const FarPointer&) const = default;
};

// DOS functions 35h and 25h: read and set an interrupt vector.
FarPointer DosGetVector(Machine& m, uint8_t number);
void DosSetVector(Machine& m, uint8_t number, FarPointer handler);

// Places a host routine in the machine's ROM area and gives its address, for a vector.
FarPointer InstallHostRoutine(Machine& m, std::function<void()> routine);
void RemoveHostRoutine(Machine& m, FarPointer at);

// Calls the handler a vector points to when it is a host routine (the ROM's own handlers
// return at once).
void RaiseInterrupt(Machine& m, uint8_t number);

// INT 23h: DOS's Ctrl-C handler ends the program (exit code 0, as DOS gives it).
[[noreturn]] void DosCtrlC(Machine& m);
// INT 28h: the DOS idle call of a program that waits for a key. Draws the screen and rests
// a moment; with no keys left to come, the program ends as the console says.
void DosIdle(Machine& m);
