// A drive that hands every call to another one: a test overrides the calls whose answers it
// changes (a listing that lies about sizes, files that cannot be cut).
#pragma once

#include <memory>
#include <utility>

#include "platform/drive.h"

class ForwardingDrive : public Drive {
 public:
  explicit ForwardingDrive(std::unique_ptr<Drive> inner) : inner_(std::move(inner)) {}
  DosError Ready() override { return inner_->Ready(); }
  bool WriteProtected() override { return inner_->WriteProtected(); }
  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(const DosPath& d) override {
    return inner_->List(d);
  }
  DosResult<std::unique_ptr<OpenFile>> Open(const DosPath& p, bool w) override {
    return inner_->Open(p, w);
  }
  DosResult<std::unique_ptr<OpenFile>> Create(const DosPath& p, uint8_t a) override {
    return inner_->Create(p, a);
  }
  DosError Delete(const DosPath& p) override { return inner_->Delete(p); }
  DosError MakeDirectory(const DosPath& p) override { return inner_->MakeDirectory(p); }
  DosError RemoveDirectory(const DosPath& p) override { return inner_->RemoveDirectory(p); }
  DosError Rename(const DosPath& a, const DosPath& b) override { return inner_->Rename(a, b); }
  DosError SetAttributes(const DosPath& p, uint8_t a) override {
    return inner_->SetAttributes(p, a);
  }

 protected:
  std::unique_ptr<Drive> inner_;
};
