// DOS error codes and the result type every platform service returns.
#pragma once

#include <cstdint>
#include <expected>

enum class DosError : uint16_t {
  kNone = 0,
  kInvalidFunction = 1,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kArenaTrashed = 7,
  kInsufficientMemory = 8,
  kInvalidMemoryBlock = 9,
  kInvalidAccess = 12,
  kInvalidDrive = 15,
  kCurrentDirectory = 16,
  kNoMoreFiles = 18,
  kWriteProtected = 19,
  kDriveNotReady = 21,
  kSeekError = 25,
  kSectorNotFound = 27,
  kWriteFault = 29,
  kReadFault = 30,
  kGeneralFailure = 31,
  kFileExists = 80,
  kCannotMake = 82,
};

template <typename T>
using DosResult = std::expected<T, DosError>;

inline std::unexpected<DosError> DosFail(DosError e) { return std::unexpected<DosError>(e); }

// File attribute bits as DOS keeps them in a directory entry.
constexpr uint8_t kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolume = 0x08,
                  kAttrDirectory = 0x10, kAttrArchive = 0x20;

// Ending a program from any depth: thrown by DosExit, caught by RunProgram.
struct ProgramExit {
  uint8_t code;
};

// Ending the whole run, every program on the machine, from any depth: thrown when piped keys
// run out while a program waits; passes through RunProgram to the host main.
struct RunAbort {
  int status;
};
