// TRAVEX: runs one command in every directory of a drive, the root first and each directory
// before its subdirectories, so that a tool that works on the current directory covers a disk.
#pragma once

#include <span>
#include <string>

#include "platform/machine.h"

// The words of the command, then the drive ("A:"; only its first character counts). The
// first word names a program in the directory TRAVEX starts in. Exit code 0 in every case.
int TravexMain(Machine& m, std::span<const std::string> args);
