// The steps that every cure of the toolkit shares: the image length an .EXE header gives,
// and the last step of a repair, writing the program's start back and cutting the file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "platform/dos.h"
#include "platform/machine.h"

// EXE header words: bytes in the last 512-byte page, and pages (a partial last one counted).
constexpr size_t kExeLastPageBytes = 0x02, kExePages = 0x04;

// The length of the load image that an EXE header gives (pages and last-page bytes).
int64_t ExeImageLength(std::span<const uint8_t> header);
// Sets the header's page count and last-page bytes for an image of `length` bytes.
void SetExeImageLength(std::span<uint8_t> header, uint32_t length);

// Why a cure step failed: DOS's error, or kNone for a write that wrote fewer bytes than asked.
struct CureFault {
  DosError error = DosError::kNone;
};
using CureResult = std::expected<void, CureFault>;

// The end of a repair: writes `start` over the file's first bytes and cuts the file at
// `length`, as one change: a failure or a crash at any point leaves the file either as it was
// or repaired, never a repaired start on a file still holding the virus. The fault when it
// failed (the file is then as it was).
CureResult WriteStartAndCut(Machine& m, DosHandle h, std::span<const uint8_t> start,
                            int64_t length);
