// The command runner and its drive helpers: starting another program from a running one,
// and the small drive and file questions that the shell, the cleaners and the tree runner ask.
#pragma once

#include <string_view>

#include "platform/machine.h"

// Is there a file of that name that opens for reading and writing (DOS open mode 2)? A
// read-only file therefore counts as missing; an empty name is no file.
bool FileExists(Machine& m, std::string_view name);
// Makes the drive of the letter current ("c" counts as "C"); letters above "z", characters
// that give no drive from A to Z and drives that do not exist change nothing.
void SelectDriveLetter(Machine& m, char letter);
// The current drive as "A".."Z".
char CurrentDriveLetter(Machine& m);
