// The 1800 virus: its body sits in the last 1800 bytes, and the program's first bytes and
// start values sit in the file's last 11 bytes.
#include <array>
#include <cstring>

#include "common/cure/cure.h"
#include "finders/finder.h"
#include "finders/sound.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kTail = k1800Tail;
constexpr std::array<uint8_t, 9> kSignature = {0xE8, 0x00, 0x00, 0x5E, 0x81,
                                               0xEE, 0x6B, 0x00, 0xFC};

bool EndsWith(const std::string& path, const char* ext) {
  size_t n = std::strlen(ext);
  return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
}

// Puts the program back; false when the file's own data gives no sound length to cut at or
// a read or write fell short (the file is then left as it was).
bool Correct1800(Machine& m, DosHandle h, const std::string& path, uint32_t size,
                 const std::array<uint8_t, kTail>& tail) {
  std::array<uint8_t, 24> header{};
  if (!DosSeek(m, h, 0, SeekOrigin::kStart)) return false;
  auto got = DosRead(m, h, header);
  if (!got || *got != header.size()) return false;
  const uint8_t* end = tail.data() + kTail;
  bool exe = EndsWith(path, ".exe");
  int64_t new_length;
  if (exe) {
    int64_t infected_length = ExeImageLength(header);
    if (infected_length < kTail || infected_length > size) return false;
    uint8_t k = end[-1];
    int64_t s = infected_length - kTail;
    while (s >= 0 && (s & 0xFF) != k) --s;
    if (s < static_cast<int64_t>(header.size())) return false;
    new_length = s;
    SetExeImageLength(header, static_cast<uint32_t>(s));
  } else {
    new_length = int64_t{size} - kTail;
  }
  header[0] = end[-3];
  header[1] = end[-2];
  header[2] = end[-1];
  if (exe) {
    PutLe16(header, 0x0E, Le16(tail, kTail - 5));
    PutLe16(header, 0x10, Le16(tail, kTail - 7));
    PutLe16(header, 0x16, Le16(tail, kTail - 9));
    PutLe16(header, 0x14, Le16(tail, kTail - 11));
  }
  size_t count = exe ? 24 : 7;
  return WriteStartAndCut(m, h, std::span<const uint8_t>(header.data(), count), new_length)
      .has_value();
}

}  // namespace

bool Carries1800(std::span<const uint8_t> tail) {
  for (size_t p = 0; p + kSignature.size() <= tail.size();) {
    // Jump from one first byte of the signature to the next, then compare the rest.
    auto* at = static_cast<const uint8_t*>(
        std::memchr(&tail[p], kSignature[0], tail.size() - kSignature.size() + 1 - p));
    if (at == nullptr) return false;
    if (std::memcmp(at, kSignature.data(), kSignature.size()) == 0) return true;
    p = static_cast<size_t>(at - tail.data()) + 1;
  }
  return false;
}

int Check1800(Machine& m, FinderRun& run, std::string& path, const FindRecord& entry) {
  AskExit(m);
  Tone(m, 1000, 5);
  ++run.checked_count;
  uint32_t size = entry.size();
  if (size <= kTail) return 1;
  auto file = OpenForCheck(m, run, path, entry.attribute());
  if (!file) {
    Print(m, "\nCannot open %s", path.c_str());
    return 0;
  }
  std::array<uint8_t, kTail> tail{};
  uint16_t got = 0;
  if (DosSeek(m, *file, -static_cast<int32_t>(kTail), SeekOrigin::kEnd)) {
    auto n = DosRead(m, *file, tail);
    if (n) got = *n;
  }
  if (!Carries1800(std::span<const uint8_t>(tail.data(), got))) {
    DosClose(m, *file);
    return 1;
  }
  ShowInfected(m, run, path);
  if (run.correct_mode)
    ShowCorrection(m, run, got == kTail && Correct1800(m, *file, path, size, tail));
  DosClose(m, *file);
  return 1;
}
