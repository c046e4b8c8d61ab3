// The menu and window engine: nested pop-up windows on the text screen, built once as a
// tree and run from the keyboard until an entry is chosen. Every open window keeps the
// cells it covers, so closing it puts the screen back. All output goes through the screen
// layer; the records, names and saved cells are taken from the program heap.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/screen/screen.h"

struct MenuWindow;

// Optional routine called before an entry is drawn: `shown` holds the text as it is about
// to be written (leading blank and padding included) and may be replaced; `text` is the
// entry's own text.
using MenuTextRoutine = void (*)(std::string& shown, std::string_view text, int32_t code);

// Six attributes: frame, header, entry text and window body, highlighted entry, hot-key
// letter, hint row.
using MenuColours = std::array<uint8_t, 6>;
enum MenuColour {
  kFrameColour,
  kHeaderColour,
  kTextColour,
  kHighlightColour,
  kHotColour,
  kHintColour
};

enum MenuOrientation : uint8_t { kVertical = 0, kHorizontal = 1 };

struct MenuEntry {
  uint8_t position;      // row below the top (vertical) or column from the left (horizontal)
  uint8_t hot_position;  // 1-based index of the hot-key letter in the text; 0 = none
  int32_t code;          // returned when the entry is chosen
  std::string text;
  std::string hint;  // may be empty
  MenuEntry* next;
  MenuEntry* previous;
  MenuWindow* child;  // opens when the entry is chosen; null if none
};

struct MenuWindow {
  uint8_t left, top;             // 1-based screen column and row of the top left corner
  uint8_t right, bottom;         // grow as entries are added
  uint8_t hint_row;              // screen row of the highlighted entry's hint; 0 = none
  uint8_t orientation;           // kVertical or kHorizontal
  std::array<uint8_t, 6> frame;  // top left, bottom left, top right, bottom right, -, |
  MenuColours colours;           // already through MapAttribute
  bool no_frame;                 // all six frame characters are FFh
  std::string header;            // empty: no header
  MenuEntry* first;
  MenuEntry* last;
  MenuEntry* highlighted;
  RectBuffer saved_window;    // cells under the window while it is open
  RectBuffer saved_hint_row;  // cells of the hint row while the window is open
};

// A node of the open-window stack (while building: of the windows being defined).
struct MenuStackNode {
  MenuWindow* window;
  std::unique_ptr<MenuStackNode> below;
  uint32_t heap_block = 0;  // where the node lies on the program heap
};

struct MenuTree {
  MenuWindow* root;     // the first window opened while building
  MenuWindow* current;  // the window on top of the stack
  std::unique_ptr<MenuStackNode> stack;
  MenuTextRoutine routine;
  std::bitset<256> select_keys;  // keys that choose the highlighted entry at once
  bool active;                   // the tree's windows are on the screen
};

// The engine's state in one program. The records it creates are never given back while
// the program runs; they are owned here and go with the engine.
struct MenuEngine {
  explicit MenuEngine(Screen& screen) : s(screen) {}
  Screen& s;
  MenuTree* building = nullptr;       // set by CreateMenuTree
  bool menu_error = false;            // memory ran short: every operation does nothing from then on
  MenuTextRoutine routine = nullptr;  // of the tree being run
  std::vector<std::unique_ptr<MenuTree>> trees;
  std::vector<std::unique_ptr<MenuWindow>> windows;
  std::vector<std::unique_ptr<MenuEntry>> entries;
};

// Keys as ChooseFromMenu reads them: an extended key is its scan code plus 128.
constexpr uint8_t kMenuUp = 200, kMenuDown = 208, kMenuLeft = 203, kMenuRight = 205,
                  kMenuHome = 199, kMenuEnd = 207, kMenuEnter = 13, kMenuEsc = 27;

// A new empty tree with its select keys (each character of the text) and text routine; it
// becomes the tree being built. Null when memory is short.
MenuTree* CreateMenuTree(MenuEngine& e, std::string_view select_keys, MenuTextRoutine routine);
// Defines a window: it becomes the child of the last entry added to the window being
// filled (if that window has entries) and is then the window being filled. `frame` is six
// characters in the order of MenuWindow::frame.
void OpenWindowLevel(MenuEngine& e, uint8_t left, uint8_t top, uint8_t hint_row,
                     uint8_t orientation, std::string_view frame, const MenuColours& colours,
                     std::string_view header);
// Appends an entry to the window being filled and highlights it.
void AddEntry(MenuEngine& e, std::string_view text, uint8_t position, uint8_t hot_position,
              int32_t code, std::string_view hint);
// Back to the parent of the window being filled.
void CloseWindowLevel(MenuEngine& e);
// The first entry of every window of the tree becomes its highlighted one.
void ResetHighlights(MenuEngine& e, MenuTree* tree);
// Runs the menu until an entry is chosen: its code, and in `key` the last key read. When
// memory is or runs short: 0, with key 0.
int32_t ChooseFromMenu(MenuEngine& e, MenuTree* tree, uint8_t& key);
// Closes every open window from the top down, putting the screen back; the next
// ChooseFromMenu opens the root again.
void CloseAllMenuWindows(MenuEngine& e, MenuTree* tree, bool reset);
