/*
 * Keeps DOS memory as a chain of memory control blocks in emulated memory, starting at
 * kFirstMcbSegment, where each header's size locates the next header one paragraph past the
 * block's end. Every operation reads and writes the headers through Peek and Poke, so apart from
 * the running PSP in m.process the chain itself holds all the state. Allocation, freeing and
 * resizing merge neighbouring free blocks and split a fitting block so that its remainder becomes
 * a free block of its own. Program creation builds on them: it allocates the environment, then the
 * largest free block, and fills in the PSP there.
 */
#include "platform/dos_memory.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/bda.h"
#include "platform/interrupts.h"

namespace {

// A copy of one header; changes reach memory only through WriteMcb.
struct Mcb {
  uint16_t segment;  // of the control block; the block itself starts one paragraph above
  char kind;
  uint16_t owner, size;
};

Mcb ReadMcb(Machine& m, uint16_t segment) {
  return {segment, static_cast<char>(PeekByte(m, segment, kMcbKind)),
          PeekWord(m, segment, kMcbOwner), PeekWord(m, segment, kMcbSize)};
}

void WriteMcb(Machine& m, const Mcb& b) {
  PokeByte(m, b.segment, kMcbKind, static_cast<uint8_t>(b.kind));
  PokeWord(m, b.segment, kMcbOwner, b.owner);
  PokeWord(m, b.segment, kMcbSize, b.size);
}

// The next block of the chain, or nothing at its end or where the chain is damaged.
bool Next(Machine& m, const Mcb& b, Mcb& next) {
  if (b.kind != 'M') return false;
  // A block at 0700h of 10h paragraphs puts the next header at 0711h; a next header at or above
  // the top, or one that is neither 'M' nor 'Z', ends the walk.
  uint32_t at = uint32_t{b.segment} + 1 + b.size;
  if (at >= DosMemoryTop(m)) return false;
  next = ReadMcb(m, static_cast<uint16_t>(at));
  return next.kind == 'M' || next.kind == 'Z';
}

// Joins each free block with the free blocks that follow it.
void MergeFree(Machine& m) {
  Mcb b = ReadMcb(m, kFirstMcbSegment);
  while (true) {
    Mcb next{};
    if (!Next(m, b, next)) return;
    // After a merge b stays where it is and is compared with its new follower, so three free
    // blocks in a row become one; taking the follower's kind makes a merge into the last block
    // 'Z'.
    if (b.owner == 0 && next.owner == 0) {
      b.size = static_cast<uint16_t>(b.size + 1 + next.size);
      b.kind = next.kind;
      WriteMcb(m, b);
      continue;
    }
    b = next;
  }
}

// Cuts a block to `paragraphs`, the rest becoming a free block of its own.
void Split(Machine& m, Mcb& b, uint16_t paragraphs) {
  // The new header costs one paragraph: a block of 100 cut to 30 leaves a free block at segment +
  // 31 of 69 paragraphs, which keeps the old kind while the cut block becomes 'M'.
  if (b.size <= paragraphs) return;
  Mcb rest{static_cast<uint16_t>(b.segment + 1 + paragraphs), b.kind, 0,
           static_cast<uint16_t>(b.size - paragraphs - 1)};
  WriteMcb(m, rest);
  b.kind = 'M';
  b.size = paragraphs;
  WriteMcb(m, b);
}

void PutText(Machine& m, uint16_t segment, uint16_t offset, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    PokeByte(m, segment, static_cast<uint16_t>(offset + i), static_cast<uint8_t>(text[i]));
}

}  // namespace

uint16_t DosMemoryTop(Machine& m) {
  // The BIOS size is in kilobytes and one kilobyte is 64 paragraphs: 640 KB gives A000h, and
  // larger sizes are held to A000h.
  uint32_t top = uint32_t{PeekWord(m, kBda, kBdaMemorySize)} * 64;
  return static_cast<uint16_t>(std::min<uint32_t>(top, 0xA000));
}

void InitDosMemory(Machine& m) {
  uint16_t top = DosMemoryTop(m);
  if (top <= kFirstMcbSegment + 1) return;
  WriteMcb(m, {kFirstMcbSegment, 'Z', 0, static_cast<uint16_t>(top - kFirstMcbSegment - 1)});
  m.process = ProgramMemory{};
}

uint16_t DosLargestFreeBlock(Machine& m) {
  uint16_t largest = 0;
  Mcb b = ReadMcb(m, kFirstMcbSegment);
  if (b.kind != 'M' && b.kind != 'Z') return 0;
  do {
    if (b.owner == 0) largest = std::max(largest, b.size);
  } while (Next(m, b, b));
  return largest;
}

DosResult<uint16_t> DosAllocate(Machine& m, uint16_t paragraphs, uint16_t& largest) {
  // Free neighbours are merged first so they count as one block; `largest` is set on every call,
  // not only on failure.
  MergeFree(m);
  largest = DosLargestFreeBlock(m);
  Mcb b = ReadMcb(m, kFirstMcbSegment);
  if (b.kind != 'M' && b.kind != 'Z') return DosFail(DosError::kInsufficientMemory);
  do {
    // First fit, as DOS allocates by default.
    if (b.owner == 0 && b.size >= paragraphs) {
      Split(m, b, paragraphs);
      // The block belongs to the running program, or to 8 when none runs.
      b.owner = m.process.psp != 0 ? m.process.psp : 8;  // 8: DOS's own
      WriteMcb(m, b);
      return static_cast<uint16_t>(b.segment + 1);
    }
  } while (Next(m, b, b));
  return DosFail(DosError::kInsufficientMemory);
}

namespace {

// The control block of an allocated block, when the segment starts one.
bool BlockOf(Machine& m, uint16_t segment, Mcb& found) {
  Mcb b = ReadMcb(m, kFirstMcbSegment);
  if (b.kind != 'M' && b.kind != 'Z') return false;
  do {
    // Only the segment just above a header matches; a segment inside a block is not found.
    if (b.segment + 1 == segment) {
      found = b;
      return true;
    }
  } while (Next(m, b, b));
  return false;
}

}  // namespace

uint16_t DosBlockSize(Machine& m, uint16_t segment) {
  Mcb b{};
  return BlockOf(m, segment, b) ? b.size : 0;
}

DosError DosFreeBlock(Machine& m, uint16_t segment) {
  Mcb b{};
  if (!BlockOf(m, segment, b) || b.owner == 0) return DosError::kInvalidMemoryBlock;
  b.owner = 0;
  WriteMcb(m, b);
  MergeFree(m);
  return DosError::kNone;
}

DosError DosResizeBlock(Machine& m, uint16_t segment, uint16_t paragraphs, uint16_t& largest) {
  MergeFree(m);
  Mcb b{};
  if (!BlockOf(m, segment, b) || b.owner == 0) return DosError::kInvalidMemoryBlock;
  if (paragraphs <= b.size) {
    Split(m, b, paragraphs);
    MergeFree(m);
    return DosError::kNone;
  }
  Mcb next{};
  uint32_t room = b.size;
  // Growth reaches only into a free block right after this one, together with its header: a
  // 10-paragraph block before a free 20 has room for 31.
  if (Next(m, b, next) && next.owner == 0) room += 1 + next.size;
  if (room < paragraphs) {
    largest = static_cast<uint16_t>(room);
    return DosError::kInsufficientMemory;
  }
  b.size = static_cast<uint16_t>(room);
  // Swallowing the follower takes its kind, so growing into the last block makes this one last;
  // Split then gives back what exceeds the request.
  b.kind = next.owner == 0 && b.kind == 'M' ? next.kind : b.kind;
  WriteMcb(m, b);
  Split(m, b, paragraphs);
  return DosError::kNone;
}

void DosFreeOwnedBy(Machine& m, uint16_t psp) {
  Mcb b = ReadMcb(m, kFirstMcbSegment);
  if (b.kind != 'M' && b.kind != 'Z') return;
  do {
    if (b.owner == psp) {
      b.owner = 0;
      WriteMcb(m, b);
    }
  } while (Next(m, b, b));
  MergeFree(m);
}

uint16_t DosGetPsp(Machine& m) { return m.process.psp; }

std::string HostEnvironment(Machine& m) {
  // COMSPEC is held to 127 characters; one NUL ends the string and the second ends the block.
  std::string env = "COMSPEC=" + m.comspec.substr(0, 127);
  env += '\0';
  env += '\0';
  return env;
}

std::string DosEnvironmentOf(Machine& m, uint16_t psp) {
  std::string env;
  if (psp == 0) return env;
  uint16_t segment = PeekWord(m, psp, kPspEnvironment);
  // The block ends at an empty string; never read past the end of the segment.
  for (uint32_t i = 0; i < 0x10000; ++i) {
    auto c = static_cast<char>(PeekByte(m, segment, static_cast<uint16_t>(i)));
    if (c == '\0' && (env.empty() || env.back() == '\0')) break;
    env += c;
  }
  return env;
}

size_t DosParseFilename(std::string_view text, std::span<uint8_t, 12> fcb) {
  std::fill(fcb.begin(), fcb.end(), ' ');
  fcb[0] = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i + 1 < text.size() && text[i + 1] == ':' &&
      std::isalpha(static_cast<unsigned char>(text[i]))) {
    // Drive letters become numbers from 1: 'c' with bit 20h cleared is 'C', giving 3; drive 0
    // means the default.
    fcb[0] = static_cast<uint8_t>((text[i] & ~0x20) - 'A' + 1);
    i += 2;
  }
  auto terminator = [](char c) {
    return std::string_view(" \t.:;,=+/\"[]<>|\r").find(c) != std::string_view::npos;
  };
  // Characters beyond the width are read but dropped, and '*' fills the rest of the field with
  // '?': "readme.txt" gives "README  TXT" and returns 10.
  auto field = [&](size_t at, size_t width) {
    size_t n = 0;
    while (i < text.size() && !terminator(text[i])) {
      char c = text[i++];
      if (n >= width) continue;
      if (c == '*') {
        while (n < width) fcb[at + n++] = '?';
        continue;
      }
      fcb[at + n++] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    }
  };
  field(1, 8);
  if (i < text.size() && text[i] == '.') {
    ++i;
    field(9, 3);
  }
  return i;
}

DosResult<uint16_t> DosCreateProgram(Machine& m, std::string_view environment,
                                     std::string_view tail, uint16_t paragraphs) {
  uint16_t largest = 0;
  // Rounded up to whole paragraphs: 40 bytes take 3.
  auto env_paragraphs = static_cast<uint16_t>((environment.size() + 15) / 16);
  auto env = DosAllocate(m, env_paragraphs, largest);
  if (!env) return DosFail(env.error());
  // The program takes the largest free block, as DOS gives it to a program that asks for all.
  uint16_t size = DosLargestFreeBlock(m);
  // On either failure the environment is freed again, so a failed call keeps no memory.
  if (size < paragraphs) {
    DosFreeBlock(m, *env);
    return DosFail(DosError::kInsufficientMemory);
  }
  auto block = DosAllocate(m, size, largest);
  if (!block) {
    DosFreeBlock(m, *env);
    return DosFail(block.error());
  }
  uint16_t psp = *block;
  // Both blocks belong to the new program.
  PokeWord(m, static_cast<uint16_t>(*env - 1), kMcbOwner, psp);
  PokeWord(m, static_cast<uint16_t>(psp - 1), kMcbOwner, psp);
  PutText(m, static_cast<uint16_t>(psp - 1), kMcbName, std::string_view("\0\0\0\0\0\0\0\0", 8));
  PutText(m, *env, 0, environment);

  for (uint16_t i = 0; i < 0x100; ++i) PokeByte(m, psp, i, 0);
  PokeWord(m, psp, 0, 0x20CD);  // INT 20h
  PokeWord(m, psp, kPspTopOfMemory, static_cast<uint16_t>(psp + size));
  const uint16_t vector_fields[3] = {kPspTerminate, kPspCtrlC, kPspCriticalError};
  for (int v = 0; v < 3; ++v) {
    FarPointer p = DosGetVector(m, static_cast<uint8_t>(0x22 + v));
    PokeWord(m, psp, vector_fields[v], p.offset);
    PokeWord(m, psp, static_cast<uint16_t>(vector_fields[v] + 2), p.segment);
  }
  // A program started while none runs is its own parent.
  PokeWord(m, psp, kPspParent, m.process.psp != 0 ? m.process.psp : psp);
  PokeWord(m, psp, kPspEnvironment, *env);
  std::string_view t = tail.substr(0, kPspTailMax);
  PokeByte(m, psp, kPspTail, static_cast<uint8_t>(t.size()));
  PutText(m, psp, kPspTail + 1, t);
  PokeByte(m, psp, static_cast<uint16_t>(kPspTail + 1 + t.size()), '\r');
  std::array<uint8_t, 12> fcb{};
  // The second FCB is parsed from where the first parse stopped in the tail.
  size_t used = DosParseFilename(t, fcb);
  for (size_t i = 0; i < fcb.size(); ++i)
    PokeByte(m, psp, static_cast<uint16_t>(kPspFcb1 + i), fcb[i]);
  DosParseFilename(t.substr(used), fcb);
  for (size_t i = 0; i < fcb.size(); ++i)
    PokeByte(m, psp, static_cast<uint16_t>(kPspFcb2 + i), fcb[i]);
  return psp;
}
