// A small screen program for the terminal tests: a marker that the arrow keys move, and
// the names of the keys read so far; Esc ends it, "X" fails with an exception and "!" with a
// fatal signal, as a crash would.
#include <csignal>
#include <stdexcept>
#include <string>

#include "common/screen/screen.h"
#include "platform/program.h"

namespace {

std::string KeyName(uint8_t scan) {
  switch (scan) {
    case 0x48:
      return "Up";
    case 0x50:
      return "Down";
    case 0x4B:
      return "Left";
    case 0x4D:
      return "Right";
    case 0x47:
      return "Home";
    case 0x4F:
      return "End";
    case 0x49:
      return "PgUp";
    case 0x51:
      return "PgDn";
    case 0x52:
      return "Ins";
    case 0x53:
      return "Del";
    default:
      if (scan >= 0x3B && scan <= 0x44) return "F" + std::to_string(scan - 0x3A);
      return "?" + std::to_string(scan);
  }
}

int ScreenKeysMain(Machine& m, std::span<const std::string>) {
  Screen s(m);
  ScreenInit(s);
  s.attribute = 0x1F;
  ClearWindow(s);
  DrawFrame(s, 1, 1, 80, 25, 0x1E, 0x1E, " Keys ");
  int x = 40, y = 12;
  std::string log = "Keys:";
  while (true) {
    WriteCells(s, "@", y, x, 0x4F);
    WriteCells(s, log, 24, 3, 0x1F);
    MoveCursor(s, x, y);
    uint8_t c = GetKey(s);
    if (c == 0x1B) break;
    if (c == 'X') throw std::runtime_error("the test asked for a failure");
    if (c == '!') std::raise(SIGSEGV);
    WriteCells(s, " ", y, x, 0x1F);
    std::string name = c == 0 ? KeyName(GetKey(s)) : std::string(1, static_cast<char>(c));
    if (name == "Up" && y > 2) --y;
    if (name == "Down" && y < 23) ++y;
    if (name == "Left" && x > 2) --x;
    if (name == "Right" && x < 79) ++x;
    log += " " + name;
  }
  PlaceCursor(s, 1, 25);
  return 0;
}

}  // namespace

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) {
  return HostMain({.entry = ScreenKeysMain, .screen = true}, kOwnSize, nullptr, argc, argv);
}
