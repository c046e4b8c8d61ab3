/*
 * Two sector devices. FileDisk reads and writes a host descriptor with pread and pwrite at
 * explicit offsets. MemoryDisk copies into and out of a borrowed byte vector. OpenImageFile tries
 * a read-write open, then falls back to read-only. It records the errno of a host refusal, locks
 * the image in the mode it ended up with, and builds the device through OpenImageDescriptor.
 */
#include "platform/fat/sector_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/run_lock.h"

namespace {

class FileDisk final : public SectorDevice {
 public:
  FileDisk(int fd, uint64_t sectors, bool write_protected)
      : fd_(fd), sectors_(sectors), write_protected_(write_protected) {}
  ~FileDisk() override { close(fd_); }
  DosError Read(uint64_t first, uint32_t count, uint8_t* into) override {
    // The range is checked in sectors before the host call, so a request past the end never
    // reaches pread.
    if (first + count > sectors_) return DosError::kSectorNotFound;
    size_t bytes = size_t{count} * kSectorSize;
    ssize_t n = pread(fd_, into, bytes, static_cast<off_t>(first * kSectorSize));
    // Anything short of the full byte count counts as a read fault.
    return n == static_cast<ssize_t>(bytes) ? DosError::kNone : DosError::kReadFault;
  }
  DosError Write(uint64_t first, uint32_t count, const uint8_t* from) override {
    if (write_protected_) return DosError::kWriteProtected;
    if (first + count > sectors_) return DosError::kSectorNotFound;
    size_t bytes = size_t{count} * kSectorSize;
    ssize_t n = pwrite(fd_, from, bytes, static_cast<off_t>(first * kSectorSize));
    return n == static_cast<ssize_t>(bytes) ? DosError::kNone : DosError::kWriteFault;
  }
  uint64_t SectorCount() override { return sectors_; }
  bool WriteProtected() override { return write_protected_; }
  int HostRefusal() override { return host_refusal_; }
  void RefusedByHost(int e) { host_refusal_ = e; }

 private:
  int fd_;
  uint64_t sectors_;
  bool write_protected_;
  int host_refusal_ = 0;
};

class MemoryDisk final : public SectorDevice {
 public:
  MemoryDisk(std::vector<uint8_t>& bytes, bool write_protected)
      : bytes_(bytes), write_protected_(write_protected) {}
  DosError Read(uint64_t first, uint32_t count, uint8_t* into) override {
    // The sector count comes from the buffer's current size, so the device follows a buffer that
    // was resized.
    if (first + count > SectorCount()) return DosError::kSectorNotFound;
    std::memcpy(into, bytes_.data() + first * kSectorSize, size_t{count} * kSectorSize);
    return DosError::kNone;
  }
  DosError Write(uint64_t first, uint32_t count, const uint8_t* from) override {
    if (write_protected_) return DosError::kWriteProtected;
    if (first + count > SectorCount()) return DosError::kSectorNotFound;
    std::memcpy(bytes_.data() + first * kSectorSize, from, size_t{count} * kSectorSize);
    return DosError::kNone;
  }
  uint64_t SectorCount() override { return bytes_.size() / kSectorSize; }
  bool WriteProtected() override { return write_protected_; }

 private:
  std::vector<uint8_t>& bytes_;
  bool write_protected_;
};

}  // namespace

std::unique_ptr<SectorDevice> OpenImageFile(const std::string& path, bool write_protected) {
  // A write-protected request skips the read-write attempt and opens read-only directly.
  int fd = write_protected ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC);
  int refused = 0;
  if (fd < 0) {
    // Only these refusals are recorded. Any other failure, such as a missing file, still tries
    // read-only but leaves the refusal at 0.
    if (!write_protected && (errno == EACCES || errno == EPERM || errno == EROFS)) refused = errno;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // After any fallback the disk is write-protected, whatever the caller asked for.
    write_protected = true;
  }
  if (fd < 0) return nullptr;
  LockImage(fd, path, write_protected);
  auto device = OpenImageDescriptor(fd, write_protected);
  // The cast holds because OpenImageDescriptor builds only FileDisk devices.
  if (device) static_cast<FileDisk&>(*device).RefusedByHost(refused);
  return device;
}

std::unique_ptr<SectorDevice> OpenImageDescriptor(int fd, bool write_protected) {
  // The size comes from seeking to the end. The moved file offset does no harm because every
  // transfer gives its own offset.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    // The descriptor is closed on failure too, so ownership passes to this call in every case.
    close(fd);
    return nullptr;
  }
  // Whole sectors only: a 1000-byte file is one sector, and its last 488 bytes cannot be reached.
  return std::make_unique<FileDisk>(fd, static_cast<uint64_t>(end) / SectorDevice::kSectorSize,
                                    write_protected);
}

std::unique_ptr<SectorDevice> MakeMemoryDisk(std::vector<uint8_t>& bytes, bool write_protected) {
  return std::make_unique<MemoryDisk>(bytes, write_protected);
}
