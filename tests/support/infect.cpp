#include "tests/support/infect.h"

#include <array>

namespace {

uint8_t Filler(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  return static_cast<uint8_t>(state >> 16);
}

constexpr std::array<uint8_t, 9> kSignature1800 = {0xE8, 0x00, 0x00, 0x5E, 0x81,
                                                   0xEE, 0x6B, 0x00, 0xFC};
constexpr std::array<uint8_t, 3> kPart1 = {0xF4, 0x7A, 0x2C};
constexpr std::array<uint8_t, 6> kPart2 = {0xE8, 0x00, 0x00, 0x5B, 0x81, 0xEB};

}  // namespace

uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void SetLe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}

Bytes MakeCom(uint32_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t state = seed * 7919u;
  for (auto& byte : b) byte = Filler(state);
  if (size >= 3) {
    b[0] = 0xE9;  // JMP near
    b[1] = 0x10;
    b[2] = 0x00;
  }
  return b;
}

Bytes MakeExe(uint32_t size, uint32_t seed) {
  Bytes b = MakeCom(size, seed + 1000);
  b[0] = 'M';
  b[1] = 'Z';
  SetLe16(b, 0x02, static_cast<uint16_t>(size % 512));
  SetLe16(b, 0x04, static_cast<uint16_t>((size + 511) / 512));
  SetLe16(b, 0x06, 0);                                     // relocations
  SetLe16(b, 0x08, 2);                                     // header paragraphs
  SetLe16(b, 0x0A, 0x10);                                  // minimum extra paragraphs
  SetLe16(b, 0x0C, 0xFFFF);                                // maximum
  SetLe16(b, 0x0E, static_cast<uint16_t>(0x100 + seed));   // SS
  SetLe16(b, 0x10, 0x0200);                                // SP
  SetLe16(b, 0x12, static_cast<uint16_t>(0xBEEF ^ seed));  // checksum
  SetLe16(b, 0x14, static_cast<uint16_t>(0x0010 + seed));  // IP
  SetLe16(b, 0x16, 0x0000);                                // CS
  SetLe16(b, 0x18, 0x001C);
  return b;
}

Bytes Infect1800Com(const Bytes& clean, uint32_t signature_at) {
  Bytes b = clean;
  uint32_t state = static_cast<uint32_t>(clean.size());
  Bytes body(1800);
  for (auto& byte : body) byte = Filler(state);
  std::copy(kSignature1800.begin(), kSignature1800.end(), body.begin() + signature_at);
  for (int i = 0; i < 3; ++i) body[1797 + i] = clean[i];
  uint16_t jump = static_cast<uint16_t>(clean.size() + signature_at - 3);
  b[0] = 0xE9;
  b[1] = jump & 0xFF;
  b[2] = jump >> 8;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes Infect1800Exe(const Bytes& clean, uint8_t padding, uint32_t signature_at) {
  Bytes b = clean;
  uint32_t state = static_cast<uint32_t>(clean.size()) * 31u;
  for (int i = 0; i < padding; ++i) b.push_back(Filler(state));
  Bytes body(1800);
  for (auto& byte : body) byte = Filler(state);
  std::copy(kSignature1800.begin(), kSignature1800.end(), body.begin() + signature_at);
  auto put = [&](size_t from_end, uint16_t v) {
    body[1800 - from_end] = v & 0xFF;
    body[1800 - from_end + 1] = v >> 8;
  };
  put(11, Le16(clean, 0x14));
  put(9, Le16(clean, 0x16));
  put(7, Le16(clean, 0x10));
  put(5, Le16(clean, 0x0E));
  for (int i = 0; i < 3; ++i) body[1797 + i] = clean[i];
  b.insert(b.end(), body.begin(), body.end());
  uint32_t length = static_cast<uint32_t>(b.size());
  SetLe16(b, 0x02, static_cast<uint16_t>(length % 512));
  SetLe16(b, 0x04, static_cast<uint16_t>((length + 511) / 512));
  SetLe16(b, 0x0E, 0x7000);
  SetLe16(b, 0x10, 0x0800);
  SetLe16(b, 0x14, static_cast<uint16_t>(signature_at));
  SetLe16(b, 0x16, static_cast<uint16_t>((clean.size() + padding) / 16));
  return b;
}

Bytes Infect2885(const Bytes& clean, bool exe, uint32_t body_size) {
  Bytes b = clean;
  uint32_t state = static_cast<uint32_t>(clean.size()) * 17u + body_size;
  Bytes body(body_size);
  for (auto& byte : body) byte = Filler(state);
  std::copy(kPart1.begin(), kPart1.end(), body.begin());
  body[6] = clean.size() & 0xFF;
  body[7] = clean.size() >> 8 & 0xFF;
  for (int i = 0; i < 32; ++i) body[10 + i] = clean[i];
  std::copy(kPart2.begin(), kPart2.end(), body.begin() + 2001);
  b.insert(b.end(), body.begin(), body.end());
  uint32_t length = static_cast<uint32_t>(b.size());
  if (exe) {
    SetLe16(b, 0x02, static_cast<uint16_t>(length % 512));
    SetLe16(b, 0x04, static_cast<uint16_t>((length + 511) / 512));
    SetLe16(b, 0x14, 0x0003);
    SetLe16(b, 0x16, static_cast<uint16_t>(clean.size() / 16));
  } else {
    uint16_t jump = static_cast<uint16_t>(clean.size() - 3);
    b[0] = 0xE9;
    b[1] = jump & 0xFF;
    b[2] = jump >> 8;
  }
  return b;
}

Bytes InfectSumsCom(const Bytes& clean) {
  uint32_t state = static_cast<uint32_t>(clean.size()) * 13u;
  Bytes b(1808);
  for (auto& byte : b) byte = Filler(state);
  b[0] = 0xE9;  // a jump, so the body never begins with a marker
  b.insert(b.end(), clean.begin(), clean.end());
  for (char c : {'M', 's', 'D', 'o', 's'}) b.push_back(static_cast<uint8_t>(c));
  return b;
}

Bytes InfectSumsExe(const Bytes& clean) {
  Bytes b = clean;
  uint32_t state = static_cast<uint32_t>(clean.size()) * 29u;
  Bytes body(1822);
  for (auto& byte : body) byte = Filler(state);
  const char mark[] = "sUMsD";
  std::copy(mark, mark + 5, body.begin() + (1822 - 1805));
  size_t start = 1822 - 1741;
  SetLe16(body, start, Le16(clean, 0x10));      // SP
  SetLe16(body, start + 2, Le16(clean, 0x0E));  // SS
  SetLe16(body, start + 4, Le16(clean, 0x14));  // IP
  SetLe16(body, start + 6, Le16(clean, 0x16));  // CS
  b.insert(b.end(), body.begin(), body.end());
  uint32_t length = static_cast<uint32_t>(b.size());
  SetLe16(b, 0x02, static_cast<uint16_t>(length % 512));
  SetLe16(b, 0x04, static_cast<uint16_t>((length + 511) / 512));
  SetLe16(b, 0x0E, static_cast<uint16_t>(clean.size() / 16 + 0x80));
  SetLe16(b, 0x10, 0x0700);
  SetLe16(b, 0x14, 0x0020);
  SetLe16(b, 0x16, static_cast<uint16_t>(clean.size() / 16));
  return b;
}

Bytes InfectOmega(const Bytes& clean) {
  Bytes b = clean;
  uint32_t state = static_cast<uint32_t>(clean.size()) * 37u;
  Bytes body(648);
  for (auto& byte : body) byte = Filler(state);
  for (int i = 0; i < 3; ++i) body[648 - 133 + i] = clean[i];
  const uint8_t reset_jump[] = {0xEA, 0xF0, 0xFF, 0x00, 0xF0};
  std::copy(reset_jump, reset_jump + 5, body.end() - 5);
  uint16_t jump = static_cast<uint16_t>(clean.size() - 3);
  b[0] = 0xE9;
  b[1] = jump & 0xFF;
  b[2] = jump >> 8;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
