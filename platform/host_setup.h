// Building a machine from the host environment: DOS_DRIVES, DOS_START, DOS_MEMORY,
// DOS_PRINTER, DOS_SPEAKER, DOS_CODEPAGE.
#pragma once

#include <optional>
#include <string>

#include "platform/machine.h"

// A malformed setting: one line naming the variable. Empty when all is well.
using HostError = std::optional<std::string>;

HostError SetUpMachineFromEnvironment(Machine& m, int default_codepage);
