// BIOS services of the machine: the video functions of interrupt 10h over the text video
// memory, the keyboard of interrupt 16h, the memory size of interrupt 12h.
#pragma once

#include <cstdint>

#include "platform/machine.h"

// Makes the machine a PC with this display adapter: mode 7 on an MDA, mode 3 on the
// others, a blank screen and the cursor at the top left.
void SetAdapter(Machine& m, Adapter adapter);

// The segment of the active page's video memory: B000h in mode 7, else B800h plus the page
// start of the BIOS data area.
uint16_t VideoSegment(Machine& m);

// INT 10h function 00h: sets a text mode (0-3, 7), clears the screen, homes the cursor.
void BiosSetMode(Machine& m, uint8_t mode);
// INT 10h function 01h: cursor shape (start and end scan line; start bit 5 hides it).
void BiosSetCursorShape(Machine& m, uint8_t start, uint8_t end);
// INT 10h functions 02h and 03h (row and column from 0).
void BiosSetCursor(Machine& m, uint8_t row, uint8_t column, uint8_t page = 0);
void BiosGetCursor(Machine& m, uint8_t& row, uint8_t& column, uint8_t page = 0);
struct CursorState {
  uint8_t row, column;
  uint8_t start, end;  // the cursor type (CH, CL)
};
CursorState BiosReadCursor(Machine& m, uint8_t page = 0);
// INT 10h functions 06h and 07h: scrolls the rectangle up or down; 0 lines blanks it.
void BiosScrollUp(Machine& m, uint8_t lines, uint8_t top, uint8_t left, uint8_t bottom,
                  uint8_t right, uint8_t attribute);
void BiosScrollDown(Machine& m, uint8_t lines, uint8_t top, uint8_t left, uint8_t bottom,
                    uint8_t right, uint8_t attribute);
// INT 10h function 08h: character (low byte) and attribute (high byte) at the cursor.
uint16_t BiosReadCell(Machine& m, uint8_t page = 0);
// INT 10h function 09h: writes a character and attribute count times from the cursor,
// which does not move.
void BiosWriteCell(Machine& m, uint8_t c, uint8_t attribute, uint16_t count, uint8_t page = 0);
// INT 10h function 0Eh: writes a character at the cursor of the active page and moves it;
// bell, backspace, carriage return and line feed act as the BIOS has them.
void BiosTeletype(Machine& m, uint8_t c);
// INT 10h function 0Fh.
struct VideoMode {
  uint8_t mode, columns, page;
};
VideoMode BiosGetMode(Machine& m);

// The adapter answers that programs use to tell adapters apart. Each returns the registers
// as they come back; a call the adapter does not know leaves them as they were passed.
// 12h with BL = 10h: EGA information (BH mono, BL memory, CX switches and features).
struct EgaInformation {
  uint8_t bh, bl;
  uint16_t cx;
};
EgaInformation BiosEgaInformation(Machine& m, uint16_t bx, uint16_t cx);
// 12h with BL = 32h: video addressing; AL comes back 12h where supported (MCGA, VGA).
uint8_t BiosVideoAddressing(Machine& m, uint8_t al);
// 1Ah with AL = 00h: display combination; AL comes back 1Ah where supported (MCGA, VGA).
struct DisplayCombination {
  uint8_t al, active, alternate;
};
DisplayCombination BiosDisplayCombination(Machine& m, uint8_t al);
// 1Ch with AL = 00h: size of the video state buffer; AL comes back 1Ch on a VGA only.
uint8_t BiosVideoStateSize(Machine& m, uint8_t al, uint16_t cx);

// INT 16h functions 00h and 01h: character in the low byte, scan code in the high byte; an
// extended key has character 0. A Ctrl-Break key (0000h) raises interrupt 1Bh first.
uint16_t BiosReadKey(Machine& m);
bool BiosKeyWaiting(Machine& m);
// Empties the keyboard buffer.
void BiosFlushKeyboard(Machine& m);
// Ctrl-Break typed on the terminal reaches the keyboard handler (INT 1Bh) when the keyboard
// is looked at: a program that checks for a break looks at it here.
void BiosPollBreak(Machine& m);
// INT 12h: conventional memory in KB, from the BIOS data area.
uint16_t BiosMemorySize(Machine& m);
