/*
 * Implements the plain text routines: a TextScreen holds the window and the attribute, while the
 * cursor stays the BIOS cursor of the active page, read and set on every call. Writing runs text
 * through WindowOutput and puts each shown byte with the BIOS write-cell service; clears use the
 * BIOS scroll service with the text attribute. Screen-changing routines end by notifying the
 * console, and writes are also echoed to the host when the console is a stream.
 */
#include "common/runtime/text_screen.h"

#include <string>

#include "platform/bda.h"
#include "platform/bios.h"
#include "platform/console.h"

namespace {

void Place(TextScreen& t, int row, int column) {
  BiosSetCursor(t.m, static_cast<uint8_t>(row), static_cast<uint8_t>(column),
                BiosGetMode(t.m).page);
}

void Where(TextScreen& t, int& row, int& column) {
  uint8_t r, c;
  BiosGetCursor(t.m, r, c, BiosGetMode(t.m).page);
  row = r;
  column = c;
}

}  // namespace

// At or below the bottom row the window's rows scroll up one, with the new row blanked in the
// attribute; the row itself stays.
void WindowLineFeed(Machine& m, const Window& w, uint8_t attribute, int& row) {
  if (row >= w.bottom)
    BiosScrollUp(m, 1, w.top, w.left, w.bottom, w.right, attribute);
  else
    ++row;
}

void WindowControl(Machine& m, const Window& w, uint8_t attribute, uint8_t c, int& row,
                   int& column) {
  // Bytes other than these four are ignored here.
  switch (c) {
    case '\r':
      column = w.left;
      break;
    case '\n':
      WindowLineFeed(m, w, attribute, row);
      break;
    case '\b':
      // BS only moves left, never past the left column, and erases nothing.
      if (column > w.left) --column;
      break;
    case 0x07:
      BiosTeletype(m, 0x07);
      break;
  }
}

void BiosWindowWrite(Machine& m, const Window& w, uint8_t attribute, std::string_view text,
                     uint8_t page) {
  uint8_t r, c;
  BiosGetCursor(m, r, c, page);
  // Int copies so the column can run past the right edge before WindowOutput wraps it.
  int row = r, column = c;
  WindowOutput(
      m, w, attribute, text, row, column, [&](int at_row, int at_column, std::string_view run) {
        for (unsigned char ch : run) {
          // The cursor is set to each cell before that cell is written.
          BiosSetCursor(m, static_cast<uint8_t>(at_row), static_cast<uint8_t>(at_column++), page);
          BiosWriteCell(m, ch, attribute, 1, page);
        }
      });
  // The place that WindowOutput moved on to becomes the page's cursor.
  BiosSetCursor(m, static_cast<uint8_t>(row), static_cast<uint8_t>(column), page);
}

TextScreen::TextScreen(Machine& machine) : m(machine) {
  // The attribute under the cursor, with its blink bit dropped.
  attribute = (BiosReadCell(m, BiosGetMode(m).page) >> 8) & 0x7F;
  window.right = static_cast<uint8_t>(BiosGetMode(m).columns - 1);
  // The BDA rows byte is the last row's index, which is why MakeWindow adds one.
  window.bottom = PeekByte(m, kBda, kBdaRows);
}

std::optional<Window> MakeWindow(Machine& m, int left, int top, int right, int bottom) {
  // On an 80-column screen with a BDA value of 24, corners may go up to 80 and 25.
  int columns = BiosGetMode(m).columns, rows = PeekByte(m, kBda, kBdaRows) + 1;
  if (left < 1 || top < 1 || left > right || top > bottom || right > columns || bottom > rows)
    return std::nullopt;
  return Window{static_cast<uint8_t>(left - 1), static_cast<uint8_t>(top - 1),
                static_cast<uint8_t>(right - 1), static_cast<uint8_t>(bottom - 1)};
}

bool WindowPlace(const Window& w, int x, int y, int& row, int& column) {
  // For a window whose 0-based left is 22 and top is 2, place (15, 4) is screen row 5, column 36.
  row = w.top + y - 1;
  column = w.left + x - 1;
  return row >= w.top && row <= w.bottom && column >= w.left && column <= w.right;
}

uint8_t WithForeground(uint8_t attribute, uint8_t colour) {
  // Colour 16 and up keeps its low four bits and sets blink: 0x1E gives 0x8E. Masking the
  // attribute with 0x70 keeps the background and clears the old blink.
  if (colour & 0xF0) colour = (colour & 0x0F) | 0x80;
  return static_cast<uint8_t>((attribute & 0x70) | colour);
}

uint8_t WithBackground(uint8_t attribute, uint8_t colour) {
  // Keeps the foreground and blink; only the low three bits of the colour are used.
  return static_cast<uint8_t>((attribute & 0x8F) | (colour & 7) << 4);
}

void TextGotoXY(TextScreen& t, int x, int y) {
  int row, column;
  if (WindowPlace(t.window, x, y, row, column)) Place(t, row, column);
}

int TextWhereX(TextScreen& t) {
  int row, column;
  Where(t, row, column);
  return column - t.window.left + 1;
}

int TextWhereY(TextScreen& t) {
  int row, column;
  Where(t, row, column);
  return row - t.window.top + 1;
}

void TextWindow(TextScreen& t, int left, int top, int right, int bottom) {
  if (auto w = MakeWindow(t.m, left, top, right, bottom)) {
    t.window = *w;
    Place(t, t.window.top, t.window.left);
  }
}

void TextColor(TextScreen& t, uint8_t colour) { t.attribute = WithForeground(t.attribute, colour); }

void TextBackground(TextScreen& t, uint8_t colour) {
  t.attribute = WithBackground(t.attribute, colour);
}

void TextClearScreen(TextScreen& t) {
  // A count of 0 blanks every row of the window.
  BiosScrollUp(t.m, 0, t.window.top, t.window.left, t.window.bottom, t.window.right, t.attribute);
  Place(t, t.window.top, t.window.left);
  ConsoleScreenChanged(t.m);
}

void TextClearEol(TextScreen& t) {
  int row, column;
  Where(t, row, column);
  // A cursor right of the window writes nothing; otherwise the count runs from the cursor to the
  // right edge, and the write leaves the cursor where it was.
  if (column <= t.window.right)
    BiosWriteCell(t.m, ' ', t.attribute, static_cast<uint16_t>(t.window.right - column + 1),
                  BiosGetMode(t.m).page);
  ConsoleScreenChanged(t.m);
}

void TextWrite(TextScreen& t, std::string_view text) {
  BiosWindowWrite(t.m, t.window, t.attribute, text, BiosGetMode(t.m).page);
  if (ConsoleIsStream(t.m)) ConsoleWriteHost(t.m, text);
  ConsoleScreenChanged(t.m);
}

void TextWriteLine(TextScreen& t, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  TextWrite(t, line);
}
