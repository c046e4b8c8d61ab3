// TALMEK: guards the three system files of the current drive with a status file of their
// sizes and time stamps and with byte-for-byte copies in a randomly named directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/machine.h"

// The key that hides the comparison directory's name in the status file; the setting
// TALMEK_KEY (0-255, decimal or 0x hex) changes it for writing and reading alike.
constexpr uint8_t kDefaultDirectoryKey = 0x4B;
constexpr const char* kDirectoryKeyVariable = "TALMEK_KEY";
// The key from the environment; nothing when the setting is malformed.
std::optional<uint8_t> DirectoryKeyFromEnvironment();
// Checked before the machine is built: the error line for a malformed TALMEK_KEY, or null.
const char* TalmekCheckHostSettings();

int TalmekMain(Machine& m, std::span<const std::string> args);
