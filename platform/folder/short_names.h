// The DOS names of a host folder's entries: valid 8.3 names as they are, long ones as
// numbered aliases ("LONGNAME.TEXT" -> "LONGNA~1.TEX").
#pragma once

#include <string>
#include <vector>

namespace folder {

// The DOS name of each host name of one folder, given in byte order (as sorted by
// std::string), in the same order. A valid 8.3 name keeps its name in upper case (the first of
// several case variants); every other name gets an alias, numbered in the byte order of the
// host names from the first number that no name of the folder takes.
std::vector<std::string> ShortNames(const std::vector<std::string>& sorted_host_names);

}  // namespace folder
