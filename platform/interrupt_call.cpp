#include "platform/interrupt_call.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The ROM's own handlers: one IRET per vector at F000:FE00 + n.
constexpr uint32_t kStubFirst = 0xFFE00, kStubLast = 0xFFEFF;
// Above 1 MiB a private page of HLT holds the return sentinel and the handler's stack, in
// place of the 8086's wrap to the first 64 KiB: code that wanders there halts.
constexpr uint32_t kPrivatePage = kMemorySize, kPrivatePageSize = 0x10000;
constexpr uint16_t kSentinelSegment = 0xFFFF, kSentinelOffset = 0x0010;  // linear 100000h
constexpr uint16_t kStackSegment = 0xFFFF, kStackTop = 0xFFF0;
constexpr uint32_t kSentinel = (uint32_t{kSentinelSegment} << 4) + kSentinelOffset;
constexpr uint8_t kHlt = 0xF4;
// Bounds of one query: instructions and wall-clock time.
constexpr uint64_t kInstructionBudget = 2'000'000;
constexpr uint64_t kTimeLimitUs = 500'000;
constexpr uint16_t kFlagCarry = 0x0001, kFlagTrap = 0x0100, kFlagInterrupt = 0x0200;

struct Query {
  bool failed = false;
};

// The emulator library is loaded on the first call that needs it: most runs never emulate,
// and loading it costs every program start several milliseconds.
struct Unicorn {
  decltype(&uc_open) open;
  decltype(&uc_close) close;
  decltype(&uc_mem_map_ptr) mem_map_ptr;
  decltype(&uc_mem_read) mem_read;
  decltype(&uc_mem_write) mem_write;
  decltype(&uc_reg_read) reg_read;
  decltype(&uc_reg_write) reg_write;
  decltype(&uc_hook_add) hook_add;
  decltype(&uc_emu_start) emu_start;
  decltype(&uc_emu_stop) emu_stop;
};

template <typename F>
bool Load(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(library, name));
  return into != nullptr;
}

// The library's calls, or nullptr when it cannot be loaded.
const Unicorn* LoadUnicorn() {
  static const Unicorn* loaded = []() -> const Unicorn* {
    void* library = dlopen(TOOLKIT_UNICORN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Unicorn u;
    bool ok =
        Load(library, "uc_open", u.open) && Load(library, "uc_close", u.close) &&
        Load(library, "uc_mem_map_ptr", u.mem_map_ptr) &&
        Load(library, "uc_mem_read", u.mem_read) && Load(library, "uc_mem_write", u.mem_write) &&
        Load(library, "uc_reg_read", u.reg_read) && Load(library, "uc_reg_write", u.reg_write) &&
        Load(library, "uc_hook_add", u.hook_add) && Load(library, "uc_emu_start", u.emu_start) &&
        Load(library, "uc_emu_stop", u.emu_stop);
    return ok ? &u : nullptr;
  }();
  return loaded;
}

// The calls, once LoadUnicorn has given them.
const Unicorn& Api() { return *LoadUnicorn(); }

uint16_t Reg(uc_engine* uc, int reg) {
  uint64_t v = 0;
  Api().reg_read(uc, reg, &v);
  return static_cast<uint16_t>(v);
}
void SetReg(uc_engine* uc, int reg, uint16_t value) {
  uint64_t v = value;
  Api().reg_write(uc, reg, &v);
}

uint32_t StackLinear(uc_engine* uc, uint16_t sp) {
  return (uint32_t{Reg(uc, UC_X86_REG_SS)} << 4) + sp;
}

bool Push(uc_engine* uc, uint16_t value) {
  auto sp = static_cast<uint16_t>(Reg(uc, UC_X86_REG_SP) - 2);
  uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  if (Api().mem_write(uc, StackLinear(uc, sp), bytes, 2) != UC_ERR_OK) return false;
  SetReg(uc, UC_X86_REG_SP, sp);
  return true;
}

// INT n and CPU exceptions inside, as an 8086 takes them: flags, CS and IP pushed, IF and TF
// cleared, on through the copy's vector table.
void OnInterrupt(uc_engine* uc, uint32_t number, void* user) {
  auto* q = static_cast<Query*>(user);
  uint16_t flags = Reg(uc, UC_X86_REG_FLAGS);
  uint8_t vector[4];
  if (number > 0xFF || Api().mem_read(uc, number * 4, vector, 4) != UC_ERR_OK || !Push(uc, flags) ||
      !Push(uc, Reg(uc, UC_X86_REG_CS)) || !Push(uc, Reg(uc, UC_X86_REG_IP))) {
    q->failed = true;
    Api().emu_stop(uc);
    return;
  }
  SetReg(uc, UC_X86_REG_FLAGS, flags & ~(kFlagInterrupt | kFlagTrap));
  SetReg(uc, UC_X86_REG_CS, static_cast<uint16_t>(vector[2] | vector[3] << 8));
  SetReg(uc, UC_X86_REG_IP, static_cast<uint16_t>(vector[0] | vector[1] << 8));
}

// The ROM's handlers answer "no such function": AL = 0 and the carry in the flags that their
// IRET takes back.
void OnStub(uc_engine* uc, uint64_t, uint32_t, void* user) {
  SetReg(uc, UC_X86_REG_AX, Reg(uc, UC_X86_REG_AX) & 0xFF00);
  uint32_t at = StackLinear(uc, static_cast<uint16_t>(Reg(uc, UC_X86_REG_SP) + 4));
  uint8_t flags = 0;
  if (Api().mem_read(uc, at, &flags, 1) != UC_ERR_OK ||
      (flags |= kFlagCarry, Api().mem_write(uc, at, &flags, 1)) != UC_ERR_OK) {
    static_cast<Query*>(user)->failed = true;
    Api().emu_stop(uc);
  }
}

uint32_t OnIn(uc_engine*, uint32_t, int size, void*) { return size == 1 ? 0xFF : 0xFFFF; }
void OnOut(uc_engine*, uint32_t, int, uint32_t, void*) {}

std::optional<Registers> Emulate(Machine& m, uint16_t segment, uint16_t offset,
                                 const Registers& in) {
  std::vector<uint8_t> copy(m.memory, m.memory + kMemorySize);
  std::vector<uint8_t> page(kPrivatePageSize, kHlt);
  if (LoadUnicorn() == nullptr) return std::nullopt;
  uc_engine* uc = nullptr;
  if (Api().open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) return std::nullopt;
  Query q;
  bool ready =
      Api().mem_map_ptr(uc, 0, kMemorySize, UC_PROT_ALL, copy.data()) == UC_ERR_OK &&
      Api().mem_map_ptr(uc, kPrivatePage, kPrivatePageSize, UC_PROT_ALL, page.data()) == UC_ERR_OK;
  uc_hook intr, stub, port_in, port_out;
  ready = ready &&
          Api().hook_add(uc, &intr, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), &q, 1, 0) ==
              UC_ERR_OK &&
          Api().hook_add(uc, &stub, UC_HOOK_CODE, reinterpret_cast<void*>(OnStub), &q, kStubFirst,
                         kStubLast) == UC_ERR_OK &&
          Api().hook_add(uc, &port_in, UC_HOOK_INSN, reinterpret_cast<void*>(OnIn), &q, 1, 0,
                         UC_X86_INS_IN) == UC_ERR_OK &&
          Api().hook_add(uc, &port_out, UC_HOOK_INSN, reinterpret_cast<void*>(OnOut), &q, 1, 0,
                         UC_X86_INS_OUT) == UC_ERR_OK;
  std::optional<Registers> out;
  if (ready) {
    SetReg(uc, UC_X86_REG_AX, in.ax);
    SetReg(uc, UC_X86_REG_BX, in.bx);
    SetReg(uc, UC_X86_REG_CX, in.cx);
    SetReg(uc, UC_X86_REG_DX, in.dx);
    SetReg(uc, UC_X86_REG_SI, in.si);
    SetReg(uc, UC_X86_REG_DI, in.di);
    SetReg(uc, UC_X86_REG_BP, in.bp);
    SetReg(uc, UC_X86_REG_DS, in.ds);
    SetReg(uc, UC_X86_REG_ES, in.es);
    SetReg(uc, UC_X86_REG_SS, kStackSegment);
    SetReg(uc, UC_X86_REG_SP, kStackTop);
    // As INT enters: the caller's flags, CS and IP (the sentinel) on the stack.
    constexpr uint16_t kCallerFlags = 0x0002 | kFlagInterrupt;
    Push(uc, kCallerFlags);
    Push(uc, kSentinelSegment);
    Push(uc, kSentinelOffset);
    SetReg(uc, UC_X86_REG_FLAGS, kCallerFlags & ~(kFlagInterrupt | kFlagTrap));
    SetReg(uc, UC_X86_REG_CS, segment);
    uint32_t begin = (uint32_t{segment} << 4) + offset;
    uc_err e = Api().emu_start(uc, begin, kSentinel, kTimeLimitUs, kInstructionBudget);
    uint64_t cr0 = 0;
    Api().reg_read(uc, UC_X86_REG_CR0, &cr0);
    bool returned = e == UC_ERR_OK && !q.failed && (cr0 & 1) == 0 &&
                    Reg(uc, UC_X86_REG_CS) == kSentinelSegment &&
                    Reg(uc, UC_X86_REG_IP) == kSentinelOffset;
    if (returned) {
      out = Registers{.ax = Reg(uc, UC_X86_REG_AX),
                      .bx = Reg(uc, UC_X86_REG_BX),
                      .cx = Reg(uc, UC_X86_REG_CX),
                      .dx = Reg(uc, UC_X86_REG_DX),
                      .si = Reg(uc, UC_X86_REG_SI),
                      .di = Reg(uc, UC_X86_REG_DI),
                      .bp = Reg(uc, UC_X86_REG_BP),
                      .ds = Reg(uc, UC_X86_REG_DS),
                      .es = Reg(uc, UC_X86_REG_ES)};
    }
  }
  Api().close(uc);
  if (out) std::memcpy(m.memory, copy.data(), kMemorySize);
  return out;
}

}  // namespace

std::optional<Registers> CallInterrupt(Machine& m, uint8_t number, const Registers& in) {
  uint16_t offset = PeekWord(m, 0, static_cast<uint16_t>(number * 4));
  uint16_t segment = PeekWord(m, 0, static_cast<uint16_t>(number * 4 + 2));
  uint32_t linear = Linear(segment, offset);
  if (linear >= kStubFirst && linear <= kStubLast) {
    Registers out = in;
    out.ax &= 0xFF00;
    return out;
  }
  return Emulate(m, segment, offset, in);
}
