// The 2885 virus: a body that starts 2870 to 3000 bytes before the end of the file, with
// the program's first 32 bytes and its .com length inside.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/cure/cure.h"
#include "finders/finder.h"
#include "finders/sound.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kBuffer = k2885Tail;
constexpr uint32_t kPassedOver = k2885PassedOver;
constexpr uint32_t kPart2Distance = 2001;
constexpr std::array<uint8_t, 3> kPart1 = {0xF4, 0x7A, 0x2C};
constexpr std::array<uint8_t, 6> kPart2 = {0xE8, 0x00, 0x00, 0x5B, 0x81, 0xEB};
constexpr uint32_t kComLength = 6, kSavedStart = 10, kSavedBytes = 32;

using Tail = std::array<uint8_t, kBuffer>;

// The first p from 0 to last at which both parts of the signature lie within the tail.
std::optional<uint32_t> FindBody(std::span<const uint8_t> tail, int64_t last) {
  // A body must leave room for the signature's second part: no p beyond `room` can match.
  int64_t room = static_cast<int64_t>(tail.size()) - int64_t{kPart2Distance + kPart2.size()};
  last = std::min(last, room);
  for (int64_t p = 0; p <= last; ++p) {
    auto* at = static_cast<const uint8_t*>(std::memchr(&tail[p], kPart1[0], last - p + 1));
    if (at == nullptr) break;
    p = at - tail.data();
    if (std::memcmp(&tail[p], kPart1.data(), kPart1.size()) == 0 &&
        std::memcmp(&tail[p + kPart2Distance], kPart2.data(), kPart2.size()) == 0)
      return static_cast<uint32_t>(p);
  }
  return std::nullopt;
}

bool EndsWith(const std::string& path, const char* ext) {
  size_t n = std::strlen(ext);
  return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
}

// Writes the saved start back and cuts the body off; false when the saved data gives no
// length below the file's size to cut at, or a write fell short.
bool Correct2885(Machine& m, DosHandle h, const std::string& path, uint32_t size,
                 const uint8_t* body) {
  const uint8_t* saved = body + kSavedStart;
  int64_t new_length;
  if (EndsWith(path, ".exe")) {
    new_length = ExeImageLength(std::span<const uint8_t>(saved, kSavedBytes));
  } else {
    new_length = Le16(std::span<const uint8_t>(body, kComLength + 2), kComLength);
  }
  if (new_length <= 0 || new_length >= size) return false;
  return WriteStartAndCut(m, h, std::span<const uint8_t>(saved, kSavedBytes), new_length)
      .has_value();
}

}  // namespace

std::optional<uint32_t> Find2885Body(std::span<const uint8_t> tail) {
  return FindBody(tail, static_cast<int64_t>(tail.size()) - 2870);
}

bool Detects2885(std::span<const uint8_t> tail) { return FindBody(tail, 130).has_value(); }

int Check2885(Machine& m, FinderRun& run, std::string& path, const FindRecord& entry) {
  AskExit(m);
  Tone(m, 1000, 5);
  ++run.checked_count;
  uint32_t size = entry.size();
  if (size <= kPassedOver) return 1;
  uint32_t n = size < kBuffer ? size : kBuffer;
  // This check is handed only the size: the attributes are read from the file itself.
  uint8_t attributes = run.correct_mode ? DosGetAttributes(m, path).value_or(0) : 0;
  auto file = OpenForCheck(m, run, path, attributes);
  if (!file) {
    Print(m, "Cannot open %s\n", path.c_str());
    return 0;
  }
  Tail tail{};
  uint32_t got = 0;
  if (DosSeek(m, *file, -static_cast<int32_t>(n), SeekOrigin::kEnd)) {
    auto r = DosRead(m, *file, std::span<uint8_t>(tail.data(), n));
    if (r) got = *r;
  }
  // The range ends 2870 bytes before the end of what was meant to be read, however much came.
  auto body = FindBody(std::span<const uint8_t>(tail.data(), got), int64_t{n} - 2870);
  if (!body) {
    DosClose(m, *file);
    return 1;
  }
  ShowInfected(m, run, path);
  if (run.correct_mode)
    ShowCorrection(m, run, got == n && Correct2885(m, *file, path, size, &tail[*body]));
  DosClose(m, *file);
  return 1;
}

int Detect2885(Machine& m, FinderRun& run, std::string& path, const FindRecord& entry) {
  Tone(m, 1000, 5);
  ++run.checked_count;
  uint32_t size = entry.size();
  if (size <= kPassedOver) return 1;
  auto file = OpenForCheck(m, run, path, 0);  // never correct mode: read only
  if (!file) {
    Print(m, "Cannot open %s\n", path.c_str());
    return 0;
  }
  Tail tail{};
  uint32_t got = 0;
  // A short file is read whole from its first byte; a longer one, its last 3000 bytes.
  if (size >= kBuffer) DosSeek(m, *file, -static_cast<int32_t>(kBuffer), SeekOrigin::kEnd);
  if (auto r = DosRead(m, *file, tail); r) got = *r;
  if (Detects2885(std::span<const uint8_t>(tail.data(), got))) ShowInfected(m, run, path);
  DosClose(m, *file);
  return 1;
}
