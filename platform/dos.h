// DOS services (interrupt 21h and friends) as plain functions over a machine. Each takes
// and returns what the DOS call does; failures come back as DOS error codes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/dos_types.h"
#include "platform/machine.h"

struct DosHandle {
  uint16_t value;
};
constexpr DosHandle kStdIn{0}, kStdOut{1}, kStdErr{2}, kStdAux{3}, kStdPrn{4};

enum class OpenMode : uint8_t { kRead = 0, kWrite = 1, kReadWrite = 2 };
enum class SeekOrigin : uint8_t { kStart = 0, kCurrent = 1, kEnd = 2 };

// The 43-byte record that find first / find next fill in.
struct FindRecord {
  static constexpr size_t kAttribute = 21, kTime = 22, kDate = 24, kSize = 26, kName = 30;
  std::array<uint8_t, 43> bytes{};
  uint8_t attribute() const { return bytes[kAttribute]; }
  uint16_t time() const { return Le16(bytes, kTime); }
  uint16_t date() const { return Le16(bytes, kDate); }
  uint32_t size() const { return Le32(bytes, kSize); }
  std::string name() const;
};

struct DosTime {
  uint8_t hour, minute, second, hundredths;
};
struct DosDate {
  uint16_t year;
  uint8_t month, day, day_of_week;
};

// Drives and directories.
// A drive letter that a program was told to work on and DOS_DRIVES does not map (or a
// character that is no drive letter): one line for the end of the run, saying how to map it.
// Paths that name such a drive, and the parameter block of one, note it themselves.
void NoteDriveNotMapped(Machine& m, char letter);
void DosSelectDisk(Machine& m, uint8_t drive);  // 0 = A; a drive that does not exist is ignored
uint8_t DosCurrentDisk(Machine& m);             // 0 = A
uint8_t DosLastDrive(Machine& m);               // number of drive letters (what 0Eh returns)
DosResult<std::string> DosGetCurrentDirectory(Machine& m, uint8_t drive);  // drive 0 = current
DosError DosChangeDirectory(Machine& m, std::string_view path);
DosError DosMakeDirectory(Machine& m, std::string_view path);
DosError DosRemoveDirectory(Machine& m, std::string_view path);

// Finds.
DosError DosFindFirst(Machine& m, std::string_view pattern, uint8_t attributes, FindRecord& dta);
DosError DosFindNext(Machine& m, FindRecord& dta);

// Files.
DosResult<DosHandle> DosCreate(Machine& m, std::string_view path, uint8_t attributes);
DosResult<DosHandle> DosOpen(Machine& m, std::string_view path, OpenMode mode);
DosError DosClose(Machine& m, DosHandle h);
DosResult<uint16_t> DosRead(Machine& m, DosHandle h, std::span<uint8_t> into);
DosResult<uint16_t> DosWrite(Machine& m, DosHandle h, std::span<const uint8_t> from);
DosResult<uint16_t> DosWrite(Machine& m, DosHandle h, std::string_view text);
DosResult<uint32_t> DosSeek(Machine& m, DosHandle h, int32_t offset, SeekOrigin origin);
// No DOS function, the platform's own: writes `start` over the first bytes of a file open for
// writing and cuts it at `length` as one change, so that a failure or a crash leaves the file
// as it was or wholly changed (a repair's last step). The position is left at `length`.
DosError DosRewriteFile(Machine& m, DosHandle h, std::span<const uint8_t> start, uint32_t length);
DosError DosDelete(Machine& m, std::string_view path);
DosError DosRename(Machine& m, std::string_view from, std::string_view to);
DosResult<uint8_t> DosGetAttributes(Machine& m, std::string_view path);
DosError DosSetAttributes(Machine& m, std::string_view path, uint8_t attributes);
struct DosFileTime {
  uint16_t time, date;
};
DosResult<DosFileTime> DosGetFileTime(Machine& m, DosHandle h);
DosError DosSetFileTime(Machine& m, DosHandle h, DosFileTime stamp);
// Closes every file handle above the standard devices; returns how many were closed.
int DosCloseAllFiles(Machine& m);

// Date and time (the host's local time, plus the time spent sounding the speaker).
DosTime DosGetTime(Machine& m);
DosDate DosGetDate(Machine& m);

// Console.
uint8_t DosReadKeyEcho(Machine& m);            // 01h
uint8_t DosReadKeyNoEcho(Machine& m);          // 08h
bool DosKeyWaiting(Machine& m);                // 0Bh
void DosConsoleOutput(Machine& m, uint8_t c);  // 06h / 02h
// Bytes to the console, as a write to standard output puts them (40h on handle 1 or 2).
void DosConsoleWrite(Machine& m, std::string_view bytes);
// 0Ah buffered line input: up to max_chars characters, ended by Enter (not stored).
std::string DosLineInput(Machine& m, uint8_t max_chars);

// 4Ch: ends the program with an exit code, from any depth.
[[noreturn]] void DosExit(Machine& m, uint8_t code);

// Absolute sectors (INT 25h/26h, drive 0 = A) and the drive parameter block (32h, 0 = current).
// They return 0 (carry clear) or the error code DOS leaves in AX with the carry set.
uint16_t DosAbsoluteRead(Machine& m, uint8_t drive, uint16_t count, uint32_t first,
                         std::span<uint8_t> into);
uint16_t DosAbsoluteWrite(Machine& m, uint8_t drive, uint16_t count, uint32_t first,
                          std::span<const uint8_t> from);
DosResult<DriveParameterBlock> DosGetDriveParameterBlock(Machine& m, uint8_t drive);
