// COMMAND: the toolkit's command interpreter. It runs the toolkit's own programs on the
// machine it runs on, never a host program.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/machine.h"

// The interpreter's own code and data, in paragraphs; it gives the rest of its block back.
constexpr uint16_t kInterpreterParagraphs = 0x100;

// "/C" (any case) and the rest of the words as one command line: runs it and ends with the
// program's exit code (1 when there is no such program). With no "/C": a prompt that takes
// commands until EXIT.
int CommandMain(Machine& m, std::span<const std::string> args);
