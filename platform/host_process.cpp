#include "platform/host_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

void PrepareHostProcess() {
  // Lowest numbers first: each open takes the one just found closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) break;
  }
  signal(SIGPIPE, SIG_IGN);
}

std::string ShownValue(std::string_view value) {
  std::string_view kept = value;
  if (value.size() > kShownValueMax) {
    size_t cut = kShownValueMax;
    // Never in the middle of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    kept = value.substr(0, cut);
  }
  std::string shown;
  for (unsigned char c : kept) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (kept.size() < value.size()) shown += "... (" + std::to_string(value.size()) + " bytes)";
  return shown;
}

std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] + 0x20);
  return text;
}
