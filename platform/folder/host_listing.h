// A folder of a folder drive read from the host: its entries, their DOS names and attributes.
#pragma once

#include <memory>
#include <string>

#include "platform/folder/attributes.h"
#include "platform/folder/host_root.h"
#include "platform/folder/listing_cache.h"

namespace folder {

// Reads the folder `rel` beneath the root: its regular files and folders under 4 GiB (links
// only where they stay inside), named by ShortNames, sorted by DOS name, with "." and ".."
// first below the root.
DosResult<std::shared_ptr<Listed>> ReadHostFolder(const Root& root, Attributes& attributes,
                                                  const std::string& rel);

}  // namespace folder
