// File classification: four virus bodies recognised by fixed bytes at fixed distances from
// the end (or the start) of a file, the damage the reboot virus leaves, and the traces of
// DAVO, which stamps the files it treated with time FFFFh and date 0000h. Nothing is written.
#include <algorithm>
#include <array>

#include "multicure/trovalen.h"

namespace {

constexpr std::array<uint8_t, 20> kRebootBody = {0xFC, 0x8B, 0xF2, 0x81, 0xC6, 0x0A, 0x00,
                                                 0xBF, 0x00, 0x01, 0xB9, 0x03, 0x00, 0xF3,
                                                 0xA4, 0x8B, 0xF2, 0xB4, 0x30, 0xCD};
constexpr std::array<uint8_t, 20> kFallingLettersBody = {0xFA, 0x8B, 0xEC, 0xE8, 0x00, 0x00, 0x5B,
                                                         0x81, 0xEB, 0x31, 0x01, 0x2E, 0xF6, 0x87,
                                                         0x2A, 0x01, 0x01, 0x74, 0x0F, 0x8D};
constexpr std::array<uint8_t, 20> kSlowdownBody = {0xFC, 0xB4, 0xE0, 0xCD, 0x21, 0x80, 0xFC,
                                                   0xE0, 0x73, 0x16, 0x80, 0xFC, 0x03, 0x72,
                                                   0x11, 0xB4, 0xDD, 0xBF, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kVacsinaText = {'V', 'A', 'C', 'S', 'I', 'N'};
constexpr std::array<uint8_t, 5> kVacsinaTrailer = {0xF9, 0xFB, 0xFF, 0x6F, 0xF5};
constexpr std::array<uint8_t, 5> kRebootJump = {0xEA, 0xF0, 0xFF, 0x00, 0xF0};  // JMP F000:FFF0
constexpr uint16_t kDavoTime = 0xFFFF, kDavoDate = 0x0000;

// Where each body's mark lies.
constexpr uint32_t kRebootMarkFromEnd = 644, kFallingMarkFromEnd = 1700, kSlowdownComMarkAt = 149,
                   kSlowdownExeMarkFromEnd = 1659, kVacsinaTextFromEnd = 1292;
constexpr uint32_t kSmallestSlowdownOrVacsina = 1808, kSmallestFallingLetters = 1704;
constexpr uint32_t kSavedHeadFromEnd = 133, kEncodedHeadFromEnd = 1655;

constexpr Category kCategories[] = {
    {1, "Этот файл заpажен виpусом падающих букв,", Action::kRestore},
    {2, "Этот файл заpажен виpусом перезагрузки,", Action::kRestore},
    {3, "Этот файл испоpчен виpусом перезагрузки,", Action::kErase},
    {4, "Этот файл недолечен пpогpаммой DAVO, в нем осталось тело виpуса перезагрузки,",
     Action::kCapture},
    {5, "Этот файл испоpчен пpогpаммой DAVO, его можно только удалить,", Action::kErase},
    {6, "Этот файл заpажен виpусом замедления,", Action::kRestore},
    {7, "Этот файл заpажен виpусом VACSINA,", Action::kRestore},
};

// The program file being classified. Its samples lie in the first 169 bytes or the last 1808,
// so each of those is read once (a read of its own for any other sample); a sample that a
// read does not give in full is a run-time error, so no stale byte is ever compared.
struct ProgramFile {
  static constexpr uint32_t kHead = 169, kTail = 1808;
  Trovalen& t;
  DosHandle handle;
  uint32_t size;
  struct Block {
    std::array<uint8_t, kTail> bytes{};
    uint32_t from = 0, got = 0;
    bool read = false;
  } head, tail;

  void ReadAt(uint32_t at, std::span<uint8_t> into) {
    uint64_t end = uint64_t{at} + into.size();
    Block* block = nullptr;
    if (end <= size && at >= (size > kTail ? size - kTail : 0)) {
      block = &tail;
      if (!tail.read) Fill(tail, size > kTail ? size - kTail : 0, std::min(size, kTail));
    } else if (end <= kHead) {
      block = &head;
      if (!head.read) Fill(head, 0, kHead);
    }
    if (block == nullptr) {
      Fill(tail, at, static_cast<uint32_t>(into.size()));
      block = &tail;
      tail.read = false;  // the tail block holds this sample only
    }
    if (end > uint64_t{block->from} + block->got) t.Fail(kDiskReadError, site::kRead);
    std::copy_n(block->bytes.begin() + (at - block->from), into.size(), into.begin());
  }

  void Fill(Block& block, uint32_t from, uint32_t count) {
    auto pos = DosSeek(t.m, handle, static_cast<int32_t>(from), SeekOrigin::kStart);
    if (!pos) t.Fail(pos.error(), site::kSeek);
    auto n = DosRead(t.m, handle, std::span(block.bytes).first(count));
    if (!n) t.Fail(n.error(), site::kRead);
    block.from = from;
    block.got = *n;
    block.read = true;
  }
};

template <size_t N>
bool SampleIs(ProgramFile& file, uint32_t at, const std::array<uint8_t, N>& mark) {
  std::array<uint8_t, N> sample{};
  file.ReadAt(at, sample);
  return sample == mark;
}

void FindComSignature(Trovalen& t, ProgramFile& file) {
  const uint32_t size = file.size;
  SignatureKind& kind = t.markers.kind;
  kind = SignatureKind::kNone;
  if (size > kRebootMarkFromEnd && SampleIs(file, size - kRebootMarkFromEnd, kRebootBody))
    kind = SignatureKind::kReboot;
  if (kind == SignatureKind::kNone && size > kSmallestFallingLetters &&
      SampleIs(file, size - kFallingMarkFromEnd, kFallingLettersBody))
    kind = SignatureKind::kFallingLetters;
  if (kind == SignatureKind::kNone && size > kSmallestSlowdownOrVacsina &&
      SampleIs(file, kSlowdownComMarkAt, kSlowdownBody))
    kind = SignatureKind::kSlowdown;
  if (kind == SignatureKind::kNone && size > kSmallestSlowdownOrVacsina) {
    std::array<uint8_t, 20> sample{};
    file.ReadAt(size - kVacsinaTextFromEnd, sample);
    if (std::equal(kVacsinaText.begin(), kVacsinaText.end(), sample.begin()))
      kind = SignatureKind::kVacsina;
  }
}

void ReadMarkers(Trovalen& t, ProgramFile& file) {
  const uint32_t size = file.size;
  Markers& k = t.markers;
  if (size > kSavedHeadFromEnd) {
    file.ReadAt(0, k.lead);
    std::copy_n(k.lead.begin(), 3, k.head.begin());
    file.ReadAt(size - kSavedHeadFromEnd, k.saved_head);
  } else {
    // Too short for markers: made to match nothing.
    k.head = {0x44, 0, 0};
    k.saved_head = {0x55, 0, 0};
    k.lead = {};
  }
  if (k.kind == SignatureKind::kFallingLetters)
    file.ReadAt(size - kEncodedHeadFromEnd, k.encoded_head);
}

bool JumpLeadsToBody(const Markers& k, uint32_t size) {
  uint32_t b1 = k.head[1], d16 = b1 + 256u * k.head[2];
  if (k.kind == SignatureKind::kReboot && k.head[0] == 0xE9)
    return d16 + 3 + 4 == size - kRebootMarkFromEnd;
  if (k.kind == SignatureKind::kReboot && k.head[0] == 0xEB)
    return b1 + 3 + 4 == size - kRebootMarkFromEnd;
  if (k.kind == SignatureKind::kFallingLetters && k.head[0] == 0xE9)
    return d16 + 3 == size - kFallingMarkFromEnd;
  return false;
}

bool StartsWithRebootJump(const Markers& k, uint32_t size) {
  return size > kSavedHeadFromEnd && k.lead == kRebootJump;
}

}  // namespace

const Category* ClassifyComFile(Trovalen& t, const FileContext& f, DosHandle handle) {
  uint32_t size = f.entry.size();
  ProgramFile file{.t = t, .handle = handle, .size = size};
  FindComSignature(t, file);
  ReadMarkers(t, file);
  const Markers& k = t.markers;
  bool leads = JumpLeadsToBody(k, size);
  bool reboot_jump = StartsWithRebootJump(k, size);
  bool head_matches = k.head == k.saved_head;
  bool davo = f.entry.time() == kDavoTime && f.entry.date() == kDavoDate;
  int number = 0;
  if (k.kind == SignatureKind::kVacsina)
    number = 7;
  else if (k.kind == SignatureKind::kSlowdown)
    number = 6;
  else if (k.kind == SignatureKind::kFallingLetters && leads)
    number = 1;
  else if (k.kind == SignatureKind::kReboot && !leads && head_matches && davo)
    number = 4;
  else if (k.kind == SignatureKind::kNone && head_matches && davo)
    number = 5;
  else if (reboot_jump)
    number = 3;
  else if (k.kind == SignatureKind::kReboot && leads)
    number = 2;
  return number == 0 ? nullptr : &kCategories[number - 1];
}

const Category* ClassifyExeFile(Trovalen& t, const FileContext& f, DosHandle handle) {
  uint32_t size = f.entry.size();
  ProgramFile file{.t = t, .handle = handle, .size = size};
  Markers& k = t.markers;
  k.kind = SignatureKind::kNone;
  k.vacsina_by_trailer = false;
  if (size <= kSmallestSlowdownOrVacsina) return nullptr;
  if (SampleIs(file, size - kSlowdownExeMarkFromEnd, kSlowdownBody)) {
    k.kind = SignatureKind::kSlowdown;
    return &kCategories[5];
  }
  std::array<uint8_t, 20> sample{};
  file.ReadAt(size - kVacsinaTextFromEnd, sample);
  if (std::equal(kVacsinaText.begin(), kVacsinaText.end(), sample.begin())) {
    k.kind = SignatureKind::kVacsina;
    return &kCategories[6];
  }
  if (SampleIs(file, size - 5, kVacsinaTrailer)) {
    k.kind = SignatureKind::kVacsina;
    k.vacsina_by_trailer = true;
    return &kCategories[6];
  }
  return nullptr;
}
