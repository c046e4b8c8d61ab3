// The PC that a program runs on: memory, drives, DOS state, console, speaker, printer.
// A program started by another joins its parent's machine.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drive.h"

constexpr uint32_t kMemorySize = 0x100000;

// What the machine knows of the running program's own file (for the self-tests).
struct ProgramImage {
  std::string host_path;      // the program file on the host
  std::string own_size_text;  // the size the file must have, as decimal text
};

// One open DOS file handle.
struct FileHandle {
  std::unique_ptr<OpenFile> file;
  uint32_t position = 0;
  uint8_t mode = 0;  // 0 read, 1 write, 2 read and write
  int drive = -1;    // where the file was opened, to name it when the host refuses a change
  DosPath path;
};

// The keyboard and the host console behind DOS standard input and output.
struct Console {
  int out_fd = 1;                  // host standard output
  std::string* capture = nullptr;  // tests: output goes here instead
  bool stream = true;              // stream program: console bytes go to the host output
  int codepage = 437;
  std::string out_buffer;

  int in_fd = 0;  // host standard input, or -1 when keys are scripted only
  bool in_is_tty = false;
  bool in_eof = false;        // no more bytes will come
  bool raw_mode = false;      // the terminal is in raw mode (restored at exit)
  std::string pending;        // bytes read from the host and not yet decoded
  std::deque<uint16_t> keys;  // decoded keys: scan code << 8 | character
  int pending_scan = -1;      // DOS key functions: scan code of an extended key, next
  bool break_raised = false;  // the Ctrl-Break at the front of the keys has raised INT 1Bh

  // The 80 x 25 screen drawn in the host terminal (screen programs on a terminal).
  bool draw = false;            // the terminal shows the machine's screen
  bool drawn_once = false;      // the terminal has been prepared (cleared) for the screen
  std::vector<uint16_t> shown;  // cells as the terminal shows them
  int shown_cursor = -1;        // cell of the terminal cursor, -1 hidden
  int64_t last_draw_ms = 0;
  // The terminal's size, read at the first drawing and after it was resized (0: unknown).
  int terminal_rows = 0, terminal_columns = 0;
};

// The display adapter that the machine has; the BIOS answers its detection calls.
enum class Adapter : uint8_t { kMda = 0, kCga = 1, kMcga = 2, kEga = 3, kVga = 4 };

// The video hardware: the adapter, the display controller's registers, the status port.
struct Video {
  Adapter adapter = Adapter::kVga;
  uint8_t crtc_index = 0;
  std::array<uint8_t, 32> crtc{};
  uint32_t status_reads = 0;  // reads of the retrace status port
};

// The speaker: timer channel 2 and port 61h, and the tones it has sounded.
struct Speaker {
  enum class Output { kOff, kWav } output = Output::kOff;
  std::string wav_path;
  uint16_t divisor = 0;
  uint8_t latch_state = 0;  // 0 next byte is low, 1 next byte is high
  uint8_t port61 = 0x30;
  uint32_t sound = 0;  // counts the speaker's changes between sound and silence
  // The WAV output is written as the tones change: the tone sounding now, and the file.
  int64_t tone_start_ms = -1;   // -1: nothing recorded yet
  uint32_t tone_frequency = 0;  // 0 = silent
  std::FILE* wav_file = nullptr;
  uint64_t wav_samples = 0;  // written so far (the file stops at the 4 GiB that RIFF counts)
  std::vector<uint32_t>* tone_log = nullptr;  // tests: each tone recorded, as it starts
};

struct Clock {
  int64_t virtual_offset_ms = 0;  // time that sounding added without costing wall-clock time
  int64_t last_ms = 0;            // the last reading: the clock never goes back
  uint32_t sound = UINT32_MAX;    // the sound during which the clock last moved by ticks
  uint32_t last_ticks = 0;
  int repeats = 0;
  int64_t program_start_ms = -1;
  int64_t last_time_of_day_ms = 0;  // the millisecond clock's last reading, and the
  int64_t midnights_ms =
      0;  // midnights it has passed  // the running program's millisecond clock starts here
  int64_t spin_deadline_us = 0;  // busy loops: where the silent loops run so far have reached
  int64_t spin_returned_us = 0;  // when the last busy loop returned
  int64_t spin_virtual_us = 0;   // busy loops while sounding: time not yet added to the clock
};

// A directory that a search (find first / find next) goes through. Every directory searched
// during the run keeps its slot, so any number of searches can be under way at once; the
// rest of a search's state is in its find record.
struct SearchDirectory {
  int drive = -1;
  DosPath directory;
};

// The running program's DOS memory: its PSP and its heap inside its memory block. The heap
// grows upwards from its start; the list of blocks freed below the heap pointer lies at
// the heap top and grows downwards, 8 bytes an entry (linear start, size).
struct ProgramMemory {
  uint16_t psp = 0;         // 0: no DOS memory laid down yet
  uint32_t heap_start = 0;  // linear addresses
  uint32_t heap_ptr = 0;
  uint32_t heap_top = 0;
  uint32_t free_entries = 0;
  uint16_t stack_pointer = 0x3FF0;  // the stack's offset in its segment while the program runs
  uint32_t runner_heap_top = 0;     // the list bottom that the runner took at its start
};

struct Machine {
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  uint8_t* memory = nullptr;                  // 1 MiB, private or a mapped DOS_MEMORY file
  std::unique_ptr<uint8_t[]> private_memory;  // zeroed by InitFreshMemory, not before
  void* mapped = nullptr;
  int memory_fd = -1;  // the DOS_MEMORY file, locked for the run while it is open

  std::array<std::unique_ptr<Drive>, 26> drives;
  uint8_t current_drive = 2;
  std::array<std::string, 26> current_directory;  // "GAMES\SUB", no leading "\"

  std::array<FileHandle, 20> handles;
  std::vector<SearchDirectory> searches;
  std::map<std::pair<int, std::string>, uint32_t> search_slots;

  Console console;
  Video video;
  Speaker speaker;
  Clock clock;
  std::string printer_path;                 // empty: no printer
  ProgramImage program;                     // the running program's own file
  ProgramMemory process;                    // the running program's PSP and heap
  uint8_t return_code = 0;                  // the exit code of the last child (DOS function 4Dh)
  std::string comspec = "C:\\COMMAND.COM";  // COMSPEC of the DOS environment
  std::string program_folder;               // host folder of the toolkit's program files
  bool codepage_set = false;                // DOS_CODEPAGE was given: programs do not change it
  // The toolkit's programs by DOS name, for starting one from another (none: no table).
  const struct ProgramRecord* (*find_program)(std::string_view name) = nullptr;
  // Places the run could not read or write (no disk, damage, a drive not mapped, a change the
  // host refused, a recording that could not be written), one line each (NoteFault):
  // reported on standard error when the run ends.
  std::vector<std::string> faults;
  uint32_t faults_left_out = 0;  // places past the first kMaxFaultLines
  std::string last_left_out;
  // The host path that DOS_DRIVES gave each drive (empty: none), for the hints of the host main.
  std::array<std::string, 26> drive_sources;
  // Host routines that stand in for handler code, by the ROM address a vector points to.
  std::map<uint32_t, std::function<void()>> host_routines;
};

// Memory access by segment and offset (wrapping at 1 MiB as the 8086 does with A20 off).
inline uint32_t Linear(uint16_t segment, uint16_t offset) {
  return ((uint32_t{segment} << 4) + offset) & (kMemorySize - 1);
}
uint8_t PeekByte(Machine& m, uint16_t segment, uint16_t offset);
uint16_t PeekWord(Machine& m, uint16_t segment, uint16_t offset);
// Stores are inline: a screen writes each cell it shows through them.
inline void PokeByte(Machine& m, uint16_t segment, uint16_t offset, uint8_t value) {
  m.memory[Linear(segment, offset)] = value;
}
inline void PokeWord(Machine& m, uint16_t segment, uint16_t offset, uint16_t value) {
  PokeByte(m, segment, offset, value & 0xFF);
  PokeByte(m, segment, static_cast<uint16_t>(offset + 1), value >> 8);
}
// Text cells from segment:offset on, each byte of `text` with `attribute`, as PokeWord stores
// them one by one; the memory is looked up once, not again after every byte stored.
inline void PokeCells(Machine& m, uint16_t segment, uint16_t offset, std::string_view text,
                      uint8_t attribute) {
  uint8_t* memory = m.memory;
  for (unsigned char c : text) {
    memory[Linear(segment, offset)] = c;
    memory[Linear(segment, static_cast<uint16_t>(offset + 1))] = attribute;
    offset = static_cast<uint16_t>(offset + 2);
  }
}

// Lays down what a fresh PC holds: vectors, BIOS data area, blank screen, ROM bytes.
void InitFreshMemory(Machine& m);

// Keeps a line for the end of the run (once, however often it is noted) and makes its status
// kUnreadableStatus where it would have been 0.
constexpr size_t kMaxFaultLines = 32;
void NoteFault(Machine& m, std::string line);

// Maps a drive letter to a drive (tests and set-up).
void MountDrive(Machine& m, char letter, std::unique_ptr<Drive> drive);
