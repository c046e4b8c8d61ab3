// Synthetic resident programs in a machine's memory: small 8086 handlers assembled by hand
// that answer or chain as the resident viruses' handlers do, with the bytes that TROVALEN
// compares and patches. No virus code: each is a few instructions and filler.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"

constexpr uint16_t kResidentSegment = 0x9000;  // above the memory size the tests set (576 KB)

void PutBytes(Machine& m, uint16_t segment, uint16_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> GetBytes(Machine& m, uint16_t segment, uint16_t offset, size_t count);
void SetVector(Machine& m, uint8_t number, uint16_t segment, uint16_t offset);
// Lowers the memory size at 0040:0013 to 576 KB, so resident code lies above it.
void ReserveTop(Machine& m);

// An interrupt 21h handler at kResidentSegment:offset: AH = E0h gives AX = `answer` (IRET),
// anything else chains to the old vector; the slowdown piece 75 03 E9 B4 00 at offset + 18h
// unless `piece` is false.
void InstallSlowdown21(Machine& m, uint16_t offset = 0, uint16_t answer = 0x0300,
                       bool piece = true);
// An interrupt 08h handler at kResidentSegment:0100 that starts with the timer head
// 2E 83 3E 1F 00 02 (or, with `head` false, with other bytes) and chains.
void InstallSlowdownTimer(Machine& m, bool head = true);
// VACSINA: the marker 7F 39 10 at 0000:00C5 (when `marker`), and an interrupt 21h handler at
// kResidentSegment:0200 that starts with 9C 3D 00 4B 74 06 (when `head`) and chains.
void InstallVacsina(Machine& m, bool marker = true, bool head = true);
