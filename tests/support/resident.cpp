/*
 * Builds tiny interrupt handlers in a machine's memory for tests. Each installer lowers the memory
 * size and assembles its bytes, including a far jump to whatever the vector held before. It writes
 * them at kResidentSegment and only then points the vector at them. The old vector has to be read
 * before SetVector runs, or the handler would jump to itself.
 */
#include "tests/support/resident.h"

void PutBytes(Machine& m, uint16_t segment, uint16_t offset, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    PokeByte(m, segment, static_cast<uint16_t>(offset + i), bytes[i]);
}

std::vector<uint8_t> GetBytes(Machine& m, uint16_t segment, uint16_t offset, size_t count) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i)
    bytes.push_back(PeekByte(m, segment, static_cast<uint16_t>(offset + i)));
  return bytes;
}

void SetVector(Machine& m, uint8_t number, uint16_t segment, uint16_t offset) {
  // Vector n lives at 0000:n*4, offset word first and segment word second; for 21h that is
  // 0000:0084 and 0000:0086.
  PokeWord(m, 0, static_cast<uint16_t>(number * 4), offset);
  PokeWord(m, 0, static_cast<uint16_t>(number * 4 + 2), segment);
}

void ReserveTop(Machine& m) { PokeWord(m, 0x40, 0x13, 576); }

namespace {

// JMP FAR to where the vector points now.
std::vector<uint8_t> ChainTo(Machine& m, uint8_t number) {
  uint16_t offset = PeekWord(m, 0, static_cast<uint16_t>(number * 4));
  uint16_t segment = PeekWord(m, 0, static_cast<uint16_t>(number * 4 + 2));
  // Five bytes: EAh, then the old offset and the old segment, each low byte first, so a vector at
  // F000:1234 gives EA 34 12 00 F0.
  return {0xEA, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
          static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8)};
}

}  // namespace

void InstallSlowdown21(Machine& m, uint16_t offset, uint16_t answer, bool piece) {
  ReserveTop(m);
  // The JNE displacement 4 skips the four bytes of MOV and IRET, so any AH other than E0h lands on
  // the chained jump at byte 9.
  std::vector<uint8_t> code = {0x80,
                               0xFC,
                               0xE0,  // CMP AH, E0h
                               0x75,
                               0x04,  // JNE chain
                               0xB8,
                               static_cast<uint8_t>(answer),
                               static_cast<uint8_t>(answer >> 8),
                               0xCF};  // MOV AX, answer; IRET
  std::vector<uint8_t> chain = ChainTo(m, 0x21);
  code.insert(code.end(), chain.begin(), chain.end());
  // The handler is 14 bytes at this point (9 plus the 5-byte jump), and the filler up to 18h puts
  // the piece at offset + 18h.
  code.resize(0x18, 0x90);
  if (piece)
    code.insert(code.end(), {0x75, 0x03, 0xE9, 0xB4, 0x00});
  else
    code.insert(code.end(), {0x74, 0x03, 0xE9, 0xB4, 0x00});
  PutBytes(m, kResidentSegment, offset, code);
  SetVector(m, 0x21, kResidentSegment, offset);
}

void InstallSlowdownTimer(Machine& m, bool head) {
  ReserveTop(m);
  std::vector<uint8_t> code = {0x2E, 0x83, 0x3E,
                               0x1F, 0x00, static_cast<uint8_t>(head ? 0x02 : 0x03)};
  std::vector<uint8_t> chain = ChainTo(m, 0x08);
  code.insert(code.end(), chain.begin(), chain.end());
  PutBytes(m, kResidentSegment, 0x0100, code);
  SetVector(m, 0x08, kResidentSegment, 0x0100);
}

void InstallVacsina(Machine& m, bool marker, bool head) {
  ReserveTop(m);
  if (marker) PutBytes(m, 0, 0xC5, {0x7F, 0x39, 0x10});
  // With head false only the fifth byte changes, from 74h to 75h.
  std::vector<uint8_t> code = {0x9C, 0x3D, 0x00, 0x4B, static_cast<uint8_t>(head ? 0x74 : 0x75),
                               0x06, 0x9D};  // PUSHF; CMP AX, 4B00h; JE +6; POPF
  std::vector<uint8_t> chain = ChainTo(m, 0x21);
  code.insert(code.end(), chain.begin(), chain.end());
  PutBytes(m, kResidentSegment, 0x0200, code);
  SetVector(m, 0x21, kResidentSegment, 0x0200);
}
