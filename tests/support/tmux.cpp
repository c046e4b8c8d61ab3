#include "tests/support/tmux.h"

#include <unistd.h>

#include <cstdio>
#include <random>

namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

TmuxSession::TmuxSession(const std::string& command, int columns, int rows)
    : socket_("dostk-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}())) {
  std::string script = command + "; echo \"[exit $?]\"; sleep 600";
  Tmux("new-session -d -s t -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " +
       Quote("/bin/sh -c " + Quote(script)));
}

TmuxSession::~TmuxSession() { Tmux("kill-server"); }

std::string TmuxSession::Tmux(const std::string& arguments) {
  std::string full = "tmux -L " + socket_ + " -f /dev/null " + arguments + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

void TmuxSession::SendKeys(const std::vector<std::string>& keys) {
  // One key at a time, as a user types them, so that each arrives as its own read.
  for (const std::string& key : keys) {
    Tmux("send-keys -t t " + Quote(key));
    usleep(100000);
  }
}

std::string TmuxSession::Capture(bool escapes) {
  return Tmux(std::string("capture-pane -p -t t") + (escapes ? " -e" : ""));
}

bool TmuxSession::WaitFor(const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (Capture().find(text) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

void TmuxSession::Resize(int columns, int rows) {
  Tmux("resize-window -t t -x " + std::to_string(columns) + " -y " + std::to_string(rows));
}
