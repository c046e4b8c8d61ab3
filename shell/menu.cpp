#include "shell/menu.h"

#include <algorithm>

namespace {

constexpr int kScreenColumns = 80, kScreenRows = 25;
constexpr size_t kMaxText = 255;  // texts, hints and headers are strings of up to 255 characters

// The bytes each record takes on the program heap (far pointers, 32-byte key set); a text
// takes its length and one length byte.
constexpr size_t kTreeBytes = 4 * 4 + 32 + 1, kWindowBytes = 4 + 1 + 1 + 6 + 6 + 1 + 4 * 6,
                 kEntryBytes = 1 + 1 + 4 + 4 * 5, kNodeBytes = 2 * 4;
size_t TextBytes(std::string_view text) { return text.size() + 1; }

// The engine takes its records and texts from the program heap, as the screen layer takes
// its saved rectangles; when the largest free block is short, the engine stops for good.
std::optional<uint32_t> TakeHeap(MenuEngine& e, size_t bytes) {
  std::optional<uint32_t> block;
  if (!e.menu_error) block = TakeHeap(e.s, bytes);
  if (!block) e.menu_error = true;
  return block;
}

int FrameWidth(const MenuWindow& w) { return w.no_frame ? 0 : 1; }

// Every corner stays on the 80 x 25 screen.
void SetCorner(MenuWindow& w, int right, int bottom) {
  w.right = static_cast<uint8_t>(std::min(right, kScreenColumns));
  w.bottom = static_cast<uint8_t>(std::min(bottom, kScreenRows));
}

// A vertical window without frame and without entries covers no cells.
bool HasCells(const MenuWindow& w) { return w.right >= w.left && w.bottom >= w.top; }

uint8_t UpperCase(uint8_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// The hot letter of an entry, when its hot position lies inside the text.
int HotLetter(const MenuEntry& entry) {
  if (entry.hot_position == 0 || entry.hot_position > entry.text.size()) return -1;
  return static_cast<uint8_t>(entry.text[entry.hot_position - 1]);
}

void Push(MenuEngine& e, MenuTree& t, MenuWindow* w) {
  auto block = TakeHeap(e, kNodeBytes);
  if (!block) return;
  t.stack = std::make_unique<MenuStackNode>(MenuStackNode{w, std::move(t.stack), *block});
  t.current = w;
}

void Pop(MenuEngine& e, MenuTree& t) {
  if (!t.stack) return;
  GiveHeap(e.s, t.stack->heap_block, kNodeBytes);
  t.stack = std::move(t.stack->below);
  t.current = t.stack ? t.stack->window : nullptr;
}

void DrawEntry(MenuEngine& e, const MenuWindow& w, const MenuEntry& entry, bool highlighted) {
  int b = FrameWidth(w);
  int row, column, hot;
  std::string shown;
  if (w.orientation == kVertical) {
    row = w.top + entry.position;
    column = w.left + b;
    shown = b ? " " + entry.text : entry.text;
    int width = b ? w.right - w.left - 1 : w.right - w.left + 1;
    if (static_cast<int>(shown.size()) < width) shown.resize(width, ' ');
    hot = entry.hot_position + b;
  } else {
    row = w.top + b;
    column = w.left + entry.position;
    shown = entry.text;
    hot = entry.hot_position;
  }
  if (row > kScreenRows || column > kScreenColumns) return;
  if (e.routine != nullptr) e.routine(shown, entry.text, entry.code);
  if (static_cast<int>(shown.size()) > kScreenColumns - column + 1)
    shown.resize(kScreenColumns - column + 1);
  const MenuColours& c = w.colours;
  if (!highlighted) {
    WriteCells(e.s, shown, row, column, c[kTextColour]);
    if (HotLetter(entry) >= 0 && hot <= static_cast<int>(shown.size()))
      WriteCells(e.s, shown.substr(hot - 1, 1), row, column + hot - 1, c[kHotColour]);
    return;
  }
  WriteCells(e.s, shown, row, column, c[kHighlightColour]);
  PlaceCursor(e.s, column, row);
  if (w.hint_row != 0) {
    std::string hint = entry.hint.substr(0, kScreenColumns);
    hint.resize(kScreenColumns, ' ');
    WriteCells(e.s, hint, w.hint_row, 1, c[kHintColour]);
  }
}

// Draws the old highlighted entry plain, then the new one highlighted.
void Highlight(MenuEngine& e, MenuWindow& w, MenuEntry* entry) {
  if (entry == nullptr) return;
  MenuEntry* old = w.highlighted;
  w.highlighted = entry;
  if (old != nullptr && old != entry) DrawEntry(e, w, *old, false);
  DrawEntry(e, w, *entry, true);
}

void FillRow(MenuEngine& e, int row, int left, int right, uint8_t attribute) {
  WriteCells(e.s, std::string(right - left + 1, ' '), row, left, attribute);
}

// Keeps the cells under the window and its hint row, then draws it; false (and the engine
// stopped) when the heap cannot keep them. Both are kept before anything is drawn, so a
// window that reaches down to its own hint row leaves nothing behind when it closes.
bool DrawWindow(MenuEngine& e, MenuWindow& w) {
  if (HasCells(w) && !SaveRect(e.s, w.left, w.top, w.right, w.bottom, true, w.saved_window)) {
    e.menu_error = true;
    return false;
  }
  if (w.hint_row != 0 &&
      !SaveRect(e.s, 1, w.hint_row, kScreenColumns, w.hint_row, true, w.saved_hint_row)) {
    if (HasCells(w)) RestoreRect(e.s, w.left, w.top, w.right, w.bottom, true, w.saved_window);
    e.menu_error = true;
    return false;
  }
  const MenuColours& c = w.colours;
  if (HasCells(w))
    for (int row = w.top; row <= w.bottom; ++row) FillRow(e, row, w.left, w.right, c[kTextColour]);
  if (w.hint_row != 0) FillRow(e, w.hint_row, 1, kScreenColumns, c[kHintColour]);
  if (!w.no_frame && HasCells(w)) {
    SetFrameChars(e.s, std::string(w.frame.begin(), w.frame.end()));
    DrawFrame(e.s, w.left, w.top, w.right, w.bottom, c[kFrameColour], c[kHeaderColour], "");
    int width = w.right - w.left + 1;
    int length = static_cast<int>(w.header.size());
    if (length > width)
      WriteCells(e.s, std::string_view(w.header).substr(0, width), w.top, w.left, c[kHeaderColour]);
    else if (length > 0)
      WriteCells(e.s, w.header, w.top, w.left + (width - length) / 2, c[kHeaderColour]);
  }
  for (MenuEntry* entry = w.first; entry != nullptr; entry = entry->next)
    DrawEntry(e, w, *entry, entry == w.highlighted);
  return true;
}

// Puts back the hint row and the cells under the window, giving their buffers back.
void EraseWindow(MenuEngine& e, MenuWindow& w) {
  if (w.hint_row != 0)
    RestoreRect(e.s, 1, w.hint_row, kScreenColumns, w.hint_row, true, w.saved_hint_row);
  if (HasCells(w)) RestoreRect(e.s, w.left, w.top, w.right, w.bottom, true, w.saved_window);
}

bool OpenWindow(MenuEngine& e, MenuTree& t, MenuWindow* w) {
  Push(e, t, w);
  if (e.menu_error) return false;
  if (!DrawWindow(e, *w)) {
    Pop(e, t);
    return false;
  }
  return true;
}

void CloseTopWindow(MenuEngine& e, MenuTree& t) {
  if (t.current == nullptr) return;
  EraseWindow(e, *t.current);
  Pop(e, t);
}

void ResetWindow(MenuWindow* w) {
  if (w == nullptr) return;
  w->highlighted = w->first;
  for (MenuEntry* entry = w->first; entry != nullptr; entry = entry->next)
    ResetWindow(entry->child);
}

// The commands of the key table, by their numbers; the up-and-down and the side forms of a
// move act alike.
enum Command {
  kNoCommand = -1,
  kPrevious = 0,
  kNext = 1,
  kClosePrevious = 2,  // close the top window, then the previous entry of the one below
  kCloseNext = 3,
  kSideNext = 4,
  kSidePrevious = 5,
  kCloseSidePrevious = 6,
  kCloseSideNext = 7,
  kFirst = 8,
  kLast = 9,
  kSelect = 10,  // the highlighted entry's code, even if it has a child
  kChoose = 11,  // open the child, or the entry's code
  kBack = 12,    // close the top window; in the root, the highlighted entry's code
};

// The command of a key in the top window (its orientation, its parent's, whether the
// highlighted entry has a child).
Command CommandOf(const MenuTree& t, uint8_t key) {
  const MenuWindow& top = *t.current;
  const MenuWindow* parent = t.stack->below ? t.stack->below->window : nullptr;
  bool vertical = top.orientation == kVertical;
  bool child = top.highlighted != nullptr && top.highlighted->child != nullptr;
  bool parent_vertical = parent != nullptr && parent->orientation == kVertical;
  bool parent_horizontal = parent != nullptr && parent->orientation != kVertical;
  switch (key) {
    case kMenuUp:
      return vertical ? kPrevious : child ? kChoose : parent_vertical ? kClosePrevious : kNoCommand;
    case kMenuDown:
      return vertical ? kNext : child ? kChoose : parent_vertical ? kCloseNext : kNoCommand;
    case kMenuLeft:
      return !vertical           ? kSidePrevious
             : parent_horizontal ? kCloseSidePrevious
             : child             ? kChoose
                                 : kNoCommand;
    case kMenuRight:
      return !vertical           ? kSideNext
             : parent_horizontal ? kCloseSideNext
             : child             ? kChoose
                                 : kNoCommand;
    case kMenuHome:
      return kFirst;
    case kMenuEnd:
      return kLast;
    case kMenuEnter:
      return kChoose;
    case kMenuEsc:
      return kBack;
  }
  return t.select_keys[key] ? kSelect : kNoCommand;
}

// The first entry of the window whose hot letter is the key (32 to 127, a-z as A-Z).
MenuEntry* HotEntry(const MenuWindow& w, uint8_t key) {
  if (key < 32 || key > 127) return nullptr;
  for (MenuEntry* entry = w.first; entry != nullptr; entry = entry->next) {
    int letter = HotLetter(*entry);
    if (letter >= 0 && UpperCase(static_cast<uint8_t>(letter)) == UpperCase(key)) return entry;
  }
  return nullptr;
}

MenuEntry* PreviousOf(const MenuWindow& w) {
  return w.highlighted->previous != nullptr ? w.highlighted->previous : w.last;
}

MenuEntry* NextOf(const MenuWindow& w) {
  return w.highlighted->next != nullptr ? w.highlighted->next : w.first;
}

// Carries out a command on the top window; true when an entry is chosen (its code in
// `code`). A window with no entries lets every command but Esc pass.
bool Apply(MenuEngine& e, MenuTree& t, Command command, int32_t& code) {
  MenuWindow& top = *t.current;
  MenuEntry* lit = top.highlighted;
  switch (command) {
    case kNoCommand:
      return false;
    case kPrevious:
    case kSidePrevious:
      if (lit != nullptr) Highlight(e, top, PreviousOf(top));
      return false;
    case kNext:
    case kSideNext:
      if (lit != nullptr) Highlight(e, top, NextOf(top));
      return false;
    case kClosePrevious:
    case kCloseSidePrevious:
    case kCloseNext:
    case kCloseSideNext: {
      CloseTopWindow(e, t);
      MenuWindow& parent = *t.current;
      if (parent.highlighted == nullptr) return false;
      bool back = command == kClosePrevious || command == kCloseSidePrevious;
      Highlight(e, parent, back ? PreviousOf(parent) : NextOf(parent));
      if (parent.highlighted->child != nullptr) OpenWindow(e, t, parent.highlighted->child);
      return false;
    }
    case kFirst:
      Highlight(e, top, top.first);
      return false;
    case kLast:
      Highlight(e, top, top.last);
      return false;
    case kSelect:
      if (lit == nullptr) return false;
      code = lit->code;
      return true;
    case kChoose:
      if (lit == nullptr) return false;
      if (lit->child != nullptr) {
        OpenWindow(e, t, lit->child);
        return false;
      }
      code = lit->code;
      return true;
    case kBack:
      if (!t.stack->below) {
        code = lit != nullptr ? lit->code : 0;
        return true;
      }
      CloseTopWindow(e, t);
      if (t.current->highlighted != nullptr)
        DrawEntry(e, *t.current, *t.current->highlighted, true);
      return false;
  }
  return false;
}

uint8_t ReadMenuKey(Screen& s) {
  uint8_t key = GetKey(s);
  if (key == 0) key = static_cast<uint8_t>(GetKey(s) + 128);
  return key;
}

int32_t RunMenu(MenuEngine& e, MenuTree& t, uint8_t& key) {
  key = 0;
  if (t.active && t.current != nullptr) {
    if (t.current->highlighted != nullptr) DrawEntry(e, *t.current, *t.current->highlighted, true);
  } else {
    while (t.stack) Pop(e, t);  // what the building left: nothing of it is on the screen
    if (!OpenWindow(e, t, t.root)) return 0;
    t.active = true;
  }
  int32_t code = 0;
  while (true) {
    key = ReadMenuKey(e.s);
    Command command = CommandOf(t, key);
    if (command == kNoCommand) {
      if (MenuEntry* entry = HotEntry(*t.current, key)) {
        Highlight(e, *t.current, entry);
        key = kMenuEnter;
        command = kChoose;
      }
    }
    bool done = Apply(e, t, command, code);
    if (e.menu_error) {
      key = 0;
      return 0;
    }
    if (done) return code;
  }
}

}  // namespace

MenuTree* CreateMenuTree(MenuEngine& e, std::string_view select_keys, MenuTextRoutine routine) {
  if (!TakeHeap(e, kTreeBytes)) return nullptr;
  auto tree = std::make_unique<MenuTree>();
  tree->routine = routine;
  for (unsigned char c : select_keys) tree->select_keys.set(c);
  e.building = tree.get();
  e.trees.push_back(std::move(tree));
  return e.building;
}

void OpenWindowLevel(MenuEngine& e, uint8_t left, uint8_t top, uint8_t hint_row,
                     uint8_t orientation, std::string_view frame, const MenuColours& colours,
                     std::string_view header) {
  MenuTree* t = e.building;
  if (e.menu_error || t == nullptr) return;
  header = header.substr(0, std::min(header.size(), kMaxText));
  if (!TakeHeap(e, kWindowBytes) || (!header.empty() && !TakeHeap(e, TextBytes(header)))) return;
  auto w = std::make_unique<MenuWindow>();
  // A corner off the screen is taken to its edge, and a hint row below it means none.
  w->left = static_cast<uint8_t>(std::clamp<int>(left, 1, kScreenColumns));
  w->top = static_cast<uint8_t>(std::clamp<int>(top, 1, kScreenRows));
  w->hint_row = hint_row <= kScreenRows ? hint_row : 0;
  w->orientation = orientation == kVertical ? kVertical : kHorizontal;
  std::copy_n(frame.begin(), std::min<size_t>(frame.size(), w->frame.size()), w->frame.begin());
  for (size_t i = 0; i < colours.size(); ++i) w->colours[i] = MapAttribute(e.s, colours[i]);
  w->no_frame = std::all_of(w->frame.begin(), w->frame.end(), [](uint8_t c) { return c == 0xFF; });
  w->header = header;
  int b = FrameWidth(*w);
  SetCorner(*w, w->left + 3 * b, w->orientation == kVertical ? w->top + 2 * b - 1 : w->top + 2 * b);
  MenuWindow* window = w.get();
  e.windows.push_back(std::move(w));
  Push(e, *t, window);
  if (e.menu_error) return;
  if (t->root == nullptr) t->root = window;
  MenuWindow* parent = t->stack->below ? t->stack->below->window : nullptr;
  if (parent != nullptr && parent->last != nullptr) parent->last->child = window;
}

void AddEntry(MenuEngine& e, std::string_view text, uint8_t position, uint8_t hot_position,
              int32_t code, std::string_view hint) {
  MenuTree* t = e.building;
  if (e.menu_error || t == nullptr || t->current == nullptr) return;
  text = text.substr(0, std::min(text.size(), kMaxText));
  hint = hint.substr(0, std::min(hint.size(), kMaxText));
  if (!TakeHeap(e, kEntryBytes) || !TakeHeap(e, TextBytes(text)) || !TakeHeap(e, TextBytes(hint)))
    return;
  MenuWindow& w = *t->current;
  auto entry =
      std::make_unique<MenuEntry>(MenuEntry{position, hot_position, code, std::string(text),
                                            std::string(hint), nullptr, w.last, nullptr});
  if (w.last != nullptr)
    w.last->next = entry.get();
  else
    w.first = entry.get();
  w.last = entry.get();
  w.highlighted = entry.get();
  int b = FrameWidth(w);
  int length = static_cast<int>(text.size());
  if (w.orientation == kVertical)
    SetCorner(w, std::max<int>(w.right, w.left + length + 4 * b - 1), w.bottom + 1);
  else
    SetCorner(w, std::max<int>(w.right, w.left + position + length + b), w.bottom);
  e.entries.push_back(std::move(entry));
}

void CloseWindowLevel(MenuEngine& e) {
  if (e.menu_error || e.building == nullptr) return;
  Pop(e, *e.building);
}

void ResetHighlights(MenuEngine& e, MenuTree* tree) {
  if (e.menu_error || tree == nullptr) return;
  ResetWindow(tree->root);
}

int32_t ChooseFromMenu(MenuEngine& e, MenuTree* tree, uint8_t& key) {
  key = 0;
  if (e.menu_error || tree == nullptr || tree->root == nullptr) return 0;
  CursorPlace cursor = SaveCursor(e.s);
  HideCursor(e.s);
  e.routine = tree->routine;
  int32_t code = RunMenu(e, *tree, key);
  RestoreCursor(e.s, cursor);
  return code;
}

void CloseAllMenuWindows(MenuEngine& e, MenuTree* tree, bool reset) {
  if (e.menu_error || tree == nullptr) return;
  while (tree->stack) {
    if (tree->active)
      CloseTopWindow(e, *tree);
    else
      Pop(e, *tree);
  }
  tree->active = false;
  if (reset) ResetHighlights(e, tree);
}
