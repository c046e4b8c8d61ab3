// Console input and output, and the end of a program (which Ctrl-C brings).
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"

void DosConsoleWrite(Machine& m, std::string_view bytes) {
  for (unsigned char c : bytes) BiosTeletype(m, c);
  if (m.console.stream) ConsoleWriteHost(m, bytes);
}

namespace {

bool IsBreak(uint16_t key) { return key == kKeyCtrlBreak || (key & 0xFF) == 0x03; }

// The console functions check for Ctrl-C (Ctrl-Break): DOS ends the program, as its
// default handler does, after showing "^C".
[[noreturn]] void Break(Machine& m) {
  DosConsoleWrite(m, "^C\r\n");
  DosExit(m, 0);
}

}  // namespace

uint8_t DosReadKeyNoEcho(Machine& m) {
  if (m.console.pending_scan >= 0) {
    uint8_t scan = m.console.pending_scan;
    m.console.pending_scan = -1;
    return scan;
  }
  ConsoleFlush(m);
  uint16_t key = ConsoleReadKey(m);
  if (IsBreak(key)) Break(m);
  if ((key & 0xFF) == 0 || (key & 0xFF) == 0xE0) {
    if ((key & 0xFF) == 0) m.console.pending_scan = key >> 8;
    return key & 0xFF;
  }
  return key & 0xFF;
}

uint8_t DosReadKeyEcho(Machine& m) {
  uint8_t c = DosReadKeyNoEcho(m);
  if (c != 0) DosConsoleOutput(m, c);
  return c;
}

bool DosKeyWaiting(Machine& m) {
  if (m.console.pending_scan >= 0) return true;
  ConsoleFlush(m);
  if (!ConsoleKeyWaiting(m)) return false;
  if (IsBreak(m.console.keys.front())) {
    m.console.keys.pop_front();
    Break(m);
  }
  return true;
}

void DosConsoleOutput(Machine& m, uint8_t c) {
  char ch = static_cast<char>(c);
  DosConsoleWrite(m, std::string_view(&ch, 1));
}

std::string DosLineInput(Machine& m, uint8_t max_chars) {
  std::string line;
  while (true) {
    uint8_t c = DosReadKeyNoEcho(m);
    if (c == 0) {
      DosReadKeyNoEcho(m);  // the scan code of an extended key: ignored
      continue;
    }
    if (c == '\r') {
      DosConsoleOutput(m, '\r');
      return line;
    }
    if (c == 0x08) {
      if (!line.empty()) {
        line.pop_back();
        DosConsoleWrite(m, "\b \b");
      }
      continue;
    }
    if (line.size() >= max_chars) {
      DosConsoleOutput(m, 0x07);
      continue;
    }
    line += static_cast<char>(c);
    DosConsoleOutput(m, c);
  }
}

void DosExit(Machine&, uint8_t code) { throw ProgramExit{code}; }
