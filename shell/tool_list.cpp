#include "shell/tool_list.h"

#include <cstdint>

#include "common/runner/runner.h"
#include "common/runtime/cp866.h"
#include "common/runtime/runtime_error.h"
#include "platform/dos.h"

namespace {

constexpr CodeSite kOpenSite{0x0000, 0x0C41}, kCloseSite{0x0000, 0x0D17};
constexpr uint8_t kCtrlZ = 0x1A;

// A text file read line by line as the run time reads one: a line ends at CR LF, CR or LF;
// Ctrl-Z or the end of the file ends the text, and a read there gives an empty line. A file
// that cannot be read further counts as ended.
class TextFile {
 public:
  TextFile(Machine& m, const char* name) : m_(m) {
    auto h = DosOpen(m, name, OpenMode::kRead);
    if (!h) RunTimeError(m, h.error(), kOpenSite);
    handle_ = *h;
  }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  void Close() {
    if (DosError e = DosClose(m_, handle_); e != DosError::kNone) RunTimeError(m_, e, kCloseSite);
  }

  bool AtEnd() { return Peek() < 0; }

  // The rest of the current line, its first `most` characters kept; then on to the next line.
  std::string ReadLine(size_t most = kToolLineMax) {
    std::string line;
    for (int c = Peek(); c >= 0 && c != '\r' && c != '\n'; c = Peek()) {
      if (line.size() < most) line += static_cast<char>(c);
      ++at_;
    }
    if (Peek() == '\r') ++at_;
    if (Peek() == '\n') ++at_;
    return line;
  }

 private:
  // The next byte, or -1 at the end of the text.
  int Peek() {
    if (at_ == length_ && !ended_) {
      auto n = DosRead(m_, handle_, buffer_);
      at_ = 0;
      length_ = n ? *n : 0;
      ended_ = length_ == 0;
    }
    if (at_ == length_ || buffer_[at_] == kCtrlZ) return -1;
    return buffer_[at_];
  }

  Machine& m_;
  DosHandle handle_{};
  std::array<uint8_t, 128> buffer_{};
  size_t at_ = 0, length_ = 0;
  bool ended_ = false;
};

[[noreturn]] void Missing(Screen& s, const char* message) {
  ScreenWriteLine(s, Cp866(message));
  DosExit(s.m, 0);
}

}  // namespace

void LoadToolList(Screen& s, ToolList& list) {
  Machine& m = s.m;
  if (!FileExists(m, "ormx.dat")) Missing(s, "ORMX.DAT не найден.");
  TextFile tools(m, "ormx.dat");
  list.tools[0].name = "  ";
  int count = 0;
  // Each entry is read whole, the one with the empty name that ends the list too.
  while (count < kMostTools) {
    ToolEntry& entry = list.tools[count + 1];
    entry.name = tools.ReadLine();
    entry.command = tools.ReadLine();
    entry.hint = tools.ReadLine();
    tools.ReadLine();
    if (entry.name.empty()) break;
    ++count;
  }
  list.tool_count = count;
  tools.Close();

  if (!FileExists(m, "ormx.hlp")) Missing(s, "ORMX.HLP не найден.");
  TextFile help(m, "ormx.hlp");
  list.help[0] = "  ";
  count = 0;
  // Without its "*" line the help text ends with the file.
  while (count < kMostHelpLines && !help.AtEnd()) {
    std::string line = help.ReadLine();
    if (line == "*") break;
    list.help[++count] = line;
  }
  list.help_count = count;
  help.Close();
}
