// Clean copies: each container with a finding copied below a folder and cured there by the
// toolkit's own programs, run in-process on a machine over the copy. The originals are only
// ever read, and nothing that exists is ever opened for writing.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "collection/scan.h"

struct RepairOptions {
  std::string into;            // the folder the copies go to
  std::string program_folder;  // where the toolkit's program files are (their self-tests)
  ScanContext context;         // bounds for reading archives and scanning copies again
  unsigned jobs = 1;
};

// Why `into` may not take copies of the inputs: it is one of them, lies inside one or holds
// one (compared by resolved path and by device and inode); "" when it may.
std::string RepairFolderOverlap(const std::string& into, const std::vector<std::string>& inputs);

// Copies, cures and checks again; sets each finding's repair outcome. False when a copy could
// not be written.
bool RepairInto(std::vector<Finding>& findings, const RepairOptions& options);
