// The resident viruses in memory, looked for once at start, before the walk: VACSINA, known
// by its marker in the vector table and the head of its interrupt 21h handler, and the
// slowdown virus, which answers interrupt 21h function E0h with 0300h. Each is disarmed in
// place by overwriting a few bytes of its handler; nothing is removed from memory.
#include <array>

#include "common/runtime/cp866.h"
#include "multicure/trovalen.h"
#include "platform/interrupt_call.h"

namespace {

constexpr std::array<uint8_t, 3> kVacsinaMarker = {0x7F, 0x39, 0x10};
constexpr uint16_t kVacsinaMarkerAt = 0x00C5;  // inside the vector of interrupt 31h
constexpr std::array<uint8_t, 6> kVacsinaHead = {0x9C, 0x3D, 0x00, 0x4B, 0x74, 0x06};
constexpr uint16_t kVacsinaPatchAt = 4;  // the conditional jump becomes two NOPs
constexpr uint16_t kSlowdownAnswer = 0x0300;
constexpr uint16_t kSlowdownPieceAt = 0x18;
constexpr std::array<uint8_t, 5> kSlowdownPiece = {0x75, 0x03, 0xE9, 0xB4, 0x00};
constexpr std::array<uint8_t, 6> kTimerHead = {0x2E, 0x83, 0x3E, 0x1F, 0x00, 0x02};
constexpr std::array<uint8_t, 5> kTimerPatch = {0x2E, 0xFF, 0x2E, 0x13, 0x00};  // JMP FAR CS:[13h]
constexpr uint8_t kNop = 0x90;

constexpr CodeSite kCreateDump{0x0000, 0x0A47}, kWriteDump{0x0000, 0x0A6C},
    kCloseDump{0x0000, 0x0A91};

struct Address {
  uint16_t segment, offset;
};

// A handler's address from the vector table itself (offset word, then segment word).
Address Vector(Machine& m, uint8_t number) {
  return {.segment = PeekWord(m, 0, static_cast<uint16_t>(number * 4 + 2)),
          .offset = PeekWord(m, 0, static_cast<uint16_t>(number * 4))};
}

// Bytes from an address: the offset wraps inside its segment.
template <size_t N>
std::array<uint8_t, N> BytesAt(Machine& m, Address a) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i)
    bytes[i] = PeekByte(m, a.segment, static_cast<uint16_t>(a.offset + i));
  return bytes;
}

template <size_t N>
void Patch(Machine& m, Address a, const std::array<uint8_t, N>& bytes) {
  for (size_t i = 0; i < N; ++i)
    PokeByte(m, a.segment, static_cast<uint16_t>(a.offset + i), bytes[i]);
}

void WaitForKey(Trovalen& t) {
  if (DosReadKeyNoEcho(t.m) == 0) DosReadKeyNoEcho(t.m);  // an extended key: its scan code too
}

void RestartNotice(Trovalen& t) {
  TextWrite(t.screen, Cp866("Необходима перезагрузка . . . "));
  WaitForKey(t);
}

void ShowFinding(Trovalen& t, const char* message) {
  if (t.run.sound_on) t.PlaySignal(0);
  TextGotoXY(t.screen, 1, kFindingRow);
  TextWriteLine(t.screen, Cp866(message));
  TextGotoXY(t.screen, 1, kQuestionRow);
}

bool AskToDisarm(Trovalen& t) {
  TextWrite(t.screen, Cp866("Нейтрализовать вирус (Y/N) ? "));
  if (t.AskYesNo() == "Yes") return true;
  t.ClearRow(kQuestionRow);
  RestartNotice(t);
  return false;
}

// A dump file, created anew in the current directory with exactly these bytes.
void WriteDump(Trovalen& t, const char* name, std::span<const uint8_t> bytes) {
  auto file = DosCreate(t.m, name, 0);
  if (!file) t.Fail(file.error(), kCreateDump);
  auto n = DosWrite(t.m, *file, bytes);
  if (!n) t.Fail(n.error(), kWriteDump);
  if (*n != bytes.size()) t.Fail(kDiskWriteError, kWriteDump);
  if (DosError e = DosClose(t.m, *file); e != DosError::kNone) t.Fail(e, kCloseDump);
}

void CheckVacsina(Trovalen& t) {
  Machine& m = t.m;
  if (BytesAt<3>(m, {0, kVacsinaMarkerAt}) != kVacsinaMarker) return;
  ShowFinding(t, "В оперативной памяти обнаружен вирус VACSINA,");
  Address handler = Vector(m, 0x21);
  if (BytesAt<6>(m, handler) == kVacsinaHead) {
    if (AskToDisarm(t)) {
      Patch(m, {handler.segment, static_cast<uint16_t>(handler.offset + kVacsinaPatchAt)},
            std::array<uint8_t, 2>{kNop, kNop});
      if (t.run.sound_on) t.PlaySignal(1);
    }
  } else {
    RestartNotice(t);
  }
  t.ClearRow(kQuestionRow);
  t.ClearRow(kFindingRow);
}

void CheckSlowdown(Trovalen& t) {
  Machine& m = t.m;
  auto answer = CallInterrupt(m, 0x21, Registers{.ax = 0xE000});
  Address handler = Vector(m, 0x21);
  Address piece{handler.segment, static_cast<uint16_t>(handler.offset + kSlowdownPieceAt)};
  if (!answer || answer->ax != kSlowdownAnswer) return;
  auto at_piece = BytesAt<5>(m, piece);
  if (at_piece[0] == kNop || at_piece[1] == kNop) return;  // disarmed by an earlier run
  ShowFinding(t, "В оперативной памяти обнаружен вирус замедления,");
  if (at_piece == kSlowdownPiece) {
    if (AskToDisarm(t)) {
      Patch(m, piece, std::array<uint8_t, 5>{kNop, kNop, kNop, kNop, kNop});
      WriteDump(t, "f3", BytesAt<4>(m, {0, 0x08 * 4}));
      Address timer = Vector(m, 0x08);
      auto timer_head = BytesAt<6>(m, timer);
      WriteDump(t, "f1", timer_head);
      WriteDump(t, "f2", kTimerHead);
      if (t.run.sound_on) t.PlaySignal(1);
      if (timer_head == kTimerHead) Patch(m, timer, kTimerPatch);
    }
  } else {
    RestartNotice(t);
  }
  t.ClearRow(kQuestionRow);
  t.ClearRow(kFindingRow);
}

}  // namespace

void CheckMemory(Trovalen& t) {
  CheckVacsina(t);
  CheckSlowdown(t);
}
