#include "common/cure/cure.h"

#include "platform/bytes.h"

int64_t ExeImageLength(std::span<const uint8_t> header) {
  int64_t last = Le16(header, kExeLastPageBytes), pages = Le16(header, kExePages);
  return last == 0 ? pages * 512 : (pages - 1) * 512 + last;
}

void SetExeImageLength(std::span<uint8_t> header, uint32_t length) {
  PutLe16(header, kExePages, static_cast<uint16_t>(length / 512 + (length % 512 != 0)));
  PutLe16(header, kExeLastPageBytes, static_cast<uint16_t>(length % 512));
}

CureResult WriteStartAndCut(Machine& m, DosHandle h, std::span<const uint8_t> start,
                            std::span<const uint8_t> original, int64_t length) {
  auto fail = [](DosError e) { return std::unexpected(CureFault{e}); };
  if (auto at = DosSeek(m, h, 0, SeekOrigin::kStart); !at) return fail(at.error());
  auto wrote = DosWrite(m, h, start);
  if (!wrote || *wrote != start.size()) {
    if (wrote && *wrote > 0 && DosSeek(m, h, 0, SeekOrigin::kStart)) DosWrite(m, h, original);
    return fail(wrote ? DosError::kNone : wrote.error());
  }
  auto at = DosSeek(m, h, static_cast<int32_t>(length), SeekOrigin::kStart);
  DosResult<uint16_t> cut = at ? DosWrite(m, h, std::span<const uint8_t>()) : DosFail(at.error());
  if (cut) return {};
  if (DosSeek(m, h, 0, SeekOrigin::kStart)) DosWrite(m, h, original);
  return fail(cut.error());
}
