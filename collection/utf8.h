// UTF-8 as the host's names and the reports need it: strict, so that a name's bytes either
// are text or are shown as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length of the UTF-8 sequence at `at` and its code point; 0 when it is none (a stray
// continuation byte, a lead byte C0, C1 or F5-FF, an overlong form, a surrogate, a value past
// U+10FFFF, or a sequence cut short).
inline size_t Utf8At(std::string_view s, size_t at, uint32_t& point) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = byte(at);
  if (c < 0x80) {
    point = c;
    return 1;
  }
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || at + n > s.size()) return 0;
  point = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[n] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return n;
}

inline bool IsUtf8(std::string_view s) {
  uint32_t point = 0;
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = Utf8At(s, i, point)) == 0) return false;
  return true;
}
