// A program run in a real terminal: a detached tmux session on a private server.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

class TmuxSession {
 public:
  // Starts `command` through /bin/sh in a terminal of the given size; when it ends, the
  // line "[exit N]" follows its output. Everything it writes to the terminal is recorded
  // from its first byte (Output).
  TmuxSession(const std::string& command, int columns = 80, int rows = 30);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;

  // tmux key names ("Up", "Escape", "F1") or literal text, typed one at a time: each next
  // key goes once the screen has answered the last one.
  void SendKeys(const std::vector<std::string>& keys);
  // The visible screen; with escapes, the colours as SGR sequences.
  std::string Capture(bool escapes = false);
  // Waits until the screen shows the text (or a generous time has passed); true if it does.
  bool WaitFor(const std::string& text);
  // Gives the terminal another size, as a user resizing the window does (the program gets
  // SIGWINCH).
  void Resize(int columns, int rows);
  // The bytes the terminal was sent, as the program wrote them (line ends as the terminal
  // turned them into "\r\n"), up to and with "[exit N]": waits (a generous time at most)
  // for the command to end.
  std::string Output();

 private:
  std::string Tmux(const std::string& arguments);
  std::string socket_;
  TempDir recording_;
};

// The lines a command drew in place on one row of the terminal, from its Output: each one
// follows "\r\x1b[K" (back to the row's start, the row cleared), the last one empty when it
// cleared the row at the end. Nothing when it sent anything else too (a line break, another
// escape sequence) or nothing at all.
std::vector<std::string> LinesDrawnInPlace(const std::string& output);
