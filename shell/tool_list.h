// The shell's tool list and help text: read once at start from ormx.dat and ormx.hlp in the
// current directory into fixed tables.
#pragma once

#include <array>
#include <string>

#include "common/screen/screen.h"

// Slot 0 of each table is a start marker; tools and help lines are slots 1 and up, and at
// most 19 are read (the rest of a longer file is ignored).
constexpr int kToolSlots = 21, kHelpSlots = 21;
constexpr int kMostTools = 19, kMostHelpLines = 19;
constexpr size_t kToolLineMax = 80;

struct ToolEntry {
  std::string name;     // the entry text in the tool window; its first character is the hot key
  std::string command;  // run with a blank, the work drive and ":" appended
  std::string hint;     // shown on row 25 while the entry is highlighted
};

struct ToolList {
  std::array<ToolEntry, kToolSlots> tools;
  int tool_count = 0;
  std::array<std::string, kHelpSlots> help;
  int help_count = 0;
};

// Reads ormx.dat (entries of four lines: name, command, hint, one unused; ended by an empty
// name, the end of the file or Ctrl-Z) and ormx.hlp (lines up to the one that is exactly
// "*", or the end of the file). Lines keep their first 80 characters. A missing file (or
// one that does not open for reading and writing) is reported on the screen and ends the
// program with exit code 0.
void LoadToolList(Screen& s, ToolList& list);
