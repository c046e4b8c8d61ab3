// File classification: four virus bodies recognised by fixed bytes at fixed distances from
// the end (or the start) of a file, the damage the reboot virus leaves, and the traces of
// DAVO, which stamps the files it treated with time FFFFh and date 0000h. The decision is made
// over bytes already read; TROVALEN reads them through DOS. Nothing is written.
#include "multicure/classify.h"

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

// Indexed by category number minus one. ClassifyCom picks by number; ClassifyExe takes numbers 6
// and 7 through indices 5 and 6.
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

// The samples of a file: each is copied out of the head or the tail it was given; a missing
// one reads as zeros, and the first of them is noted.
struct Samples {
  const ProgramBytes& file;
  Classification& out;

  // Every sample starts zeroed, and once one sample is missing later reads stay zero and are not
  // recorded, so missing_at names the first gap. A sample comes from the tail only when it lies
  // wholly inside it, otherwise from the head when it ends within it; one straddling both is
  // missing.
  void ReadAt(uint32_t at, std::span<uint8_t> into) {
    std::fill(into.begin(), into.end(), 0);
    if (!out.complete) return;
    uint64_t end = uint64_t{at} + into.size();
    if (at >= file.tail_from && end <= uint64_t{file.tail_from} + file.tail.size()) {
      std::copy_n(file.tail.begin() + (at - file.tail_from), into.size(), into.begin());
    } else if (end <= file.head.size()) {
      std::copy_n(file.head.begin() + at, into.size(), into.begin());
    } else {
      out.complete = false;
      out.missing_at = at;
      out.missing_length = static_cast<uint32_t>(into.size());
    }
  }
};

template <size_t N>
bool SampleIs(Samples& file, uint32_t at, const std::array<uint8_t, N>& mark) {
  std::array<uint8_t, N> sample{};
  file.ReadAt(at, sample);
  return sample == mark;
}

// Signatures are tried in a fixed order and the first found wins: reboot, falling letters,
// slowdown, VACSINA. Each size test keeps its offset inside the file; for example a reboot mark
// needs more than 644 bytes.
void FindComSignature(Samples& file, Markers& k) {
  const uint32_t size = file.file.size;
  SignatureKind& kind = k.kind;
  kind = SignatureKind::kNone;
  if (size > kRebootMarkFromEnd && SampleIs(file, size - kRebootMarkFromEnd, kRebootBody))
    kind = SignatureKind::kReboot;
  if (kind == SignatureKind::kNone && size > kSmallestFallingLetters &&
      SampleIs(file, size - kFallingMarkFromEnd, kFallingLettersBody))
    kind = SignatureKind::kFallingLetters;
  // In a COM file the slowdown mark sits at a fixed offset from the start, not from the end.
  if (kind == SignatureKind::kNone && size > kSmallestSlowdownOrVacsina &&
      SampleIs(file, kSlowdownComMarkAt, kSlowdownBody))
    kind = SignatureKind::kSlowdown;
  if (kind == SignatureKind::kNone && size > kSmallestSlowdownOrVacsina) {
    // Twenty bytes are sampled, so all of them must be available, but only the first six are
    // compared with the text.
    std::array<uint8_t, 20> sample{};
    file.ReadAt(size - kVacsinaTextFromEnd, sample);
    if (std::equal(kVacsinaText.begin(), kVacsinaText.end(), sample.begin()))
      kind = SignatureKind::kVacsina;
  }
}

void ReadMarkers(Samples& file, Markers& k) {
  const uint32_t size = file.file.size;
  // The leading bytes and the copy kept 133 bytes before the end are read only for files longer
  // than that.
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

// Checks whether the first instruction reaches the body. Example: size 2000 puts the reboot mark
// at 1356; an E9 whose displacement is 1349 passes, since 1349 + 3 + 4 = 1356.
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

// The first 169 bytes and the last 1808 of a file open for TROVALEN, each read once when the
// classification first asks for a sample in it: the same reads as a walk over the samples, and
// a sample that a read did not give in full is a run-time error, so no stale byte is compared.
Classification ClassifyThroughDos(Trovalen& t, const FileContext& f, DosHandle handle, bool com) {
  const uint32_t size = f.entry.size();
  // For files no longer than kClassifyTail the tail starts at 0 and covers the whole file.
  const uint32_t tail_from = size > kClassifyTail ? size - kClassifyTail : 0;
  struct Block {
    std::array<uint8_t, kClassifyTail> bytes{};
    uint32_t got = 0;
    bool read = false;
  } head, tail;
  auto fill = [&](Block& block, uint32_t from, uint32_t count) {
    auto pos = DosSeek(t.m, handle, static_cast<int32_t>(from), SeekOrigin::kStart);
    if (!pos) t.Fail(pos.error(), site::kSeek);
    auto n = DosRead(t.m, handle, std::span(block.bytes).first(count));
    if (!n) t.Fail(n.error(), site::kRead);
    // A short read leaves got below count, so the next pass reports the same sample missing; with
    // the block already marked read, it then goes to Fail.
    block.got = *n;
    block.read = true;
  };
  // Classifies with the bytes read so far. Each incomplete result reads the block holding the
  // first missing sample, the tail when the sample lies in it, then tries again. Each block is
  // read at most once, and a sample neither block can supply goes to t.Fail.
  for (;;) {
    ProgramBytes bytes{.size = size,
                       .time = f.entry.time(),
                       .date = f.entry.date(),
                       .head = std::span(head.bytes).first(head.got),
                       .tail = std::span(tail.bytes).first(tail.got),
                       .tail_from = tail_from};
    Classification c = com ? ClassifyCom(bytes) : ClassifyExe(bytes);
    if (c.complete) return c;
    uint64_t end = uint64_t{c.missing_at} + c.missing_length;
    if (end <= size && c.missing_at >= tail_from && !tail.read)
      fill(tail, tail_from, std::min(size, kClassifyTail));
    else if (end <= kClassifyHead && !head.read)
      fill(head, 0, kClassifyHead);
    else
      t.Fail(kDiskReadError, site::kRead);
  }
}

}  // namespace

Classification ClassifyCom(const ProgramBytes& bytes) {
  Classification out;
  Samples file{.file = bytes, .out = out};
  Markers& k = out.markers;
  const uint32_t size = bytes.size;
  FindComSignature(file, k);
  ReadMarkers(file, k);
  if (!out.complete) return out;
  bool leads = JumpLeadsToBody(k, size);
  bool reboot_jump = StartsWithRebootJump(k, size);
  bool head_matches = k.head == k.saved_head;
  bool davo = bytes.time == kDavoTime && bytes.date == kDavoDate;
  int number = 0;
  // A VACSINA or slowdown signature decides outright, and falling letters needs the jump to reach
  // its body. A reboot body the jump misses, with restored head and DAVO stamp, is 4; DAVO's stamp
  // with restored head and no body is 5. A leading reboot jump is 3, and a reboot body the jump
  // reaches is 2.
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
  // Number 0 means no category and gives a null pointer.
  out.category = number == 0 ? nullptr : &kCategories[number - 1];
  return out;
}

Classification ClassifyExe(const ProgramBytes& bytes) {
  Classification out;
  Samples file{.file = bytes, .out = out};
  Markers& k = out.markers;
  const uint32_t size = bytes.size;
  // EXE files of 1808 bytes or fewer are never sampled and get no category.
  if (size <= kSmallestSlowdownOrVacsina) return out;
  if (SampleIs(file, size - kSlowdownExeMarkFromEnd, kSlowdownBody)) {
    k.kind = SignatureKind::kSlowdown;
    out.category = &kCategories[5];
  } else {
    std::array<uint8_t, 20> sample{};
    file.ReadAt(size - kVacsinaTextFromEnd, sample);
    if (std::equal(kVacsinaText.begin(), kVacsinaText.end(), sample.begin())) {
      k.kind = SignatureKind::kVacsina;
      out.category = &kCategories[6];
    } else if (SampleIs(file, size - 5, kVacsinaTrailer)) {
      k.kind = SignatureKind::kVacsina;
      k.vacsina_by_trailer = true;
      out.category = &kCategories[6];
    }
  }
  // An incomplete result drops the kind and category found so far, keeping only the gap, so
  // ClassifyThroughDos never acts on a half-made decision.
  if (!out.complete)
    out = Classification{
        .complete = false, .missing_at = out.missing_at, .missing_length = out.missing_length};
  return out;
}

const Category* ClassifyComFile(Trovalen& t, const FileContext& f, DosHandle handle) {
  Classification c = ClassifyThroughDos(t, f, handle, true);
  // Markers are handed to t.markers even when no category was found.
  t.markers = c.markers;
  return c.category;
}

const Category* ClassifyExeFile(Trovalen& t, const FileContext& f, DosHandle handle) {
  Classification c = ClassifyThroughDos(t, f, handle, false);
  t.markers = c.markers;
  return c.category;
}
