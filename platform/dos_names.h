// 8.3 names: validation, the 11-character directory form, and wildcard matching.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

using FcbName = std::array<char, 11>;

// Whether c may stand in an 8.3 name (after upper-casing).
bool IsDosNameChar(unsigned char c);
// A component typed by a program as DOS stores it: upper case, name cut at 8 and extension
// at 3 characters as DOS cuts them; nullopt when it holds a character DOS refuses.
// Wildcards are kept when allowed.
std::optional<std::string> NormalizeDosName(std::string_view component, bool allow_wildcards);
// Whether a host name is already a valid 8.3 name (any case, nothing to cut).
bool IsStrict83(std::string_view name);
// "NAME.EXT" -> "NAME    EXT", with "*" spread into "?".
FcbName ToFcb(std::string_view name);
// Whether a name matches a pattern in the 11-character form, "?" matching any character.
bool FcbMatch(const FcbName& pattern, const FcbName& name);
