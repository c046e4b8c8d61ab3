/*
 * Starts a child program from a running one. It saves the heap's list of freed blocks outside the
 * memory the child may use, shrinks the program's DOS block by the heap space not in use, and runs
 * the child with the start vectors from the PSP. Afterwards it restores the vectors, regrows the
 * block and copies the list back. RunnerInit must have recorded the heap top first, because every
 * size here is measured against it.
 */
#include "common/runner/runner.h"

#include <algorithm>
#include <vector>

#include "common/runtime/heap.h"
#include "platform/dos_memory.h"
#include "platform/exec.h"
#include "platform/interrupts.h"

namespace {

constexpr uint32_t kStackMargin = 1000;
constexpr int32_t kMinimumRelease = 20000 / 16;  // paragraphs

// The save area for the list of freed heap blocks, and where it came from.
struct SaveArea {
  uint32_t at = 0;
  uint32_t bytes = 0;
  bool from_heap = false;
};

void GiveBack(Machine& m, const SaveArea& area) {
  if (area.from_heap) HeapFree(m, area.at, area.bytes);
}

void CopyBytes(Machine& m, uint32_t from, uint32_t to, uint32_t bytes) {
  std::vector<uint8_t> held(bytes);
  // Addresses wrap by masking with kMemorySize - 1, and the bytes pass through a held copy, so a
  // source and target that overlap still copy correctly.
  for (uint32_t i = 0; i < bytes; ++i) held[i] = m.memory[(from + i) & (kMemorySize - 1)];
  for (uint32_t i = 0; i < bytes; ++i) m.memory[(to + i) & (kMemorySize - 1)] = held[i];
}

FarPointer PspVector(Machine& m, uint16_t field) {
  uint16_t psp = DosGetPsp(m);
  // The field holds a far pointer as offset then segment, so the word at field + 2 is the segment.
  return {PeekWord(m, psp, static_cast<uint16_t>(field + 2)), PeekWord(m, psp, field)};
}

}  // namespace

void RunnerInit(Machine& m) { m.process.runner_heap_top = HeapListBottom(m); }

std::string FindEnvironmentString(Machine& m, std::string_view name) {
  std::string wanted;
  // Only the wanted name is folded to upper case, so an entry written in lower case would not
  // match; a trailing '=' is added unless the caller gave one.
  for (char c : name) wanted += c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  if (wanted.empty() || wanted.back() != '=') wanted += '=';
  std::string env = DosEnvironmentOf(m, DosGetPsp(m));
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + at, end - at);
    // A prefix match on "NAME=" keeps COMSPEC= from matching an entry such as COMSPECX=.
    if (entry.substr(0, wanted.size()) == wanted) {
      std::string value(entry.substr(wanted.size()));
      return value.substr(0, 255);
    }
    at = end + 1;
  }
  return {};
}

int16_t RunCommand(Machine& m, std::string_view command, bool use_interpreter, RunNotify notify) {
  command = command.substr(0, 255);
  ProgramMemory& p = m.process;
  uint16_t psp = DosGetPsp(m);
  if (psp == 0) return static_cast<int16_t>(DosError::kInsufficientMemory);

  // 1-2: the list of freed blocks needs a save area: the bottom of the stack segment when
  // the stack does not reach it, else a block of the heap.
  uint32_t list_size = p.runner_heap_top - HeapListBottom(m);
  SaveArea area;
  // The stack grows down from the top of its segment, so while the stack pointer stays above the
  // list size plus a 1000-byte margin, the segment's low bytes are unused and can hold the list.
  if (p.stack_pointer > list_size + kStackMargin) {
    area.at = Linear(static_cast<uint16_t>(psp + 0x10), 0);
  } else {
    if (HeapMaxAvail(m) < list_size) return kRunNoSaveRoom;
    auto block = HeapAllocate(m, list_size);
    if (!block) return kRunNoSaveRoom;
    area = {*block, list_size, true};
    // Measured again after the allocation, because the copies below use this size.
    list_size = p.runner_heap_top - HeapListBottom(m);
  }

  // 3-4: what the heap does not use is given back to DOS for the child.
  int32_t release =
      (static_cast<int32_t>(p.runner_heap_top) - static_cast<int32_t>(p.heap_ptr)) / 16 - 1;
  uint16_t block_size = DosBlockSize(m, psp);
  // A release of zero or less is let through, so new_size can be the block's own size or larger.
  if (release > 0 && release < kMinimumRelease) {
    GiveBack(m, area);
    return kRunTooLittleFree;
  }
  int32_t new_size = block_size - release;
  uint16_t largest = 0;
  if (new_size < 0 || new_size > 0xFFFF ||
      DosResizeBlock(m, psp, static_cast<uint16_t>(new_size), largest) != DosError::kNone) {
    GiveBack(m, area);
    return kRunShrinkFailed;
  }

  // 5: the program and its parameters.
  std::string program, parameters;
  if (command.empty() || use_interpreter) {
    program = FindEnvironmentString(m, "COMSPEC").substr(0, 127);
    if (!command.empty()) parameters = ("/C " + std::string(command)).substr(0, 127);
  } else {
    size_t blank = command.find(' ');
    program = std::string(command.substr(0, blank)).substr(0, 127);
    if (blank != std::string_view::npos)
      parameters = std::string(command.substr(blank + 1)).substr(0, 127);
  }

  // 6-8.
  if (notify != nullptr) notify(m, 0, 0);
  if (command.empty() && notify != nullptr)
    notify(m, 1, static_cast<uint16_t>((release - 240) / 64));
  uint32_t list_bottom = p.runner_heap_top - list_size;
  // The list moves into the save area before the child starts, because the child may write over
  // all of the memory released to it.
  CopyBytes(m, list_bottom, area.at, list_size);
  FarPointer ctrl_c = DosGetVector(m, 0x23), critical = DosGetVector(m, 0x24);
  // The child starts with the Ctrl-C and critical-error handlers stored in the PSP; the parent's
  // current ones are restored right after DosExec, whatever it returned.
  DosSetVector(m, 0x23, PspVector(m, kPspCtrlC));
  DosSetVector(m, 0x24, PspVector(m, kPspCriticalError));

  // 9-10: the child, with DOS's tail form (a blank before the parameters).
  std::string tail = parameters.empty() ? "" : " " + parameters;
  DosError started = DosExec(m, program, tail);
  DosSetVector(m, 0x23, ctrl_c);
  DosSetVector(m, 0x24, critical);

  // 11-12: the block back to its size, then the list.
  if (DosResizeBlock(m, psp, block_size, largest) != DosError::kNone) {
    GiveBack(m, area);
    return kRunRegrowFailed;
  }
  CopyBytes(m, area.at, list_bottom, list_size);

  // 13-14.
  if (notify != nullptr) {
    // Step 2 only follows an interactive interpreter or a start that failed; step 3 always comes
    // last.
    if (command.empty() || started != DosError::kNone) notify(m, 2, 0);
    notify(m, 3, 0);
  }
  GiveBack(m, area);
  return static_cast<int16_t>(started);
}
