#include "platform/bios.h"

#include "platform/console.h"

namespace {

uint16_t VideoSegment(Machine& m) { return PeekByte(m, 0x40, 0x49) == 7 ? 0xB000 : 0xB800; }

void ScrollUp(Machine& m, uint8_t columns, uint8_t rows, uint8_t attribute) {
  uint16_t seg = VideoSegment(m);
  uint16_t base = PeekWord(m, 0x40, 0x4E);
  for (uint32_t row = 1; row < rows; ++row)
    for (uint32_t col = 0; col < columns; ++col)
      PokeWord(m, seg, base + ((row - 1) * columns + col) * 2,
               PeekWord(m, seg, base + (row * columns + col) * 2));
  for (uint32_t col = 0; col < columns; ++col)
    PokeWord(m, seg, base + ((rows - 1) * columns + col) * 2, 0x20 | attribute << 8);
}

}  // namespace

void BiosSetCursor(Machine& m, uint8_t row, uint8_t column) {
  PokeByte(m, 0x40, 0x50, column);
  PokeByte(m, 0x40, 0x51, row);
}

void BiosGetCursor(Machine& m, uint8_t& row, uint8_t& column) {
  column = PeekByte(m, 0x40, 0x50);
  row = PeekByte(m, 0x40, 0x51);
}

void BiosTeletype(Machine& m, uint8_t c) {
  uint8_t columns = PeekByte(m, 0x40, 0x4A);
  uint8_t rows = PeekByte(m, 0x40, 0x84) + 1;
  if (columns == 0) columns = 80;
  uint8_t row, col;
  BiosGetCursor(m, row, col);
  uint16_t seg = VideoSegment(m);
  uint16_t base = PeekWord(m, 0x40, 0x4E);
  switch (c) {
    case 0x07:
      return;  // the bell reaches the host with the console bytes
    case 0x08:
      if (col > 0) --col;
      break;
    case 0x0D:
      col = 0;
      break;
    case 0x0A:
      ++row;
      break;
    default:
      PokeByte(m, seg, base + (row * columns + col) * 2, c);
      if (++col >= columns) {
        col = 0;
        ++row;
      }
  }
  if (row >= rows) {
    uint8_t attribute = PeekByte(m, seg, base + ((rows - 1) * columns + col) * 2 + 1);
    ScrollUp(m, columns, rows, attribute);
    row = rows - 1;
  }
  BiosSetCursor(m, row, col);
}

uint16_t BiosReadKey(Machine& m) { return ConsoleReadKey(m); }
bool BiosKeyWaiting(Machine& m) { return ConsoleKeyWaiting(m); }
uint16_t BiosMemorySize(Machine& m) { return PeekWord(m, 0x40, 0x13); }
