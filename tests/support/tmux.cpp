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

// Polls made while waiting for the screen: 20 ms apart.
constexpr useconds_t kPoll = 20000;
// Waits for something the test expects: 15 s (a loaded machine and a sanitized build).
constexpr int kGenerousPolls = 750;
// Waits for a key's answer on the screen: 1 s (a key may change nothing there).
constexpr int kKeyPolls = 50;

}  // namespace

TmuxSession::TmuxSession(const std::string& command, int columns, int rows)
    : socket_("dostk-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}())) {
  // The command waits for the recording to start: tmux inside the pane reaches this
  // session's server through $TMUX, and a signal sent before the wait is kept for it.
  std::string script = "tmux wait-for go; " + command + "; echo \"[exit $?]\"; sleep 600";
  Tmux("new-session -d -s t -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " +
       Quote("/bin/sh -c " + Quote(script)));
  Tmux("pipe-pane -O -t t " + Quote("cat >" + Quote(recording_ / "output")));
  Tmux("wait-for -S go");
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
  // One key at a time, as a user types them, so that each arrives as its own read: a screen
  // that changed (text or colours) shows the program has read the key.
  for (const std::string& key : keys) {
    std::string before = Capture(true);
    Tmux("send-keys -t t " + Quote(key));
    for (int i = 0; i < kKeyPolls && Capture(true) == before; ++i) usleep(kPoll);
  }
}

std::string TmuxSession::Capture(bool escapes) {
  return Tmux(std::string("capture-pane -p -t t") + (escapes ? " -e" : ""));
}

bool TmuxSession::WaitFor(const std::string& text) {
  for (int i = 0; i < kGenerousPolls; ++i) {
    if (Capture().find(text) != std::string::npos) return true;
    usleep(kPoll);
  }
  return false;
}

void TmuxSession::Resize(int columns, int rows) {
  Tmux("resize-window -t t -x " + std::to_string(columns) + " -y " + std::to_string(rows));
}

std::string TmuxSession::Output() {
  std::string output;
  for (int i = 0; i < kGenerousPolls; ++i) {
    output = ReadText(recording_ / "output");
    size_t exit = output.find("[exit ");
    if (exit != std::string::npos && output.find(']', exit) != std::string::npos) break;
    usleep(kPoll);
  }
  return output;
}

std::vector<std::string> LinesDrawnInPlace(const std::string& output) {
  const std::string redraw = "\r\x1b[K";
  std::string sent = output.substr(0, output.rfind("[exit "));
  std::vector<std::string> lines;
  if (sent.rfind(redraw, 0) != 0) return {};
  for (size_t at = 0; at < sent.size();) {
    size_t next = sent.find(redraw, at + redraw.size());
    if (next == std::string::npos) next = sent.size();
    std::string line = sent.substr(at + redraw.size(), next - at - redraw.size());
    if (line.find_first_of("\r\n\x1b") != std::string::npos) return {};
    lines.push_back(line);
    at = next;
  }
  return lines;
}
