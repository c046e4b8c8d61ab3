/*
 * Reads and writes an .EXE header's image length as pages plus last-page bytes, and ends a repair
 * by rewriting the file's start and cutting it to a length through one DosRewriteFile call.
 */
#include "common/cure/cure.h"

#include <algorithm>

#include "platform/bytes.h"

int64_t ExeImageLength(std::span<const uint8_t> header) {
  int64_t last = Le16(header, kExeLastPageBytes), pages = Le16(header, kExePages);
  // A last-page count of 0 means the last page is full: 3 pages with 100 last bytes give 2*512+100
  // = 1124, and 3 pages with 0 give 1536.
  return last == 0 ? pages * 512 : (pages - 1) * 512 + last;
}

void SetExeImageLength(std::span<uint8_t> header, uint32_t length) {
  // Rounds the page count up, the inverse of ExeImageLength: 1124 gives 3 pages and 100 bytes, and
  // 1024 gives 2 pages and 0.
  PutLe16(header, kExePages, static_cast<uint16_t>(length / 512 + (length % 512 != 0)));
  PutLe16(header, kExeLastPageBytes, static_cast<uint16_t>(length % 512));
}

CureResult WriteStartAndCut(Machine& m, DosHandle h, std::span<const uint8_t> start,
                            int64_t length) {
  // A length that no uint32_t can hold fails before any write, with kNone as its error.
  if (length < 0 || length > 0xFFFFFFFF) return std::unexpected(CureFault{DosError::kNone});
  // A start longer than the program keeps only the bytes that fall inside it.
  start = start.first(std::min<size_t>(start.size(), static_cast<size_t>(length)));
  DosError e = DosRewriteFile(m, h, start, static_cast<uint32_t>(length));
  if (e != DosError::kNone) return std::unexpected(CureFault{e});
  return {};
}
