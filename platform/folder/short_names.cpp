#include "platform/folder/short_names.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/dos_names.h"

namespace folder {
namespace {

// Up to `limit` characters of a host name part as DOS may hold them: upper case, "_" for a
// character DOS refuses (one per UTF-8 character, not per byte), spaces and dots left out.
std::string Clean(const std::string& s, size_t limit) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= limit) break;
    if (c >= 0x80 && c < 0xC0) continue;
    if (c >= 'a' && c <= 'z') c -= 0x20;
    if (c >= 0x80 || !IsDosNameChar(c)) {
      if (c == ' ' || c == '.') continue;
      c = '_';
    }
    out += static_cast<char>(c);
  }
  return out;
}

// "LONGNAME.TEXT" -> "LONGNA~1.TEX", the first number not taken (numbers below `next`'s for
// the same stem are taken already).
std::string Alias(const std::string& host, const std::set<std::string>& used,
                  std::map<std::string, int>& next) {
  size_t dot = host.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? host : host.substr(0, dot);
  std::string tail = dot == std::string::npos || dot == 0 ? std::string() : host.substr(dot + 1);
  std::string base = Clean(stem, 8), ext = Clean(tail, 3);
  if (base.empty()) base = "_";
  int& n = next[base + "." + ext];
  for (n = std::max(n, 1); n < 1000000; ++n) {
    std::string number = "~" + std::to_string(n);
    std::string name = base.substr(0, 8 - number.size()) + number;
    if (!ext.empty()) name += "." + ext;
    if (!used.count(name)) {
      ++n;
      return name;
    }
  }
  return base;
}

}  // namespace

std::vector<std::string> ShortNames(const std::vector<std::string>& sorted_host_names) {
  const std::vector<std::string>& hosts = sorted_host_names;
  std::vector<std::string> names(hosts.size());
  std::set<std::string> used;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!IsStrict83(hosts[i])) continue;
    std::string upper = *NormalizeDosName(hosts[i], false);
    if (used.insert(upper).second) names[i] = upper;
  }
  // Numbering goes on from the last number each alias stem took: one pass over the names,
  // however many long names share their first characters.
  std::map<std::string, int> next_number;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!names[i].empty()) continue;
    names[i] = Alias(hosts[i], used, next_number);
    used.insert(names[i]);
  }
  return names;
}

}  // namespace folder
