// The host side of the console: output bytes to the terminal or a pipe through the code
// page, keys decoded from a raw terminal or from piped standard input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine.h"

// BIOS key codes: scan code in the high byte, character in the low byte.
constexpr uint16_t kKeyEnter = 0x1C0D, kKeyEsc = 0x011B, kKeyBackspace = 0x0E08, kKeyTab = 0x0F09,
                   kKeyUp = 0x4800, kKeyDown = 0x5000, kKeyLeft = 0x4B00, kKeyRight = 0x4D00,
                   kKeyHome = 0x4700, kKeyEnd = 0x4F00, kKeyPgUp = 0x4900, kKeyPgDn = 0x5100,
                   kKeyIns = 0x5200, kKeyDel = 0x5300, kKeyF1 = 0x3B00, kKeyCtrlBreak = 0x0000;

// Sets up the console on the host's standard input and output.
void ConsoleAttachHost(Machine& m);
// Scripted keys for tests: the bytes are decoded as piped standard input would be.
void ConsoleScriptKeys(Machine& m, std::string_view bytes);

// Sends console bytes to the host output (stream programs), through the code page.
void ConsoleWriteHost(Machine& m, std::string_view bytes);
void ConsoleFlush(Machine& m);
// Does console output stream to the host (a stream program's run), rather than only to the
// screen that the terminal shows?
bool ConsoleIsStream(const Machine& m);
// Shows the bytes from now on through another code page.
void ConsoleSetCodepage(Machine& m, int codepage);
// Restores the terminal (raw mode off, colours reset, cursor shown and below the drawn
// screen); safe to call more than once, also from a signal handler.
void ConsoleRestore(Machine& m);

// The 80 x 25 screen on the host. A screen program's console shows the machine's video
// memory: drawn in the terminal as it changes when standard output is one, else written
// once at the end (ConsoleFinishScreen).
void ConsoleUseScreen(Machine& m);
// Video memory changed: draws it when the last drawing is a moment old.
void ConsoleScreenChanged(Machine& m);
// Draws what changed on the screen and where the cursor is, now.
void ConsoleSync(Machine& m);
// At the end of a screen program: the last drawing, or the final screen written to
// standard output as text (one line per row, trailing blanks removed).
void ConsoleFinishScreen(Machine& m);
// The screen's rows as host text (UTF-8), trailing blanks removed.
std::string ScreenText(Machine& m);
// The bell of the BIOS teletype, on the terminal that shows the screen.
void ConsoleBell(Machine& m);
// A program waits for a key: draw the screen and rest until input comes or a moment
// passes; with no keys left to come the whole run ends (RunAbort, kKeysRanOutStatus).
void ConsoleIdle(Machine& m);

// The BIOS keyboard: is a key waiting; read one (waits). When scripted or piped keys have
// run out while the program waits, the whole run ends with a message on standard error.
bool ConsoleKeyWaiting(Machine& m);
uint16_t ConsoleReadKey(Machine& m);

// The UTF-8 text that a byte of the given code page shows as.
std::string_view CodePageGlyph(int codepage, uint8_t byte);

// Status with which the run ends when its scripted keys have run out.
constexpr int kKeysRanOutStatus = 255;
