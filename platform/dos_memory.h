// DOS memory: the chain of memory control blocks from a fixed low segment up to the top of
// conventional memory, the program segment prefix of each program and its environment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/dos_types.h"
#include "platform/machine.h"

// The first memory control block; DOS and its buffers lie below.
constexpr uint16_t kFirstMcbSegment = 0x0700;
// Memory control block: 'M' (more follow) or 'Z' (last), owner PSP (0 free), paragraphs.
constexpr uint16_t kMcbKind = 0x00, kMcbOwner = 0x01, kMcbSize = 0x03, kMcbName = 0x08;
// Program segment prefix fields.
constexpr uint16_t kPspTopOfMemory = 0x02, kPspTerminate = 0x0A, kPspCtrlC = 0x0E,
                   kPspCriticalError = 0x12, kPspParent = 0x16, kPspEnvironment = 0x2C,
                   kPspFcb1 = 0x5C, kPspFcb2 = 0x6C, kPspTail = 0x80;
constexpr size_t kPspTailMax = 126;  // characters of a command tail before its CR

// The top of DOS memory (paragraph): the lower of the BIOS memory size and A000h.
uint16_t DosMemoryTop(Machine& m);
// Lays down a new chain: one free block from the first MCB to the top of memory.
void InitDosMemory(Machine& m);

// DOS functions 48h, 49h and 4Ah over the chain; `largest` gets the largest free block
// (paragraphs) when an allocation or growth fails with 8.
DosResult<uint16_t> DosAllocate(Machine& m, uint16_t paragraphs, uint16_t& largest);
DosError DosFreeBlock(Machine& m, uint16_t segment);
DosError DosResizeBlock(Machine& m, uint16_t segment, uint16_t paragraphs, uint16_t& largest);
// The largest free block, in paragraphs.
uint16_t DosLargestFreeBlock(Machine& m);
// Frees every block that a program owns (its PSP block, environment and the rest).
void DosFreeOwnedBy(Machine& m, uint16_t psp);
// The size of a block in paragraphs, from its memory control block.
uint16_t DosBlockSize(Machine& m, uint16_t segment);

// DOS function 62h: the running program's PSP.
uint16_t DosGetPsp(Machine& m);

// The environment block of a program started from the host: "COMSPEC=..." and its end.
std::string HostEnvironment(Machine& m);
// A new program: its environment block and its PSP block (the largest free block, at least
// `paragraphs`), the PSP filled in with the tail, the vectors 22h-24h, the parent, the
// environment and the two FCBs. Fails with 8 when memory is short (nothing kept then).
DosResult<uint16_t> DosCreateProgram(Machine& m, std::string_view environment,
                                     std::string_view tail, uint16_t paragraphs);
// The environment strings of a PSP's environment block, as bytes (up to the empty string).
std::string DosEnvironmentOf(Machine& m, uint16_t psp);

// DOS function 29h: parses a file name at the start of `text` into an unopened FCB (drive
// byte, 8-byte name, 3-byte extension, "*" filled with "?"); returns the characters taken.
size_t DosParseFilename(std::string_view text, std::span<uint8_t, 12> fcb);
