// The host process a program runs in: made safe before anything else is opened, and the host
// files that one run must have to itself.
#pragma once

#include <string>
#include <string_view>

// Standard input, output and error that were closed at start are opened on /dev/null, so a
// disk image or report opened later never takes their numbers (and gets console bytes or is
// read as keys); a reader that closed the output pipe makes writes fail rather than ending
// the process, so a repair under way always finishes.
void PrepareHostProcess();

// A host value (a setting, a path, a command-line word) as a line on standard error shows
// it: control bytes as \xNN, so that none reaches the terminal, and a value longer than
// kShownValueMax bytes cut there, followed by its length.
constexpr size_t kShownValueMax = 160;
std::string ShownValue(std::string_view value);

// An errno as the rest of a line on standard error: "permission denied".
std::string ErrnoText(int e);
