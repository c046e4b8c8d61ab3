// Clean copies: each container with a finding copied below a folder and cured there by the
// toolkit's own programs, run in-process on a machine over the copy. The originals are only
// ever read.
#pragma once

#include <string>
#include <vector>

#include "collection/scan.h"

struct RepairOptions {
  std::string into;            // the folder the copies go to
  std::string program_folder;  // where the toolkit's program files are (their self-tests)
  ScanLimits limits;
  unsigned jobs = 1;
};

// Copies, cures and checks again; sets each finding's repair ("cured" or "left") and why.
// False when a copy could not be written.
bool RepairInto(std::vector<Finding>& findings, const RepairOptions& options);

// The place below `into` of a host path or member path: "/" and "." parts dropped, ".."
// parts dropped, so nothing lands outside it.
std::string CopyPlace(const std::string& into, const std::string& path);
