// The host terminal under the console: raw key input, shared by the keyboard and the
// screen drawing.
#pragma once

#include "platform/machine.h"

// Keys one by one without echo. A screen program is in this mode from its start so that
// typing does not disturb the screen; Ctrl-C stays a signal until the program reads keys
// (`keep_signals`).
void EnterRawMode(Machine& m, bool keep_signals = false);
