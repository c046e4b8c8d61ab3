// CHK2889: repairs the .EXE files of the current directory that carry the 2889 virus.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/machine.h"

// The virus body is the last 2881 bytes of the file; files below 3000 bytes are not examined.
constexpr uint32_t k2889Body = 2881, k2889SmallestExamined = 3000;
// Do the first bytes of the body (the file's last 2881 bytes) carry the virus's mark?
bool Carries2889(std::span<const uint8_t> body);

int Chk2889Main(Machine& m, std::span<const std::string> args);
