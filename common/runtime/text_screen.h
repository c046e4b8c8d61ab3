// Plain text output of the compiled programs that do not use the screen layer: cursor
// placement, text colours, clearing, a text window with its own scrolling and the cursor
// row, all over the BIOS video services.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/machine.h"

// A text window: screen columns and rows, 0-based and inclusive.
struct Window {
  uint8_t left, top, right, bottom;
};

// The bytes that act instead of showing (CR, LF, BS, BEL), and what they do to (row, column).
inline bool IsWindowControl(uint8_t c) { return c == '\r' || c == '\n' || c == '\b' || c == 0x07; }
void WindowControl(Machine& m, const Window& w, uint8_t attribute, uint8_t c, int& row,
                   int& column);
// LF: one row down or, on the bottom row, the window scrolled up.
void WindowLineFeed(Machine& m, const Window& w, uint8_t attribute, int& row);

// Output inside a window as the teletype has it, from (row, column), which it moves on: CR
// goes to the left column, LF one row down or, on the bottom row, scrolls the window up
// (blank row in the attribute), BS one column left within the window, BEL rings; any other
// byte is written by `put` and the cursor moves right, on to the next row after the right
// column. `put(row, column, run)` writes a run of such bytes from (row, column) on, one
// cell each: a run ends at a control byte or at the right column. `put` is called
// directly, not through a function object: every byte a screen shows passes here.
template <class Put>
void WindowOutput(Machine& m, const Window& w, uint8_t attribute, std::string_view text, int& row,
                  int& column, Put&& put) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (IsWindowControl(c)) {
      WindowControl(m, w, attribute, c, row, column);
      ++i;
      continue;
    }
    // A cursor at or past the right column shows one byte before it moves on.
    size_t room = column < w.right ? static_cast<size_t>(w.right - column + 1) : 1;
    size_t n = 1;
    while (n < room && i + n < text.size() &&
           !IsWindowControl(static_cast<unsigned char>(text[i + n])))
      ++n;
    put(row, column, text.substr(i, n));
    i += n;
    column += static_cast<int>(n);
    if (column > w.right) {
      column = w.left;
      WindowLineFeed(m, w, attribute, row);
    }
  }
}

// Output inside a window through the BIOS, from the page's cursor, which it moves on: each
// byte that shows is written with its attribute at the cursor (BIOS write character and
// attribute). The plain text routines write this way, and so does the screen layer when it
// does not write into video memory itself.
void BiosWindowWrite(Machine& m, const Window& w, uint8_t attribute, std::string_view text,
                     uint8_t page);
// A window from 1-based screen corners; nothing when they make no window on the screen.
std::optional<Window> MakeWindow(Machine& m, int left, int top, int right, int bottom);
// The screen row and column of a 1-based place in the window; false outside it.
bool WindowPlace(const Window& w, int x, int y, int& row, int& column);
// A text attribute with a new foreground 0-15 (16 and up: bright with blink) or background.
uint8_t WithForeground(uint8_t attribute, uint8_t colour);
uint8_t WithBackground(uint8_t attribute, uint8_t colour);

struct TextScreen {
  explicit TextScreen(Machine& machine);  // takes the attribute under the cursor
  Machine& m;
  uint8_t attribute = 0x07;
  Window window{0, 0, 79, 24};  // the whole screen at start
};

// Positions inside the window, 1-based; a place outside the window is ignored.
void TextGotoXY(TextScreen& t, int x, int y);
int TextWhereX(TextScreen& t);
int TextWhereY(TextScreen& t);
// Output from here on keeps to the window (1-based screen corners); the cursor goes to its
// top left. Corners that do not make a window on the screen are ignored.
void TextWindow(TextScreen& t, int left, int top, int right, int bottom);
// Foreground 0-15 (16 and up blink), background 0-7.
void TextColor(TextScreen& t, uint8_t colour);
void TextBackground(TextScreen& t, uint8_t colour);
// Blanks the window in the text attribute and puts the cursor at its top left.
void TextClearScreen(TextScreen& t);
// Blanks from the cursor to the window's right edge; the cursor stays.
void TextClearEol(TextScreen& t);
// Writes at the cursor in the text attribute: CR, LF, BS and BEL act, a full window row
// continues on the next, and a line feed on the bottom row scrolls the window up.
void TextWrite(TextScreen& t, std::string_view text);
void TextWriteLine(TextScreen& t, std::string_view text = {});
