// A program run in a real terminal: a detached tmux session on a private server.
#pragma once

#include <string>
#include <vector>

class TmuxSession {
 public:
  // Starts `command` through /bin/sh in a terminal of the given size; when it ends, the
  // line "[exit N]" follows its output.
  TmuxSession(const std::string& command, int columns = 80, int rows = 30);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;

  // tmux key names ("Up", "Escape", "F1") or literal text.
  void SendKeys(const std::vector<std::string>& keys);
  // The visible screen; with escapes, the colours as SGR sequences.
  std::string Capture(bool escapes = false);
  // Waits until the screen shows the text (or a generous time has passed); true if it does.
  bool WaitFor(const std::string& text);
  // Gives the terminal another size, as a user resizing the window does (the program gets
  // SIGWINCH).
  void Resize(int columns, int rows);

 private:
  std::string Tmux(const std::string& arguments);
  std::string socket_;
};
