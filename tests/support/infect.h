// Synthetic test programs: clean .com and .exe files, and infected copies made from them by
// laying down the byte layouts that the cures undo. No real virus code is involved: the
// "bodies" are filler bytes around the marks the finders look for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A clean .com program of `size` bytes (a jump, then deterministic filler).
Bytes MakeCom(uint32_t size, uint32_t seed = 1);
// A clean .exe program of `size` bytes (at least 64) whose MZ header describes that size.
Bytes MakeExe(uint32_t size, uint32_t seed = 1);

uint16_t Le16(const Bytes& b, size_t at);
void SetLe16(Bytes& b, size_t at, uint16_t v);

// The 1800 virus: 1800 bytes appended (an .exe first padded by `padding` bytes, 0..255), the
// signature `signature_at` bytes into the body, the program's start values and first three
// bytes in the last 11 bytes, the header pointed at the body.
Bytes Infect1800Com(const Bytes& clean, uint32_t signature_at = 0x40);
Bytes Infect1800Exe(const Bytes& clean, uint8_t padding, uint32_t signature_at = 0x40);

// The 2885 virus: a body of `body_size` bytes appended (its first byte lies that far before
// the end), holding the signature's first three bytes at 0, the .com length at 6, the program's
// first 32 bytes at 10 and its last six bytes at 2001; the program's first 32 bytes then changed.
Bytes Infect2885(const Bytes& clean, bool exe, uint32_t body_size = 2900);

// The sUMsDos virus. A .com file: a 1808-byte body in front of the program and "MsDos" at the
// end. An .exe file: 1822 bytes appended, "sUMsD" 1805 bytes before the end and the program's
// SP, SS, IP and CS 1741 bytes before it, the header's length and start pointed at the body.
Bytes InfectSumsCom(const Bytes& clean);
Bytes InfectSumsExe(const Bytes& clean);

// The Omega/Indent virus: 648 bytes appended, holding the program's first three bytes 133
// bytes before the end and the far jump EA F0 FF 00 F0 as the last five; the first three
// bytes then jump to the body.
Bytes InfectOmega(const Bytes& clean);
