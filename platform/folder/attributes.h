// DOS attributes of a folder drive's entries: hidden, system and archive live in the
// user.DOSATTRIB extended attribute (read-only is the owner's write permission), read and
// written through descriptors, never a path from the root. A change of those bits can be held
// back (see Defer) and is then kept ready for a signal handler (WriteDeferredAttributesNow).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/dos_types.h"
#include "platform/folder/host_root.h"

namespace folder {

inline constexpr const char* kDosAttribName = "user.DOSATTRIB";
// The bits only the extended attribute holds.
inline constexpr uint8_t kXattrBits = kAttrHidden | kAttrSystem | kAttrArchive;

// user.DOSATTRIB as text "0x%x" (with or without a NUL) or as Samba's binary blob.
std::optional<uint8_t> ParseDosAttrib(const char* value, ssize_t size);

// Tests and benchmarks: false reads the attributes as on kernels without getxattrat
// (before 6.13).
void UseGetXattrAt(bool use);

struct ReadyAttributes;

class Attributes {
 public:
  explicit Attributes(Root& root);
  ~Attributes();  // writes a held-back change
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // The stored bits of `rel` (named `name` in the folder `dir_fd`; a link through its own
  // descriptor `fd_for_link`), nullopt when it has none. Bits the host would not store are
  // kept for the run and win over the host's. Any thread.
  std::optional<uint8_t> Read(const std::string& rel, int dir_fd, const std::string& name,
                              int fd_for_link);
  // Written through the entry's own descriptor (`entry_fd`), from its folder's descriptor by
  // name (never following a link), else through a descriptor of the entry opened beneath
  // the drive: a folder swapped for a link meanwhile never leads the change outside.
  void Write(const std::string& rel, uint8_t bits, bool directory, int dir_fd = -1,
             int entry_fd = -1);
  // Holds back a change of the extended attribute's bits of a writable file reached without a
  // link (`rel`, named `name` in `folder`; from `current` to `bits`; `dir_fd` the folder's
  // descriptor): it is written when the file is next changed, another file's attributes are
  // set, the drive changes otherwise, or the run ends; a change back to what the host holds
  // cancels it. Only a file whose host attributes this run has not written yet is held back, so
  // a run killed at any moment leaves each file with the attributes it had before the run or
  // those set last; on a catchable signal the change is written from what is kept ready. False
  // when it is to be written now.
  bool Defer(const std::string& rel, const std::string& folder, const std::string& name, int dir_fd,
             uint8_t current, uint8_t bits);
  // Writes a held-back change to the host.
  void Flush();
  // Is a change of another file than `rel` held back?
  bool HoldsOtherThan(const std::string& rel);
  // Forgets a held-back change that is about to be written with the others.
  void DropHeldBack();
  // The file went, or moved with everything below it: what this run wrote goes with it.
  void Removed(const std::string& rel);
  void Renamed(const std::string& from, const std::string& to);

 private:
  struct HeldBack {
    std::string rel;
    uint8_t host_bits;  // what the host holds for it
  };
  // Called with the mutex held.
  void Remember(const std::string& rel, uint8_t bits);  // bits kept for the run
  void Forget(const std::string& rel);
  bool KeepReady(const std::string& folder, const std::string& name, int dir_fd, uint8_t bits);
  void ReleaseReady();

  Root& root_;
  std::mutex mutex_;  // every field below; the ready slot's fields are atomic for the handler
  std::map<std::string, uint8_t> memory_attributes_;
  std::map<std::string, uint8_t>::node_type spare_;  // one gone from it, for the next
  std::atomic<bool> has_memory_attributes_ = false;
  std::set<std::string> attributes_written_;  // files whose host attributes this run wrote
  std::optional<HeldBack> held_back_;         // a change not yet written (Defer)
  ReadyAttributes* ready_;                    // that change, ready for a signal handler
  int ready_folder_fd_ = -1;                  // the folder of the last change made ready
  std::string ready_folder_;
};

}  // namespace folder
