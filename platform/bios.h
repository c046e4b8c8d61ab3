// BIOS services of the machine: teletype output into the text video memory, the keyboard,
// the memory size.
#pragma once

#include <cstdint>

#include "platform/machine.h"

// INT 10h function 0Eh: writes a character at the cursor of the active page and moves it;
// bell, backspace, carriage return and line feed act as the BIOS has them.
void BiosTeletype(Machine& m, uint8_t c);
// INT 10h functions 02h and 03h on page 0 (row and column from 0).
void BiosSetCursor(Machine& m, uint8_t row, uint8_t column);
void BiosGetCursor(Machine& m, uint8_t& row, uint8_t& column);
// INT 16h functions 00h and 01h.
uint16_t BiosReadKey(Machine& m);
bool BiosKeyWaiting(Machine& m);
// INT 12h: conventional memory in KB, from the BIOS data area.
uint16_t BiosMemorySize(Machine& m);
