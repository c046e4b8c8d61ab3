// The text screen and keyboard layer: adapter and mode detection, direct writes into video
// memory (with the retrace wait where the adapter shows snow), the text attribute and
// window, cursor, rectangles and frames, keys, tones and pauses, and the program's
// standard output and input through all of this.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/text_screen.h"
#include "platform/interrupts.h"
#include "platform/machine.h"

struct CursorPlace {
  uint8_t column, row;  // 1-based
  uint8_t start, end;   // cursor shape
};

struct Screen {
  explicit Screen(Machine& machine) : m(machine) {}
  ~Screen();  // the exit routine: puts the Ctrl-Break vector back
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Machine& m;
  uint8_t mode = 3;
  bool line_mode = false;  // an EGA or VGA shows 43 or 50 lines
  uint16_t columns = 80;
  uint16_t last_row = 24;
  uint8_t page = 0;
  uint16_t segment = 0xB800;
  bool text_mode = true;
  Adapter adapter = Adapter::kVga;
  bool retrace_wait = false;
  bool retrace_free = false;  // a machine whose adapter shows no snow
  uint8_t attribute = 0x07;
  Window window{0, 0, 79, 24};
  std::array<uint8_t, 6> frame{0xD5, 0xD4, 0xB8, 0xBE, 0xCD, 0xB3};
  int pending_scan = -1;
  bool break_flag = false;
  uint16_t delay_count = 55;
  uint16_t input_limit = 126;

  // Settings, fixed in the programs.
  bool direct_video = true;
  bool check_break = true;
  bool check_eof = false;
  bool map_colours = true;

  // The heap budget of a machine without DOS memory (tests); see TakeHeap.
  size_t heap_free = 0x60000;

  std::string previous_line;  // the line editor's template for Ctrl-D and Ctrl-F
  bool hooked = false;
  FarPointer saved_break_vector{};
  FarPointer break_routine{};
};

// A screen rectangle's cells, as SaveRect keeps them (character and attribute bytes).
// Cells saved from a rectangle, character and attribute bytes in turn. A buffer that
// SaveRect allocated also holds the heap block it took.
struct RectBuffer {
  std::vector<uint8_t> cells;
  uint32_t heap_block = 0;
  size_t size() const { return cells.size(); }
  bool empty() const { return cells.empty(); }
};

// The program heap behind the layer's saved rectangles and the menu engine's records: the
// running program's DOS heap; on a machine without DOS memory (a bare test machine), a
// budget of `heap_free` bytes. A block's address, or nothing when the heap is short.
std::optional<uint32_t> TakeHeap(Screen& s, size_t bytes);
void GiveHeap(Screen& s, uint32_t at, size_t bytes);

void ScreenInit(Screen& s);
void DetectMode(Screen& s);

void HideCursor(Screen& s);
void NormalCursor(Screen& s);
void SetCursorShape(Screen& s, uint8_t start, uint8_t end);
CursorPlace SaveCursor(Screen& s);
void RestoreCursor(Screen& s, const CursorPlace& place);
void MoveCursor(Screen& s, int x, int y);   // window-relative, 1-based
void PlaceCursor(Screen& s, int x, int y);  // screen, 1-based
// The cursor's 1-based column and row inside the window.
int CursorX(Screen& s);
int CursorY(Screen& s);
// Restricts output to a window of the screen (1-based corners).
void SetWindow(Screen& s, int left, int top, int right, int bottom);

void SetForeground(Screen& s, uint8_t colour);
void SetBackground(Screen& s, uint8_t colour);
void ClearWindow(Screen& s);
void DeleteLine(Screen& s);

void Pause(Screen& s, uint16_t ms);
void ToneOn(Screen& s, uint16_t hz);
void ToneOff(Screen& s);

bool KeyWaiting(Screen& s);
uint8_t GetKey(Screen& s);

void WriteCells(Screen& s, std::string_view text, int row, int column, uint8_t attribute);
bool SaveRect(Screen& s, int left, int top, int right, int bottom, bool allocate,
              RectBuffer& buffer);
void RestoreRect(Screen& s, int left, int top, int right, int bottom, bool release,
                 RectBuffer& buffer);
void SetFrameChars(Screen& s, std::string_view six);
void DrawFrame(Screen& s, int left, int top, int right, int bottom, uint8_t frame_attribute,
               uint8_t header_attribute, std::string_view header);
uint8_t MapAttribute(Screen& s, uint8_t attribute);

// Standard output through the layer: the bytes at the cursor in the text attribute.
void ScreenWrite(Screen& s, std::string_view text);
void ScreenWriteLine(Screen& s, std::string_view text = {});
// Standard input through the layer: one line, edited with the line editor's keys.
std::string ScreenReadLine(Screen& s);

// Ends the program as DOS does on Ctrl-C when Ctrl-Break was pressed.
void CheckBreak(Screen& s);
