// The command runner on an in-process machine: DOS memory laid down as for a program
// started from the host, a small program table, the child's view recorded.
#include "common/runner/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/command.h"
#include "common/runtime/heap.h"
#include "platform/dos.h"
#include "platform/dos_memory.h"
#include "platform/exec.h"
#include "platform/interrupts.h"
#include "tests/support/test_support.h"

namespace {

// What the last child run saw, reset whenever a RunnerMachine is built.
struct ChildView {
  int runs = 0;
  std::vector<std::string> args;
  std::string tail;
  FarPointer ctrl_c{}, critical{};
};
ChildView child;

// Reads the tail from the PSP as a length byte followed by that many characters, and returns 5 so
// that the exit code can be checked through DosGetReturnCode.
int Child(Machine& m, std::span<const std::string> args) {
  ++child.runs;
  child.args.assign(args.begin(), args.end());
  uint16_t psp = DosGetPsp(m);
  child.tail.clear();
  for (uint8_t i = 0; i < PeekByte(m, psp, kPspTail); ++i)
    child.tail += static_cast<char>(PeekByte(m, psp, static_cast<uint16_t>(kPspTail + 1 + i)));
  child.ctrl_c = DosGetVector(m, 0x23);
  child.critical = DosGetVector(m, 0x24);
  return 5;
}

// Writes over every byte of the memory it was given.
int Scribbler(Machine& m, std::span<const std::string>) {
  uint16_t psp = DosGetPsp(m);
  // The block runs from the PSP paragraph for DosBlockSize paragraphs; writing starts 0x10
  // paragraphs in, after the PSP itself.
  uint32_t end = (uint32_t{psp} + DosBlockSize(m, psp)) * 16;
  for (uint32_t at = (uint32_t{psp} + 0x10) * 16; at < end; ++at) m.memory[at] = 0xAA;
  return 0;
}

constexpr ProgramRecord kChild{.dos_name = "CHILD.EXE", .entry = Child};
constexpr ProgramRecord kScribbler{.dos_name = "SCRIBBLE.EXE", .entry = Scribbler};
// The interpreter entry is the real CommandMain, with the image size it keeps for itself; the
// parent has no entry and is only loaded as the running process.
constexpr ProgramRecord kCommand{
    .dos_name = "COMMAND.COM", .entry = CommandMain, .image_paragraphs = kInterpreterParagraphs};
constexpr ProgramRecord kParent{.dos_name = "PARENT.EXE"};

// The upper-cased name must equal a whole DOS name or its part before the dot, so "child" and
// "CHILD.EXE" both find the child, while the parent is never listed.
const ProgramRecord* FindTestProgram(std::string_view name) {
  for (const ProgramRecord* p : {&kChild, &kScribbler, &kCommand}) {
    std::string_view dos = p->dos_name;
    std::string upper;
    for (char c : name) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    if (upper == dos || upper == dos.substr(0, dos.find('.'))) return p;
  }
  return nullptr;
}

struct RunnerMachine {
  explicit RunnerMachine(const std::string& comspec = "C:\\COMMAND.COM",
                         const std::string& keys = "")
      : t(dir.path().string(), keys) {
    t.m.find_program = FindTestProgram;
    t.m.comspec = comspec;
    InitDosMemory(t.m);
    t.m.process = *DosLoadProgram(t.m, kParent, HostEnvironment(t.m), "");
    RunnerInit(t.m);
    child = {};
  }
  TempDir dir;
  TestMachine t;
};

std::vector<std::pair<int, int>> steps;
void Record(Machine&, uint8_t step, uint16_t value) { steps.emplace_back(step, value); }

TEST(Runner, CommandFormsReachTheChild) {
  RunnerMachine r;
  // Through the interpreter: "/C " and the whole command, blanks included.
  EXPECT_EQ(RunCommand(r.t.m, "child  A: B", true, nullptr), 0);
  EXPECT_EQ(child.runs, 1);
  EXPECT_EQ(child.args, (std::vector<std::string>{"A:", "B"}));
  // Without it: the first word is the program, the rest its parameters.
  EXPECT_EQ(RunCommand(r.t.m, "child A: B", false, nullptr), 0);
  EXPECT_EQ(child.runs, 2);
  EXPECT_EQ(child.tail, " A: B");
  EXPECT_EQ(DosGetReturnCode(r.t.m), 5);
}

TEST(Runner, ALongCommandNeverPassesTheTailsRoom) {
  RunnerMachine r;
  std::string words;
  // W0 to W9 take 3 characters and W10 to W39 take 4, so the 150 characters overflow the tail's
  // 126.
  for (int i = 0; i < 40; ++i) words += " W" + std::to_string(i);  // 3 to 4 characters each
  EXPECT_EQ(RunCommand(r.t.m, "child" + words, false, nullptr), 0);
  EXPECT_EQ(child.tail, (" " + words.substr(1)).substr(0, 126));
  // The parent's own tail keeps its length byte of 0.
  EXPECT_EQ(PeekByte(r.t.m, DosGetPsp(r.t.m), kPspTail), 0);  // the parent's own tail untouched
  EXPECT_EQ(RunCommand(r.t.m, "child" + words, true, nullptr), 0);
  EXPECT_LE(child.tail.size(), 126u);
}

TEST(Runner, AnEmptyCommandStartsAnInteractiveInterpreterAndNotifies) {
  // The keys answer the interactive interpreter's prompt, so EXIT ends it.
  RunnerMachine r("C:\\COMMAND.COM", "exit\n");
  steps.clear();
  EXPECT_EQ(RunCommand(r.t.m, "", false, Record), 0);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], std::make_pair(0, 0));
  EXPECT_EQ(steps[1].first, 1);
  EXPECT_GT(steps[1].second, 400);  // kilobytes left for the interpreter
  EXPECT_EQ(steps[2], std::make_pair(2, 0));
  EXPECT_EQ(steps[3], std::make_pair(3, 0));
  EXPECT_NE(r.t.output.find("C:\\>exit"), std::string::npos) << r.t.output;
}

TEST(Runner, OnlyTheToolkitsInterpreterStarts) {
  struct Case {
    const char* comspec;
    int16_t result;
  } cases[] = {
      {"C:\\COMMAND.COM", 0}, {"command", 0}, {"", 2}, {"/bin/sh", 2}, {"C:\\ORMX\\EVIL.BAT", 2}};
  for (const Case& c : cases) {
    RunnerMachine r(c.comspec);
    EXPECT_EQ(RunCommand(r.t.m, "child", true, nullptr), c.result) << c.comspec;
    EXPECT_EQ(child.runs, c.result == 0 ? 1 : 0) << c.comspec;
  }
}

TEST(Runner, MemoryShortfallsComeFromTheHeapAndTheChain) {
  {
    // Less than 20000 bytes of heap to give back.
    RunnerMachine r;
    // Leaves about 10000 bytes of heap unused, under the 20000-byte minimum release.
    ASSERT_TRUE(HeapAllocate(r.t.m, HeapMaxAvail(r.t.m) - 10000));
    EXPECT_EQ(RunCommand(r.t.m, "child", false, nullptr), kRunTooLittleFree);
    EXPECT_EQ(child.runs, 0);
  }
  {
    // Enough to give back, too little for the child's image: DOS refuses with 8.
    RunnerMachine r;
    // About 40000 bytes can be given back, so the shrink succeeds, and the block must be back to
    // its earlier size after DOS refuses the start.
    ASSERT_TRUE(HeapAllocate(r.t.m, HeapMaxAvail(r.t.m) - 40000));
    uint16_t size_before = DosBlockSize(r.t.m, DosGetPsp(r.t.m));
    EXPECT_EQ(RunCommand(r.t.m, "child", false, nullptr), 8);
    EXPECT_EQ(child.runs, 0);
    EXPECT_EQ(DosBlockSize(r.t.m, DosGetPsp(r.t.m)), size_before);
  }
}

TEST(Runner, TheChildSeesTheStartVectorsAndTheParentKeepsItsOwn) {
  RunnerMachine r;
  FarPointer start_ctrl_c = DosGetVector(r.t.m, 0x23);
  // The parent changes its vectors after its start; the child must see the start values from the
  // PSP, and the parent must get its changed ones back.
  DosSetVector(r.t.m, 0x23, {0xF000, 0xE005});
  DosSetVector(r.t.m, 0x24, {0xF000, 0xE006});
  RunCommand(r.t.m, "child", false, nullptr);
  EXPECT_EQ(child.ctrl_c, start_ctrl_c);
  EXPECT_EQ(DosGetVector(r.t.m, 0x23), (FarPointer{0xF000, 0xE005}));
  EXPECT_EQ(DosGetVector(r.t.m, 0x24), (FarPointer{0xF000, 0xE006}));
}

TEST(Runner, TheListOfFreedBlocksSurvivesAChildThatUsesAllItsMemory) {
  RunnerMachine r;
  // Freeing b, which lies between a and c, leaves exactly one entry in the freed-block list.
  auto a = HeapAllocate(r.t.m, 4000), b = HeapAllocate(r.t.m, 4000), c = HeapAllocate(r.t.m, 64);
  ASSERT_TRUE(a && b && c);
  HeapFree(r.t.m, *b, 4000);
  ASSERT_EQ(r.t.m.process.free_entries, 1u);
  EXPECT_EQ(RunCommand(r.t.m, "scribble", false, nullptr), 0);
  // The freed block is still listed: the next allocation of its size takes it.
  EXPECT_EQ(HeapAllocate(r.t.m, 4000), b);
}

TEST(DriveHelpers, SelectDriveLetterFileExistsAndTheEnvironment) {
  RunnerMachine r;
  MountDrive(r.t.m, 'A', MakeDirectoryDrive(r.dir.path().string(), false));
  SelectDriveLetter(r.t.m, 'a');
  EXPECT_EQ(CurrentDriveLetter(r.t.m), 'A');
  SelectDriveLetter(r.t.m, 'C');
  EXPECT_EQ(CurrentDriveLetter(r.t.m), 'C');
  // A digit, '{', an unmounted Q and a byte above 'z' all leave C current.
  for (char c : {'1', '{', 'Q', '\xE0'}) {
    SelectDriveLetter(r.t.m, c);
    EXPECT_EQ(CurrentDriveLetter(r.t.m), 'C') << c;
  }
  WriteText(r.dir / "FILE.TXT", "x");
  WriteText(r.dir / "LOCKED.TXT", "x");
  ASSERT_EQ(DosSetAttributes(r.t.m, "LOCKED.TXT", kAttrReadOnly), DosError::kNone);
  EXPECT_TRUE(FileExists(r.t.m, "FILE.TXT"));
  EXPECT_FALSE(FileExists(r.t.m, "LOCKED.TXT"));  // open mode 2: read-only counts as missing
  EXPECT_FALSE(FileExists(r.t.m, ""));
  EXPECT_FALSE(FileExists(r.t.m, "NONE.TXT"));
  // The name's case and a trailing '=' do not matter; a missing variable gives an empty value.
  EXPECT_EQ(FindEnvironmentString(r.t.m, "comspec"), "C:\\COMMAND.COM");
  EXPECT_EQ(FindEnvironmentString(r.t.m, "COMSPEC="), "C:\\COMMAND.COM");
  EXPECT_EQ(FindEnvironmentString(r.t.m, "PATH"), "");
}

}  // namespace
