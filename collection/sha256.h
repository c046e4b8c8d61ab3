// SHA-256 (FIPS 180-4) of a byte string, for the digests that tie the parts of one scan to its
// plan. Small and self-contained; the tests check it against the standard's examples and the
// host's sha256sum.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Running state: feed bytes with Update, read the digest once with Finish.
struct Sha256 {
  std::array<uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<uint8_t, 64> block{};
  uint64_t length = 0;  // bytes fed so far
};

void Sha256Update(Sha256& hash, std::string_view bytes);
std::array<uint8_t, 32> Sha256Finish(Sha256& hash);

// The digest of `bytes` as 64 lower-case hexadecimal digits (as sha256sum prints it).
std::string Sha256Hex(std::string_view bytes);
std::string HexDigits(const std::array<uint8_t, 32>& digest);
