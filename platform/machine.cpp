#include "platform/machine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/bda.h"
#include "platform/console.h"
#include "platform/ports.h"

namespace {

constexpr uint32_t kTicksAddress = kBda * 16 + kBdaTicks;
constexpr uint16_t kRomSegment = 0xF000;
constexpr uint16_t kRomHandlers = 0xFF00;  // F000:FF00, one IRET per vector

void RefreshTicks(Machine& m, uint32_t linear) {
  if (linear + 1 >= kTicksAddress && linear < kTicksAddress + 4) {
    uint32_t ticks = MachineTicks(m);
    std::memcpy(m.memory + kTicksAddress, &ticks, 4);
  }
}

}  // namespace

Machine::Machine() : private_memory(std::make_unique_for_overwrite<uint8_t[]>(kMemorySize)) {
  memory = private_memory.get();
  InitFreshMemory(*this);
}

Machine::~Machine() {
  if (mapped != nullptr) munmap(mapped, kMemorySize);
  if (memory_fd >= 0) close(memory_fd);
}

uint8_t PeekByte(Machine& m, uint16_t segment, uint16_t offset) {
  uint32_t at = Linear(segment, offset);
  RefreshTicks(m, at);
  return m.memory[at];
}

uint16_t PeekWord(Machine& m, uint16_t segment, uint16_t offset) {
  return PeekByte(m, segment, offset) | PeekByte(m, segment, offset + 1) << 8;
}

void InitFreshMemory(Machine& m) {
  std::memset(m.memory, 0, kMemorySize);
  // Every vector points to an IRET of its own in the ROM area.
  for (uint16_t v = 0; v < 256; ++v) {
    PokeWord(m, 0, v * 4, kRomHandlers - 0x100 + v);
    PokeWord(m, 0, v * 4 + 2, kRomSegment);
    PokeByte(m, kRomSegment, kRomHandlers - 0x100 + v, 0xCF);
  }
  PokeWord(m, kBda, kBdaEquipment, 0x0021);   // equipment: colour 80 columns, one floppy? (bit 0)
  PokeWord(m, kBda, kBdaMemorySize, 640);     // memory size in KB
  PokeByte(m, kBda, kBdaMode, 3);             // video mode
  PokeWord(m, kBda, kBdaColumns, 80);         // columns
  PokeWord(m, kBda, kBdaPageSize, 4096);      // page size
  PokeWord(m, kBda, kBdaPageStart, 0);        // page start
  PokeWord(m, kBda, kBdaCursorType, 0x0607);  // cursor shape
  PokeByte(m, kBda, kBdaPage, 0);             // active page
  PokeWord(m, kBda, kBdaCrtcPort, 0x3D4);     // display controller port
  PokeByte(m, kBda, kBdaModeControl, 0x29);   // mode control
  PokeByte(m, kBda, kBdaRows, 24);            // rows - 1
  PokeWord(m, kBda, kBdaCharHeight, 16);      // character height
  PokeWord(m, kBda, kBdaKeyHead, 0x1E);       // keyboard buffer head and tail
  PokeWord(m, kBda, kBdaKeyTail, 0x1E);
  for (uint32_t cell = 0; cell < 80 * 25; ++cell) PokeWord(m, 0xB800, cell * 2, 0x0720);
  // ROM: the BIOS date and the model byte of an AT.
  std::memcpy(m.memory + 0xFFFF5, "01/10/84", 8);
  m.memory[0xFFFFE] = 0xFC;
}

void MountDrive(Machine& m, char letter, std::unique_ptr<Drive> drive) {
  int index = (letter & ~0x20) - 'A';
  m.drives[index] = std::move(drive);
  m.current_directory[index].clear();
}

void NoteFault(Machine& m, std::string line) {
  if (std::find(m.faults.begin(), m.faults.end(), line) != m.faults.end()) return;
  if (m.faults.size() < kMaxFaultLines) {
    m.faults.push_back(std::move(line));
  } else if (line != m.last_left_out) {
    // A place is noted by each service that fails there: it counts once.
    ++m.faults_left_out;
    m.last_left_out = std::move(line);
  }
}
