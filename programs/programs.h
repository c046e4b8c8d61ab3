// The program table: every toolkit program by its DOS name, so that one program can start
// another on the same machine, and the few lines of each program's host main.
#pragma once

#include <span>
#include <string_view>

#include "platform/program.h"

// The records of all toolkit programs.
std::span<const ProgramRecord> ToolkitPrograms();
// A program by its file name: any case, with or without ".COM"/".EXE" (drive and path are
// the caller's to strip); null when the toolkit has no such program.
const ProgramRecord* FindToolkitProgram(std::string_view name);
// The host main of the program named `dos_name` in the table.
int ToolkitMain(std::string_view dos_name, const volatile char* own_size_field, int argc,
                char** argv);
