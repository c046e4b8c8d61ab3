#include "platform/interrupts.h"

#include "platform/console.h"
#include "platform/dos.h"

namespace {

// Host routines live at F000:E000 onwards, one byte each, so their addresses differ.
constexpr uint16_t kRoutineSegment = 0xF000;
constexpr uint16_t kRoutineFirst = 0xE000;

}  // namespace

FarPointer DosGetVector(Machine& m, uint8_t number) {
  return {PeekWord(m, 0, number * 4 + 2), PeekWord(m, 0, number * 4)};
}

void DosSetVector(Machine& m, uint8_t number, FarPointer handler) {
  PokeWord(m, 0, number * 4, handler.offset);
  PokeWord(m, 0, number * 4 + 2, handler.segment);
}

FarPointer InstallHostRoutine(Machine& m, std::function<void()> routine) {
  uint16_t offset = kRoutineFirst;
  while (m.host_routines.contains(Linear(kRoutineSegment, offset))) ++offset;
  m.host_routines[Linear(kRoutineSegment, offset)] = std::move(routine);
  PokeByte(m, kRoutineSegment, offset, 0xCF);  // IRET, as a handler's last byte would be
  return {kRoutineSegment, offset};
}

void RemoveHostRoutine(Machine& m, FarPointer at) {
  m.host_routines.erase(Linear(at.segment, at.offset));
}

void RaiseInterrupt(Machine& m, uint8_t number) {
  FarPointer v = DosGetVector(m, number);
  auto it = m.host_routines.find(Linear(v.segment, v.offset));
  if (it != m.host_routines.end()) {
    auto routine = it->second;  // the routine may remove itself
    routine();
  }
}

void DosCtrlC(Machine& m) { DosExit(m, 0); }

void DosIdle(Machine& m) { ConsoleIdle(m); }
