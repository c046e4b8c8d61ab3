// The keyboard side of the console: bytes from a raw terminal, from piped standard input or
// from a test's script, decoded into BIOS key codes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/terminal.h"

namespace {

// Reads what the host has for us; waits up to timeout_ms (-1: until something or the end).
void Fill(Machine& m, int timeout_ms) {
  Console& c = m.console;
  if (c.in_eof || c.in_fd < 0) {
    c.in_eof = true;
    return;
  }
  EnterRawMode(m);
  struct pollfd p {
    c.in_fd, POLLIN, 0
  };
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(c.in_fd, buf, sizeof buf);
  if (n <= 0) {
    c.in_eof = true;
    return;
  }
  c.pending.append(buf, n);
}

constexpr uint8_t kScanOfAscii[128] = {
    // 00-1F: control keys (Ctrl+letter carries the letter's scan code)
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x0E, 0x0F, 0x24, 0x25, 0x26, 0x1C, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x01, 0x2B, 0x1B, 0x07, 0x0C,
    // 20-3F
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    // 40-5F
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    // 60-7F
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29, 0x0E};

struct Sequence {
  const char* text;  // after ESC
  uint16_t key;
};
constexpr Sequence kSequences[] = {
    {"[A", kKeyUp},   {"[B", kKeyDown},  {"[C", kKeyRight}, {"[D", kKeyLeft},  {"OA", kKeyUp},
    {"OB", kKeyDown}, {"OC", kKeyRight}, {"OD", kKeyLeft},  {"[H", kKeyHome},  {"[F", kKeyEnd},
    {"OH", kKeyHome}, {"OF", kKeyEnd},   {"[1~", kKeyHome}, {"[4~", kKeyEnd},  {"[7~", kKeyHome},
    {"[8~", kKeyEnd}, {"[2~", kKeyIns},  {"[3~", kKeyDel},  {"[5~", kKeyPgUp}, {"[6~", kKeyPgDn},
    {"OP", 0x3B00},   {"OQ", 0x3C00},    {"OR", 0x3D00},    {"OS", 0x3E00},    {"[11~", 0x3B00},
    {"[12~", 0x3C00}, {"[13~", 0x3D00},  {"[14~", 0x3E00},  {"[15~", 0x3F00},  {"[17~", 0x4000},
    {"[18~", 0x4100}, {"[19~", 0x4200},  {"[20~", 0x4300},  {"[21~", 0x4400},  {"[[A", 0x3B00},
    {"[[B", 0x3C00},  {"[[C", 0x3D00},   {"[[D", 0x3E00},   {"[[E", 0x3F00},
};

// Decodes one key from the front of the pending bytes; false when more bytes are needed.
bool DecodeOne(Console& c, bool more_may_come) {
  if (c.pending.empty()) return false;
  unsigned char b = c.pending[0];
  if (b == 0x1B) {
    std::string_view rest = std::string_view(c.pending).substr(1);
    bool prefix_of_some = false;
    for (const auto& s : kSequences) {
      std::string_view t = s.text;
      if (rest.substr(0, t.size()) == t) {
        c.keys.push_back(s.key);
        c.pending.erase(0, 1 + t.size());
        return true;
      }
      if (t.substr(0, rest.size()) == rest) prefix_of_some = true;
    }
    if (prefix_of_some && more_may_come) return false;
    if (!rest.empty() && rest[0] == '[') {
      // Another control sequence: with Shift, Ctrl or Alt ("ESC [ 1 ; 5 A") it is the key
      // without them; one that names no key of the PC keyboard is dropped whole.
      size_t end = 1;
      while (end < rest.size() && rest[end] >= 0x30 && rest[end] <= 0x3F) ++end;
      if (end == rest.size()) {
        if (more_may_come) return false;
      } else if (rest[end] >= 0x40 && rest[end] <= 0x7E) {
        std::string_view params = rest.substr(1, end - 1);
        std::string base = "[";
        std::string_view first = params.substr(0, params.find(';'));
        if (rest[end] == '~' || first != "1") base += first;
        base += rest[end];
        for (const auto& q : kSequences)
          if (base == q.text) c.keys.push_back(q.key);
        c.pending.erase(0, 2 + end);
        return true;
      }
    }
    c.keys.push_back(kKeyEsc);
    c.pending.erase(0, 1);
    return true;
  }
  c.pending.erase(0, 1);
  if (b == '\n' || b == '\r') {
    c.keys.push_back(kKeyEnter);
  } else if (b == 0x7F || b == 0x08) {
    c.keys.push_back(kKeyBackspace);
  } else if (b == 0x03) {
    c.keys.push_back(kKeyCtrlBreak);  // Ctrl-C on the terminal is Ctrl-Break
  } else if (b < 0x80) {
    c.keys.push_back(kScanOfAscii[b] << 8 | b);
  } else {
    c.keys.push_back(b);  // a byte of the code page, typed through Alt and the keypad
  }
  return true;
}

// Decodes what is pending; on a terminal an Esc waits a moment for the rest of a sequence.
void Decode(Machine& m) {
  Console& c = m.console;
  while (!c.pending.empty()) {
    bool more = !c.in_eof && c.in_fd >= 0;
    if (DecodeOne(c, more)) continue;
    if (!more) break;
    size_t before = c.pending.size();
    Fill(m, c.in_is_tty ? 50 : -1);
    if (c.pending.size() == before) {
      // Nothing followed the Esc in time: it is Esc alone.
      DecodeOne(c, false);
    }
  }
}

[[noreturn]] void KeysRanOut(Machine& m) {
  ConsoleFlush(m);
  fprintf(stderr, "\nno more keys: standard input ended while the program waited for a key\n");
  throw RunAbort{kKeysRanOutStatus};
}

}  // namespace

void ConsoleScriptKeys(Machine& m, std::string_view bytes) {
  m.console.in_fd = -1;
  m.console.in_eof = true;
  m.console.pending.append(bytes);
  Decode(m);
}

void ConsoleIdle(Machine& m) {
  Console& c = m.console;
  ConsoleSync(m);
  Decode(m);
  if (!c.keys.empty()) return;
  if (c.in_eof || c.in_fd < 0) KeysRanOut(m);
  Fill(m, c.in_is_tty ? 20 : -1);
  Decode(m);
}

bool ConsoleKeyWaiting(Machine& m) {
  Console& c = m.console;
  ConsoleScreenChanged(m);
  if (!c.keys.empty()) return true;
  if (!c.in_eof && c.in_fd >= 0) {
    // Piped keys wait as long as bytes remain; a terminal has a key when one was typed.
    Fill(m, c.in_is_tty ? 0 : -1);
    Decode(m);
  }
  return !c.keys.empty();
}

uint16_t ConsoleReadKey(Machine& m) {
  Console& c = m.console;
  ConsoleSync(m);
  ConsoleFlush(m);
  while (c.keys.empty()) {
    if (c.in_eof || c.in_fd < 0) {
      Decode(m);
      if (!c.keys.empty()) break;
      KeysRanOut(m);
    }
    ConsoleSync(m);  // a resize of the terminal while waiting is drawn at once
    Fill(m, -1);
    Decode(m);
  }
  uint16_t key = c.keys.front();
  c.keys.pop_front();
  return key;
}
