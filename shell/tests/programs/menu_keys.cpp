// A small menu program for the terminal tests: a main window with a drive window, a
// question side by side and a way out; each choice is written on row 1.
#include <string>

#include "platform/program.h"
#include "shell/menu.h"

namespace {

constexpr const char* kDouble = "\xC9\xC8\xBB\xBC\xCD\xBA";
constexpr MenuColours kMain = {0x6B, 0x30, 0x0F, 0x4E, 0x0F, 0x0E};
constexpr MenuColours kList = {0x6B, 0x30, 0x0F, 0x4E, 0x0C, 0x0E};
// Entry codes that the loop below reacts to: choosing kQuit ends the program, and choosing kNo
// closes every open menu window while the loop goes on.
constexpr int32_t kQuit = 99, kNo = 104;

int MenuKeysMain(Machine& m, std::span<const std::string>) {
  Screen s(m);
  ScreenInit(s);
  s.attribute = 0x07;
  ClearWindow(s);
  MenuEngine e(s);
  MenuTree* tree = CreateMenuTree(e, "0", nullptr);
  // Every OpenWindowLevel here is matched by one CloseWindowLevel before ResetHighlights and the
  // first ChooseFromMenu call.
  OpenWindowLevel(e, 27, 5, 25, kVertical, kDouble, kMain, " Menu ");
  AddEntry(e, "Drives", 1, 1, 0, "Choose a drive.");
  OpenWindowLevel(e, 29, 7, 25, kVertical, kDouble, kList, "");
  for (char letter = 'A'; letter <= 'C'; ++letter)
    AddEntry(e, std::string(" ") + letter + ": ", static_cast<uint8_t>(letter - 64), 2, letter, "");
  CloseWindowLevel(e);
  AddEntry(e, "Question", 2, 1, 0, "A question side by side.");
  OpenWindowLevel(e, 37, 9, 25, kHorizontal, kDouble, kMain, "");
  AddEntry(e, " Yes ", 2, 2, 102, "");
  AddEntry(e, " No ", 8, 2, kNo, "");
  CloseWindowLevel(e);
  AddEntry(e, "Quit", 3, 1, kQuit, "Leave the program.");
  CloseWindowLevel(e);
  ResetHighlights(e, tree);
  while (true) {
    uint8_t key;
    int32_t code = ChooseFromMenu(e, tree, key);
    // The trailing blanks cover what a longer earlier line left behind, as when "Chosen: 99"
    // follows "Chosen: 102".
    WriteCells(s, "Chosen: " + std::to_string(code) + " key " + std::to_string(key) + "   ", 1, 1,
               0x07);
    // A menu error also ends the loop, so a failing menu cannot make it spin.
    if (code == kQuit || e.menu_error) break;
    if (code == kNo) CloseAllMenuWindows(e, tree, false);
  }
  CloseAllMenuWindows(e, tree, false);
  PlaceCursor(s, 1, 24);
  return 0;
}

}  // namespace

volatile const char kOwnSize[] = OWN_SIZE_FIELD;

int main(int argc, char** argv) {
  return HostMain({.entry = MenuKeysMain, .screen = true}, kOwnSize, nullptr, argc, argv);
}
