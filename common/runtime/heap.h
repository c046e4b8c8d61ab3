// The program heap of the compiled programs, in the machine's memory: from the heap start
// after the program's image up to the top of its memory block. Allocations take from the
// list of freed blocks first, else from the heap pointer upwards; the list of freed blocks
// lies at the heap top and grows downwards, 8 bytes an entry (linear start, size).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/machine.h"

// A block of `bytes` (rounded up to 8): its linear address, or nothing when no free block
// is large enough.
std::optional<uint32_t> HeapAllocate(Machine& m, uint32_t bytes);
// Gives a block back; blocks just below the heap pointer lower it.
void HeapFree(Machine& m, uint32_t at, uint32_t bytes);
// The largest block that HeapAllocate can give.
uint32_t HeapMaxAvail(Machine& m);
// The lower end of the list of freed blocks (the heap top while the list is empty).
uint32_t HeapListBottom(Machine& m);
