// Russian texts are kept in the source as UTF-8 and written to the screen as code page 866
// bytes: Cyrillic letters to their 866 places, ASCII (the Latin "p" inside some words
// included) as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline std::string Cp866(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80 || i + 1 >= utf8.size()) {
      out += static_cast<char>(c);
      continue;
    }
    unsigned code = (c & 0x1F) << 6 | (static_cast<uint8_t>(utf8[++i]) & 0x3F);
    uint8_t b = '?';
    if (code >= 0x410 && code <= 0x43F)
      b = static_cast<uint8_t>(0x80 + code - 0x410);
    else if (code >= 0x440 && code <= 0x44F)
      b = static_cast<uint8_t>(0xE0 + code - 0x440);
    else if (code == 0x401)
      b = 0xF0;
    else if (code == 0x451)
      b = 0xF1;
    out += static_cast<char>(b);
  }
  return out;
}
