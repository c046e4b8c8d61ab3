// Calling a handler in the machine's memory: the ROM's own answer, a resident handler run in
// the emulator, and hostile handlers that must end without reaching anything.
#include "platform/interrupt_call.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/resident.h"
#include "tests/support/test_support.h"

namespace {

std::vector<uint8_t> Snapshot(Machine& m) { return {m.memory, m.memory + kMemorySize}; }

TEST(InterruptCall, TheRomsHandlerAnswersNoSuchFunction) {
  Machine m;
  auto r = CallInterrupt(m, 0x21, Registers{.ax = 0xE000, .bx = 7});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ax, 0xE000);
  EXPECT_EQ(r->bx, 7);
}

TEST(InterruptCall, AResidentHandlerAnswersAndChains) {
  Machine m;
  InstallSlowdown21(m);
  auto r = CallInterrupt(m, 0x21, Registers{.ax = 0xE000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ax, 0x0300);
  // Another function chains to the ROM's handler, which says it has none.
  r = CallInterrupt(m, 0x21, Registers{.ax = 0x3000, .cx = 5});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ax, 0x3000);
  EXPECT_EQ(r->cx, 5);
}

TEST(InterruptCall, WhatAReturningHandlerWritesStays) {
  Machine m;
  ReserveTop(m);
  // XOR AX,AX; MOV DS,AX; MOV WORD [0084h],0400h; MOV AX,0300h; IRET: it moves the vector.
  PutBytes(m, kResidentSegment, 0,
           {0x31, 0xC0, 0x8E, 0xD8, 0xC7, 0x06, 0x84, 0x00, 0x00, 0x04, 0xB8, 0x00, 0x03, 0xCF});
  SetVector(m, 0x21, kResidentSegment, 0);
  auto r = CallInterrupt(m, 0x21, Registers{.ax = 0xE000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ax, 0x0300);
  EXPECT_EQ(PeekWord(m, 0, 0x84), 0x0400);
}

TEST(InterruptCall, HostileHandlersEndWithoutAnAnswerAndChangeNothing) {
  struct Case {
    const char* what;
    uint16_t segment, offset;
    std::vector<uint8_t> code;
  } cases[] = {
      {"endless loop", kResidentSegment, 0, {0xEB, 0xFE}},
      {"zeros", kResidentSegment, 0, std::vector<uint8_t>(64, 0)},
      {"above 1 MiB", 0xFFFF, 0xFFF0, {}},
      {"invalid instruction", kResidentSegment, 0, {0x0F, 0xFF}},
      {"halt", kResidentSegment, 0, {0xF4}},
      // MOV AH,41h; INT 21h; IRET: it calls itself until its stack runs over.
      {"itself", kResidentSegment, 0, {0xB4, 0x41, 0xCD, 0x21, 0xCF}},
      // DIV by zero: the exception goes through vector 0, whose ROM handler returns to the
      // DIV (as the 286 and later push it), which faults again until the budget is spent.
      {"divide error", kResidentSegment, 0, {0x31, 0xDB, 0xF7, 0xF3, 0xB8, 0x00, 0x03, 0xCF}},
      // XOR AX,AX; MOV DS,AX; MOV [0084h],AX; JMP $: overwrites the vector table, never returns.
      {"vector table", kResidentSegment, 0, {0x31, 0xC0, 0x8E, 0xD8, 0xA3, 0x84, 0x00, 0xEB, 0xFE}},
      // MOV EAX,CR0; OR AL,1; MOV CR0,EAX; MOV AX,0300h; IRET: protected mode.
      {"protected mode",
       kResidentSegment,
       0,
       {0x0F, 0x20, 0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0, 0xB8, 0x00, 0x03, 0xCF}},
      // MOV AX,[ESI+40000000h] through a 32-bit address: outside the memory.
      {"far address",
       kResidentSegment,
       0,
       {0x67, 0x8B, 0x86, 0x00, 0x00, 0x00, 0x40, 0xB8, 0x00, 0x03, 0xCF}},
  };
  for (const Case& c : cases) {
    Machine m;
    ReserveTop(m);
    PutBytes(m, c.segment, c.offset, c.code);
    SetVector(m, 0x21, c.segment, c.offset);
    std::vector<uint8_t> before = Snapshot(m);
    EXPECT_FALSE(CallInterrupt(m, 0x21, Registers{.ax = 0xE000})) << c.what;
    EXPECT_TRUE(Snapshot(m) == before) << c.what;
  }
}

TEST(InterruptCall, PortsInterruptsAndDosInsideReachNothing) {
  TempDir dir;
  WriteText(dir / "KEEP.TXT", "data");
  TestMachine t(dir.path().string());
  Machine& m = t.m;
  ReserveTop(m);
  uint8_t port61 = m.speaker.port61;
  // IN AL,61h; OUT 61h,AL (with AL 03h); INT 13h; INT 26h; MOV AH,41h (delete);
  // PUSHF; CALL FAR F000:FE21 (the ROM's DOS handler); MOV AX,0300h; IRET.
  PutBytes(m, kResidentSegment, 0,
           {0xE4, 0x61, 0xB0, 0x03, 0xE6, 0x61, 0xCD, 0x13, 0xCD, 0x26, 0xB4,
            0x41, 0x9C, 0x9A, 0x21, 0xFE, 0x00, 0xF0, 0xB8, 0x00, 0x03, 0xCF});
  SetVector(m, 0x21, kResidentSegment, 0);
  auto r = CallInterrupt(m, 0x21, Registers{.ax = 0xE000, .dx = 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ax, 0x0300);
  EXPECT_EQ(m.speaker.port61, port61);
  EXPECT_EQ(ReadText(dir / "KEEP.TXT"), "data");

  // IN AL,60h; MOV AH,AL; IRET: IN gives FFh.
  PutBytes(m, kResidentSegment, 0x40, {0xE4, 0x60, 0x88, 0xC4, 0xCF});
  SetVector(m, 0x21, kResidentSegment, 0x40);
  r = CallInterrupt(m, 0x21, Registers{.ax = 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ax, 0xFFFF);
}

}  // namespace
