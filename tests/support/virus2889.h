// Synthetic test programs for the 2889 checker: clean .EXE files, and copies laid out as the
// 2889 virus leaves them (a 2881-byte body appended, marked F4 7A 2C, holding the clean
// header at offsets 10..33, with the file's own header pointing into it).
#pragma once

#include <cstdint>

#include "tests/support/test_support.h"

constexpr uint32_t k2889BodySize = 2881;

// A clean program of `size` bytes (at least 32): an MZ header that describes it and a body of
// bytes that vary with `seed`.
Bytes MakeCleanExe(uint32_t size, uint8_t seed);
// The copy of a clean program that the 2889 virus makes: header changed, body appended.
Bytes Infect2889(const Bytes& clean);
