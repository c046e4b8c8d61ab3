// Calling the handler that an interrupt vector of the machine points to, as an INT
// instruction would, for the programs that query a resident program through its interrupt.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/machine.h"

struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
};

// The registers as the handler returns them, or nothing when it gives no answer. A vector at
// one of the ROM's own handlers (F000:FE00-FEFF) answers as DOS does for a function it does
// not have: AL = 0. Any other handler is code from the machine's memory and runs only in an
// 8086 emulator over a copy of that memory, bounded and confined: it reaches no DOS, disk,
// port or host service, and ends as no answer when it halts, faults, leaves real mode or runs
// past its budget. When it returns, what it wrote goes into the machine's memory.
std::optional<Registers> CallInterrupt(Machine& m, uint8_t number, const Registers& in);
