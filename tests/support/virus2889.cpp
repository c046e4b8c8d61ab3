#include "tests/support/virus2889.h"

namespace {

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}

// Bytes in the last page, and pages counting a partial last one, as the header keeps them.
void PutLength(Bytes& b, size_t length) {
  Put16(b, 2, static_cast<uint16_t>(length % 512));
  Put16(b, 4, static_cast<uint16_t>((length + 511) / 512));
}

}  // namespace

Bytes MakeCleanExe(uint32_t size, uint8_t seed) {
  Bytes b(size < 32 ? 32 : size);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 13 + seed) ^ (i >> 8));
  b[0] = 'M';
  b[1] = 'Z';
  PutLength(b, b.size());
  Put16(b, 6, 0);        // relocations
  Put16(b, 8, 2);        // header paragraphs
  Put16(b, 10, 0x10);    // minimum extra paragraphs
  Put16(b, 12, 0xFFFF);  // maximum
  Put16(b, 14, 0x0100);  // SS
  Put16(b, 16, 0x0200);  // SP
  Put16(b, 18, 0);       // checksum
  Put16(b, 20, 0x0000);  // IP
  Put16(b, 22, 0x0000);  // CS
  return b;
}

Bytes Infect2889(const Bytes& clean) {
  Bytes body(k2889BodySize);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0xA5 ^ (i * 3));
  body[0] = 0xF4;
  body[1] = 0x7A;
  body[2] = 0x2C;
  for (size_t i = 0; i < 24; ++i) body[10 + i] = clean[i];
  Bytes infected = clean;
  infected.insert(infected.end(), body.begin(), body.end());
  // The header now starts the program in the body.
  PutLength(infected, infected.size());
  uint32_t body_paragraph = static_cast<uint32_t>(clean.size() / 16) - 2;
  Put16(infected, 20, static_cast<uint16_t>(clean.size() % 16 + 0x40));
  Put16(infected, 22, static_cast<uint16_t>(body_paragraph));
  Put16(infected, 14, static_cast<uint16_t>(body_paragraph + 0x100));
  return infected;
}
