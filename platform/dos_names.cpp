/*
 * Checks and converts DOS file names: a table of allowed characters below 80h backs IsDosNameChar,
 * which both the normalizer and the strict 8.3 test use, while ToFcb and FcbMatch turn names into
 * the 11-byte blank-padded form and compare them with '?' as a wildcard.
 */
#include "platform/dos_names.h"

#include <array>
#include <string_view>

namespace {

// The characters below 80h that a name may hold: no control character, none of these.
constexpr auto kNameChars = [] {
  std::array<bool, 0x80> allowed{};
  // Every byte from 20h up starts allowed and the listed punctuation is then removed; control
  // bytes stay false, and bytes from 80h up are allowed without the table.
  for (int c = 0x20; c < 0x80; ++c) allowed[c] = true;
  for (char c : std::string_view(" \"*+,./:;<=>?[\\]|"))
    allowed[static_cast<unsigned char>(c)] = false;
  return allowed;
}();

}  // namespace

bool IsDosNameChar(unsigned char c) { return c >= 0x80 || kNameChars[c]; }

std::optional<std::string> NormalizeDosName(std::string_view component, bool allow_wildcards) {
  if (component == "." || component == "..") return std::string(component);
  size_t dot = component.find('.');
  std::string_view base = component.substr(0, dot);
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
  // A second dot is refused, so "A.B.C" yields nothing.
  if (ext.find('.') != std::string_view::npos) return std::nullopt;
  // An empty base passes only with wildcards allowed and an extension present, so ".TXT" gives
  // ".TXT".
  if (base.empty() && !(allow_wildcards && !ext.empty())) return std::nullopt;
  // Both parts go into one string: "NAME", then ".EXT" when there is one.
  std::string out;
  // Every character is checked even past the limit, so a bad one anywhere refuses the name, but
  // only the first `limit` are kept: "longfilename.text" becomes "LONGFILE.TEX".
  auto take = [&](std::string_view part, size_t limit) {
    size_t end = out.size() + limit;
    for (unsigned char c : part) {
      if (c >= 'a' && c <= 'z') c -= 0x20;
      bool wild = c == '*' || c == '?';
      if (!(IsDosNameChar(c) || (allow_wildcards && wild))) return false;
      if (out.size() < end) out += static_cast<char>(c);
    }
    return true;
  };
  if (!take(base, 8)) return std::nullopt;
  if (!ext.empty()) {
    out += '.';
    if (!take(ext, 3)) return std::nullopt;
  }
  return out;
}

bool IsStrict83(std::string_view name) {
  if (name == "." || name == "..") return false;
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  // A trailing dot with no extension, as in "NAME.", is not strict 8.3.
  if (dot != std::string_view::npos && ext.empty()) return false;
  // Host bytes above 7Fh are UTF-8, not a DOS code page: such names get an alias.
  for (unsigned char c : base)
    if (!IsDosNameChar(c) || c >= 0x80) return false;
  for (unsigned char c : ext)
    if (!IsDosNameChar(c) || c >= 0x80) return false;
  return true;
}

FcbName ToFcb(std::string_view name) {
  FcbName out;
  out.fill(' ');
  if (name == "." || name == "..") {
    for (size_t i = 0; i < name.size(); ++i) out[i] = '.';
    return out;
  }
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  auto fill = [&](std::string_view part, size_t at, size_t width) {
    for (size_t i = 0; i < part.size() && i < width; ++i) {
      // "*.C" gives eight '?' then "C" and two blanks; characters past a field's width are
      // dropped.
      if (part[i] == '*') {
        for (size_t j = i; j < width; ++j) out[at + j] = '?';
        return;
      }
      char c = part[i];
      if (c >= 'a' && c <= 'z') c -= 0x20;
      out[at + i] = c;
    }
  };
  fill(base, 0, 8);
  fill(ext, 8, 3);
  return out;
}

bool FcbMatch(const FcbName& pattern, const FcbName& name) {
  for (size_t i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  return true;
}
