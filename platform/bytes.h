// Little-endian words in byte records (boot sectors, directory entries, EXE headers, find
// records): read and written at named offsets, never through structs cast over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
inline uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return Le16(b, at) | uint32_t{Le16(b, at + 2)} << 16;
}
inline void PutLe16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
inline void PutLe32(std::span<uint8_t> b, size_t at, uint32_t v) {
  PutLe16(b, at, v & 0xFFFF);
  PutLe16(b, at + 2, v >> 16);
}
