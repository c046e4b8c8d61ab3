// The kind, size, time and stored DOS attributes of many entries of a host folder asked in
// batches through io_uring: one system call for a whole folder where plain calls take two an
// entry. Where the kernel refuses io_uring, nothing is asked and the caller asks plainly.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace folder {

// What a batch learned of one entry, named `name` in its folder.
struct EntryFacts {
  const std::string* name = nullptr;
  bool stated = false;  // st holds the entry's kind, size and time (never following a link)
  struct stat st {};
  bool attribute_asked = false;      // false: user.DOSATTRIB still to be read plainly
  std::optional<uint8_t> attribute;  // user.DOSATTRIB parsed, when the entry has one
};

// Fills `facts` for entries of the folder `dir_fd` (those readdir called regular files or
// folders), as far as the kernel takes batches; what is left (everything where io_uring is
// missing, forbidden or too old) the caller asks plainly.
void ExamineInBatches(int dir_fd, std::span<EntryFacts> facts);

// Whether folders are read in batches: off unless turned on (plain calls were faster where
// measured, see docs/benchmarks.md). Off, the listing is the plain one, as where the kernel
// refuses io_uring. Tests and bench/listing_bench turn it on.
void UseListingBatches(bool use);
bool ListingBatchesOn();
// Was all of this thread's last folder asked in batches?
bool ListedInBatches();

}  // namespace folder
