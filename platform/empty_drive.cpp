/*
 * A Drive with no disk in it. Every disk operation, including sector access and the parameter
 * block, fails with kDriveNotReady, while WriteProtected reports false. Entry and HostRefusal keep
 * the base behaviour, so Entry fails through List with the same error. MakeEmptyDrive hands one
 * out.
 */
#include "platform/drive.h"

namespace {

class EmptyDrive final : public Drive {
 public:
  // Resolve checks this first, so paths on this drive fail before any listing is asked for.
  DosError Ready() override { return DosError::kDriveNotReady; }
  bool WriteProtected() override { return false; }
  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(const DosPath&) override {
    return DosFail(DosError::kDriveNotReady);
  }
  DosResult<std::unique_ptr<OpenFile>> Open(const DosPath&, bool) override {
    return DosFail(DosError::kDriveNotReady);
  }
  DosResult<std::unique_ptr<OpenFile>> Create(const DosPath&, uint8_t) override {
    return DosFail(DosError::kDriveNotReady);
  }
  DosError Delete(const DosPath&) override { return DosError::kDriveNotReady; }
  DosError MakeDirectory(const DosPath&) override { return DosError::kDriveNotReady; }
  DosError RemoveDirectory(const DosPath&) override { return DosError::kDriveNotReady; }
  DosError Rename(const DosPath&, const DosPath&) override { return DosError::kDriveNotReady; }
  DosError SetAttributes(const DosPath&, uint8_t) override { return DosError::kDriveNotReady; }
  // Sector access reports no disk here, instead of the base kInvalidFunction that non-image drives
  // give.
  DosError ReadSectors(uint32_t, uint32_t, std::span<uint8_t>) override {
    return DosError::kDriveNotReady;
  }
  DosError WriteSectors(uint32_t, uint32_t, std::span<const uint8_t>) override {
    return DosError::kDriveNotReady;
  }
  DosResult<DriveParameterBlock> ParameterBlock() override {
    return DosFail(DosError::kDriveNotReady);
  }
};

}  // namespace

std::unique_ptr<Drive> MakeEmptyDrive() { return std::make_unique<EmptyDrive>(); }
