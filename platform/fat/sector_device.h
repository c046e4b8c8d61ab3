// The sector devices an image drive reads and writes: a host file or block device, or a byte
// buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos_types.h"

// What an image drive sees of its disk: 512-byte sectors, nothing more.
class SectorDevice {
 public:
  static constexpr uint32_t kSectorSize = 512;
  virtual ~SectorDevice() = default;
  virtual DosError Read(uint64_t first, uint32_t count, uint8_t* into) = 0;
  virtual DosError Write(uint64_t first, uint32_t count, const uint8_t* from) = 0;
  virtual uint64_t SectorCount() = 0;
  virtual bool WriteProtected() = 0;
  // The errno with which the host refused to let the disk be written (EACCES, EPERM, EROFS),
  // which made it write-protected; 0 when it was not.
  virtual int HostRefusal() { return 0; }
};

// A host file (or block device) as a disk; nullptr when it cannot be opened. A file the
// host will not let us write is a write-protected disk. The file is locked for the run
// (LockImage).
std::unique_ptr<SectorDevice> OpenImageFile(const std::string& path, bool write_protected);
// An open host file descriptor as a disk (it is closed with the device); nullptr when its
// size cannot be found.
std::unique_ptr<SectorDevice> OpenImageDescriptor(int fd, bool write_protected);
// A byte buffer as a disk (tests and the fuzz target); the buffer must outlive the device.
std::unique_ptr<SectorDevice> MakeMemoryDisk(std::vector<uint8_t>& bytes, bool write_protected);
