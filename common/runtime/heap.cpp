/*
 * Keeps a program heap in machine memory: allocation first takes the first listed freed block that
 * is large enough, splitting off its lower part, else advances the heap pointer. The freed-block
 * list sits below the heap top, 8 bytes an entry, holding start and size as little-endian words.
 * The bump region and the list share the gap between heap_ptr and HeapListBottom, so each grows
 * toward the other. A free that ends at the heap pointer lowers it and then absorbs every listed
 * block that now ends there; any other free is appended to the list.
 */
#include "common/runtime/heap.h"

#include <algorithm>

namespace {

constexpr uint32_t kEntryBytes = 8;

uint32_t Peek32(Machine& m, uint32_t at) {
  uint32_t v = 0;
  // Little-endian; each byte address is masked with kMemorySize - 1 so it wraps within memory.
  for (int i = 3; i >= 0; --i) v = v << 8 | m.memory[(at + i) & (kMemorySize - 1)];
  return v;
}

void Poke32(Machine& m, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m.memory[(at + i) & (kMemorySize - 1)] = v >> (8 * i) & 0xFF;
}

struct FreeBlock {
  uint32_t start, size;
};

// Entry i of the list, counted from the heap top downwards.
uint32_t EntryAt(const ProgramMemory& p, uint32_t i) { return p.heap_top - (i + 1) * kEntryBytes; }

FreeBlock ReadEntry(Machine& m, uint32_t i) {
  uint32_t at = EntryAt(m.process, i);
  return {Peek32(m, at), Peek32(m, at + 4)};
}

void WriteEntry(Machine& m, uint32_t i, FreeBlock b) {
  uint32_t at = EntryAt(m.process, i);
  Poke32(m, at, b.start);
  Poke32(m, at + 4, b.size);
}

void RemoveEntry(Machine& m, uint32_t i) {
  ProgramMemory& p = m.process;
  // The last entry moves into slot i, so list order is not kept; when i is the last slot, it is
  // copied onto itself.
  WriteEntry(m, i, ReadEntry(m, p.free_entries - 1));
  --p.free_entries;
}

// Freed blocks that end at the heap pointer go back to the free space above it.
void LowerHeapPointer(Machine& m) {
  ProgramMemory& p = m.process;
  // Each lowering can expose another block, so passes repeat until none moves: with listed blocks
  // 0x100+8 and 0x108+8 and the pointer at 0x110, the first pass takes 0x108 and the second takes
  // 0x100.
  for (bool moved = true; moved;) {
    moved = false;
    for (uint32_t i = 0; i < p.free_entries; ++i) {
      FreeBlock b = ReadEntry(m, i);
      if (b.start + b.size == p.heap_ptr) {
        p.heap_ptr = b.start;
        // RemoveEntry refills slot i, so the scan restarts instead of going on.
        RemoveEntry(m, i);
        moved = true;
        break;
      }
    }
  }
}

}  // namespace

uint32_t HeapListBottom(Machine& m) {
  return m.process.heap_top - m.process.free_entries * kEntryBytes;
}

std::optional<uint32_t> HeapAllocate(Machine& m, uint32_t bytes) {
  ProgramMemory& p = m.process;
  // With no program (psp 0) there is no heap.
  if (p.psp == 0) return std::nullopt;
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
  bytes = (bytes + 7) & ~7u;
  for (uint32_t i = 0; i < p.free_entries; ++i) {
    FreeBlock b = ReadEntry(m, i);
    if (b.size < bytes) continue;
    if (b.size == bytes)
      RemoveEntry(m, i);
    else
      WriteEntry(m, i, {b.start + bytes, b.size - bytes});
    return b.start;
  }
  if (HeapListBottom(m) - p.heap_ptr < bytes) return std::nullopt;
  uint32_t at = p.heap_ptr;
  p.heap_ptr += bytes;
  return at;
}

void HeapFree(Machine& m, uint32_t at, uint32_t bytes) {
  ProgramMemory& p = m.process;
  bytes = (bytes + 7) & ~7u;
  if (at + bytes == p.heap_ptr) {
    p.heap_ptr = at;
    LowerHeapPointer(m);
    return;
  }
  // The list grows down into the free space; with no room left the block stays lost.
  if (HeapListBottom(m) - p.heap_ptr < kEntryBytes) return;
  // The count goes up first so the new entry lands in the 8 bytes just below the old list bottom,
  // which the check above found free.
  ++p.free_entries;
  WriteEntry(m, p.free_entries - 1, {at, bytes});
}

uint32_t HeapMaxAvail(Machine& m) {
  ProgramMemory& p = m.process;
  if (p.psp == 0) return 0;
  // Compares the gap between the heap pointer and the list with every listed block's size.
  uint32_t largest = HeapListBottom(m) - p.heap_ptr;
  for (uint32_t i = 0; i < p.free_entries; ++i) largest = std::max(largest, ReadEntry(m, i).size);
  return largest;
}
