/*
 * Builds deterministic test programs, clean .com and .exe files and infected copies of them, and
 * moves them between memory and host files. Every byte not placed on purpose comes from Filler,
 * seeded from the program's size and a constant of each function, so the same input gives the same
 * file on every run while different programs get different bodies. Each Infect function copies the
 * clean program, adds a body in front or at the end, lays marks and saved start values at fixed
 * distances from the end, and then repoints the start. A .com is repointed by a jump in its first
 * bytes, an .exe by its header's length and start words.
 */
#include "tests/support/infect.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Steps a linear congruential generator and returns bits 16 to 23 of the new state, so the same
// starting state always yields the same byte run.
uint8_t Filler(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  return static_cast<uint8_t>(state >> 16);
}

constexpr std::array<uint8_t, 9> kSignature1800 = {0xE8, 0x00, 0x00, 0x5E, 0x81,
                                                   0xEE, 0x6B, 0x00, 0xFC};
constexpr std::array<uint8_t, 3> kPart1 = {0xF4, 0x7A, 0x2C};
constexpr std::array<uint8_t, 6> kPart2 = {0xE8, 0x00, 0x00, 0x5B, 0x81, 0xEB};

}  // namespace

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path) {
  // In blocks: a byte at a time through a stream iterator costs seconds per disk image in a
  // sanitized debug build.
  std::ifstream in(path, std::ios::binary);
  Bytes bytes;
  uint8_t block[65536];
  // A short last block makes read() fail but leaves gcount() above zero, so it is still kept; the
  // next read gives 0 and ends the loop. A 70000-byte file is read as 65536 and then 4464 bytes.
  while (in.read(reinterpret_cast<char*>(block), sizeof block) || in.gcount() > 0)
    bytes.insert(bytes.end(), block, block + in.gcount());
  return bytes;
}

Bytes MakeCom(uint32_t size, uint32_t seed) {
  Bytes b(size);
  // The multiplier spreads neighbouring seeds apart; a program under 3 bytes is left as pure
  // filler.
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
  // seed + 1000 keeps an .exe's filler apart from that of a .com made with the same seed.
  Bytes b = MakeCom(size, seed + 1000);
  b[0] = 'M';
  b[1] = 'Z';
  // Last-page bytes and page count of the whole file: for 1000 bytes that is 488 and 2.
  SetLe16(b, 0x02, static_cast<uint16_t>(size % 512));
  SetLe16(b, 0x04, static_cast<uint16_t>((size + 511) / 512));
  SetLe16(b, 0x06, 0);                                     // relocations
  SetLe16(b, 0x08, 2);                                     // header paragraphs
  SetLe16(b, 0x0A, 0x10);                                  // minimum extra paragraphs
  SetLe16(b, 0x0C, 0xFFFF);                                // maximum
  // The start values depend on the seed, so a cure that puts back the wrong ones shows up in the
  // test.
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
  // The first three bytes are kept as the body's last three, 3 before the end of the file.
  for (int i = 0; i < 3; ++i) body[1797 + i] = clean[i];
  // E9 counts from the end of its 3-byte instruction, so the jump lands clean.size() +
  // signature_at into the file, on the signature: a 1000-byte program and 0x40 give 1061, landing
  // at 1064.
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
  // The padding and the body draw on the same state, one after the other.
  for (int i = 0; i < padding; ++i) b.push_back(Filler(state));
  Bytes body(1800);
  for (auto& byte : body) byte = Filler(state);
  std::copy(kSignature1800.begin(), kSignature1800.end(), body.begin() + signature_at);
  // Writes v low byte first at 1800 - from_end, so IP, CS, SP and SS fill the body's bytes 1789 to
  // 1796, just before the three kept start bytes.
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
  // The header describes the grown file: 1000 + 8 + 1800 = 2808 bytes give 248 and 6.
  uint32_t length = static_cast<uint32_t>(b.size());
  SetLe16(b, 0x02, static_cast<uint16_t>(length % 512));
  SetLe16(b, 0x04, static_cast<uint16_t>((length + 511) / 512));
  SetLe16(b, 0x0E, 0x7000);
  SetLe16(b, 0x10, 0x0800);
  SetLe16(b, 0x14, static_cast<uint16_t>(signature_at));
  // The new code segment is the length of program and padding in paragraphs, 1008 / 16 = 63 for
  // the example above, with IP at the signature's offset.
  SetLe16(b, 0x16, static_cast<uint16_t>((clean.size() + padding) / 16));
  return b;
}

Bytes Infect2885(const Bytes& clean, bool exe, uint32_t body_size) {
  Bytes b = clean;
  uint32_t state = static_cast<uint32_t>(clean.size()) * 17u + body_size;
  Bytes body(body_size);
  for (auto& byte : body) byte = Filler(state);
  std::copy(kPart1.begin(), kPart1.end(), body.begin());
  // The low 16 bits of the program's length, low byte first; bytes 10 to 41 then take the
  // program's first 32 bytes, so the program must have at least that many.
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
    // The displacement lands on clean.size(), the body's first byte, where the first part of the
    // signature lies.
    uint16_t jump = static_cast<uint16_t>(clean.size() - 3);
    b[0] = 0xE9;
    b[1] = jump & 0xFF;
    b[2] = jump >> 8;
  }
  return b;
}

namespace {

constexpr std::array<uint8_t, 20> kRebootMark = {0xFC, 0x8B, 0xF2, 0x81, 0xC6, 0x0A, 0x00,
                                                 0xBF, 0x00, 0x01, 0xB9, 0x03, 0x00, 0xF3,
                                                 0xA4, 0x8B, 0xF2, 0xB4, 0x30, 0xCD};
constexpr std::array<uint8_t, 20> kFallingLettersMark = {0xFA, 0x8B, 0xEC, 0xE8, 0x00, 0x00, 0x5B,
                                                         0x81, 0xEB, 0x31, 0x01, 0x2E, 0xF6, 0x87,
                                                         0x2A, 0x01, 0x01, 0x74, 0x0F, 0x8D};
constexpr std::array<uint8_t, 20> kSlowdownMark = {0xFC, 0xB4, 0xE0, 0xCD, 0x21, 0x80, 0xFC,
                                                   0xE0, 0x73, 0x16, 0x80, 0xFC, 0x03, 0x72,
                                                   0x11, 0xB4, 0xDD, 0xBF, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kVacsinaText = {'V', 'A', 'C', 'S', 'I', 'N'};
constexpr std::array<uint8_t, 5> kVacsinaTrailer = {0xF9, 0xFB, 0xFF, 0x6F, 0xF5};

Bytes Body(size_t size, uint32_t seed) {
  Bytes body(size);
  // Seed and size both feed the state, so two bodies of different sizes differ even with one seed.
  uint32_t state = seed * 2654435761u + static_cast<uint32_t>(size);
  for (auto& byte : body) byte = Filler(state);
  return body;
}

template <size_t N>
void Put(Bytes& b, size_t at, const std::array<uint8_t, N>& bytes) {
  // Copies into place without growing b; the caller keeps at + N within it.
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

Bytes Appended(const Bytes& clean, const Bytes& body) {
  Bytes b = clean;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

void NearJump(Bytes& b, uint32_t displacement) {
  b[0] = 0xE9;
  b[1] = displacement & 0xFF;
  // Only the low 16 bits of the displacement are kept.
  b[2] = displacement >> 8 & 0xFF;
}

}  // namespace

Bytes InfectFallingLetters(const Bytes& clean) {
  const auto length = static_cast<uint32_t>(clean.size());
  Bytes body = Body(1701, length);
  Put(body, 1, kFallingLettersMark);
  // The mark lies at length + 1, which is 1700 bytes before the end of the file of `size` bytes.
  const uint32_t size = length + 1701;
  const auto p = static_cast<uint16_t>(size - 1400);
  constexpr std::array<uint8_t, 3> kKey = {0x71, 0x70, 0x73};
  for (int k = 0; k < 3; ++k) {
    auto at = static_cast<uint16_t>(p + k), next = static_cast<uint16_t>(p + k + 1);
    // Each first byte is XORed with a key byte, the high byte of p + k and the low byte of p + k +
    // 1. For a 1000-byte program size is 2701 and p is 0x0515, so byte 0 is XORed with 0x71, 0x05
    // and 0x16. Body offsets 46 to 48 lie 1655 before the end.
    body[46 + k] = static_cast<uint8_t>(clean[k] ^ kKey[k] ^ (at >> 8) ^ (next & 0xFF));
  }
  Bytes b = Appended(clean, body);
  // The jump counts from byte 3, so it lands on the mark at size - 1700.
  NearJump(b, size - 1700 - 3);
  return b;
}

Bytes DavoLeftReboot(const Bytes& clean) {
  Bytes body = Body(648, static_cast<uint32_t>(clean.size()) + 1);
  // Offset 4 of 648 puts the mark 644 before the end, and offset 515 puts the kept bytes 133
  // before it; the program's own start is left as it was.
  Put(body, 4, kRebootMark);
  for (int k = 0; k < 3; ++k) body[515 + k] = clean[k];
  return Appended(clean, body);
}

Bytes InfectReboot(const Bytes& clean, bool short_jump) {
  Bytes b = DavoLeftReboot(clean);
  const auto size = static_cast<uint32_t>(b.size());
  if (short_jump) {
    b[0] = 0xEB;
    // The same displacement, clean.size() - 3, fits one byte only for programs up to 258 bytes:
    // 258 gives 255.
    b[1] = static_cast<uint8_t>(size - 644 - 7);
    b[2] = 0x90;
  } else {
    NearJump(b, size - 644 - 7);
  }
  return b;
}

Bytes SpoilReboot(const Bytes& clean) {
  Bytes b = clean;
  // The program's first five bytes are overwritten and nothing is appended, so the program must
  // have at least five bytes.
  Put(b, 0, std::array<uint8_t, 5>{0xEA, 0xF0, 0xFF, 0x00, 0xF0});
  return b;
}

Bytes DavoSpoiled(const Bytes& clean) {
  Bytes b = clean;
  // Needs at least 133 bytes; afterwards the three bytes at 133 before the end match the first
  // three.
  for (int k = 0; k < 3; ++k) b[b.size() - 133 + k] = b[k];
  return b;
}

Bytes InfectSlowdownCom(const Bytes& clean) {
  Bytes b = Body(1808, static_cast<uint32_t>(clean.size()) + 2);
  Put(b, 149, kSlowdownMark);
  b.insert(b.end(), clean.begin(), clean.end());
  // A fixed seed and size, so these five bytes are the same after every program.
  Bytes trailer = Body(5, 3);
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

Bytes InfectSlowdownExe(const Bytes& clean) {
  const auto length = static_cast<uint32_t>(clean.size());
  Bytes body = Body(1808, length + 4);
  Put(body, 149, kSlowdownMark);
  // Body offset 17 is 1791 before the end, and offsets 67 to 74 are 1741 before it.
  SetLe16(body, 17, static_cast<uint16_t>(length));
  SetLe16(body, 67, Le16(clean, 0x10));  // SP
  SetLe16(body, 69, Le16(clean, 0x0E));  // SS
  SetLe16(body, 71, Le16(clean, 0x14));  // IP
  SetLe16(body, 73, Le16(clean, 0x16));  // CS
  Bytes b = Appended(clean, body);
  const auto size = static_cast<uint32_t>(b.size());
  SetLe16(b, 0x02, static_cast<uint16_t>(size % 512));
  SetLe16(b, 0x04, static_cast<uint16_t>((size + 511) / 512));
  // The stack segment is the program's length in paragraphs rounded up, and CS:IP points to the
  // mark at 149 past the program's last whole paragraph: a 1000-byte program gives SS 63 and CS
  // 62.
  SetLe16(b, 0x0E, static_cast<uint16_t>((length + 15) / 16));
  SetLe16(b, 0x10, 0x0700);
  SetLe16(b, 0x14, 149);
  SetLe16(b, 0x16, static_cast<uint16_t>(length / 16));
  return b;
}

Bytes InfectVacsinaCom(const Bytes& clean) {
  const auto length = static_cast<uint32_t>(clean.size());
  Bytes body = Body(1300, length + 5);
  Put(body, 8, kVacsinaText);
  SetLe16(body, 1292, static_cast<uint16_t>(length));
  // Bytes 1 and 2 as one word plus 103h: a MakeCom start of E9 10 00 gives 0113h, kept 6 before
  // the end, with byte 0 as the very last.
  SetLe16(body, 1294, static_cast<uint16_t>((clean[1] | clean[2] << 8) + 0x103));
  body[1299] = clean[0];
  Bytes b = Appended(clean, body);
  NearJump(b, length - 3);
  return b;
}

Bytes InfectVacsinaExe(const Bytes& clean, bool by_trailer) {
  const auto length = static_cast<uint32_t>(clean.size());
  Bytes body = Body(by_trailer ? 132 : 1300, length + 6);
  if (by_trailer) {
    // Offset 127 of 132 makes the five trailer bytes the file's last five.
    Put(body, 127, kVacsinaTrailer);
  } else {
    Put(body, 8, kVacsinaText);
    SetLe16(body, 1292, static_cast<uint16_t>(length));
  }
  Bytes b = Appended(clean, body);
  // Only the last-page count follows the new length, 2300 % 512 = 252 for a 1000-byte program with
  // the text body; the page count is left as it was.
  SetLe16(b, 0x02, static_cast<uint16_t>(b.size() % 512));
  if (!by_trailer) {
    b[0] = 'Z';
    b[1] = 'M';
  }
  return b;
}

Bytes InfectSumsCom(const Bytes& clean) {
  uint32_t state = static_cast<uint32_t>(clean.size()) * 13u;
  Bytes b(1808);
  for (auto& byte : b) byte = Filler(state);
  // The program follows unchanged at offset 1808, and the five mark letters become the file's last
  // five bytes.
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
  // 1822 - 1805 = 17 into the body, so the mark lies 1805 before the end; the array's terminating
  // zero is not copied.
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
  // The stack segment lies 80h paragraphs above the program's length in paragraphs, and CS:IP
  // points 20h into the paragraph where the program ends.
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
  // Offset 515 of 648 keeps the first three bytes 133 before the end, and the last five body bytes
  // take the far jump.
  for (int i = 0; i < 3; ++i) body[648 - 133 + i] = clean[i];
  const uint8_t reset_jump[] = {0xEA, 0xF0, 0xFF, 0x00, 0xF0};
  std::copy(reset_jump, reset_jump + 5, body.end() - 5);
  // The displacement lands on clean.size(), the first byte of the appended body.
  uint16_t jump = static_cast<uint16_t>(clean.size() - 3);
  b[0] = 0xE9;
  b[1] = jump & 0xFF;
  b[2] = jump >> 8;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
