// ORMX: the menu shell. It finds the drives, lets the user choose the one to test, runs the
// tools of its tool list on it (one, or all in turn), shows its help text and at the end how
// long the user worked with it.
#pragma once

#include <span>
#include <string>

#include "platform/machine.h"

int OrmxMain(Machine& m, std::span<const std::string> args);
