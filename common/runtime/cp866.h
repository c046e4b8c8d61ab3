// Russian texts as the programs write them: code page 866 bytes, kept in the source as
// readable UTF-8 literals and turned into bytes where they are used.
#pragma once

#include <string>
#include <string_view>

// The code page 866 bytes of a UTF-8 text of ASCII and Cyrillic letters (А-я, Ё, ё).
// Characters outside those become "?".
inline std::string Cp866(std::string_view utf8) {
  std::string bytes;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t code = 0;
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    code = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (code >= 0x410 && code <= 0x43F)
      bytes += static_cast<char>(0x80 + (code - 0x410));  // А..п
    else if (code >= 0x440 && code <= 0x44F)
      bytes += static_cast<char>(0xE0 + (code - 0x440));  // р..я
    else if (code == 0x401)
      bytes += '\xF0';  // Ё
    else if (code == 0x451)
      bytes += '\xF1';  // ё
    else
      bytes += '?';
  }
  return bytes;
}
