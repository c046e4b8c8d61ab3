// One program started from another on the same machine: what the child gets of its own and
// what the parent finds again afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime/text_screen.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/interrupts.h"
#include "platform/program.h"
#include "programs/programs.h"
#include "tests/support/test_support.h"

namespace {

// A program file whose stamped size is its own size, as the build leaves it.
void WriteStampedProgram(const std::string& path) {
  std::string text = "MZ program " OWN_SIZE_MARKER "0000000000 end";
  text.resize(200, '\x90');
  std::string size = "0000000200";
  text.replace(text.find(OWN_SIZE_MARKER) + sizeof(OWN_SIZE_MARKER) - 1, 10, size);
  WriteText(path, text);
}

struct ParentSeen {
  std::string screen;
  uint8_t key_after = 0;
  FarPointer break_vector{}, ctrl_c_vector{}, error_vector{};
  uint8_t attribute = 0;
  int child_code = -1;
  std::string program_after;
};
ParentSeen seen;
std::vector<std::string> child_args;

// Leaves a file open, takes the vectors and ends from deep inside.
int UntidyChild(Machine& m, std::span<const std::string>) {
  EXPECT_TRUE(DosOpen(m, "C:\\DATA.TXT", OpenMode::kRead));
  DosSetVector(m, 0x1B, {0x1234, 0x0001});
  DosSetVector(m, 0x23, {0x1234, 0x0002});
  DosSetVector(m, 0x24, {0x1234, 0x0003});
  DosExit(m, 7);
}

int Parent(Machine& m, std::span<const std::string>) {
  TextScreen t(m);
  TextColor(t, 14);
  TextGotoXY(t, 1, 5);
  TextWrite(t, "PARENT>");
  // A left arrow read through DOS leaves its scan code pending for the next read.
  EXPECT_EQ(DosReadKeyNoEcho(m), 0);
  DosSetVector(m, 0x23, {0xF000, 0xE123});
  const ProgramRecord* pim = m.find_program("pim1800");
  seen.child_code = RunProgram(m, *pim, child_args, ProgramImageOf(m, *pim));
  RunProgram(m, {.entry = UntidyChild}, {});
  seen.screen = ScreenText(m);
  seen.key_after = DosReadKeyNoEcho(m);
  seen.break_vector = DosGetVector(m, 0x1B);
  seen.ctrl_c_vector = DosGetVector(m, 0x23);
  seen.error_vector = DosGetVector(m, 0x24);
  seen.attribute = t.attribute;
  seen.program_after = m.program.host_path;
  return 0;
}

TEST(ProgramRun, AChildRunsOnItsParentsMachineAndLeavesItsContextBehind) {
  TempDir drive, programs;
  WriteText(drive / "DATA.TXT", "data");
  WriteText(drive / "PLAIN.COM", std::string(3000, '\x90'));
  WriteStampedProgram(programs / "pim1800");
  // The left arrow is the parent's; "x" and "n" stay in the keys for the child, whose walk
  // sees a key waiting, takes it, asks " Exit? " and is answered no.
  TestMachine t(drive.path().string(), "\x1b[Dxn");
  t.m.find_program = FindToolkitProgram;
  t.m.program_folder = programs.path().string();
  t.m.program = {"/parent/ormx", ""};
  FarPointer break_before = DosGetVector(t.m, 0x1B), error_before = DosGetVector(t.m, 0x24);
  child_args = {"C:"};

  EXPECT_EQ(RunProgram(t.m, {.entry = Parent, .screen = true}, {}), 0);

  EXPECT_EQ(seen.child_code, 0);
  // The child's output continues at the parent's cursor, on the parent's row.
  EXPECT_NE(seen.screen.find("PARENT>"), std::string::npos);
  size_t row = seen.screen.find("PARENT>");
  std::string rest = seen.screen.substr(row);
  EXPECT_NE(rest.find("POST OK."), std::string::npos) << seen.screen;
  EXPECT_EQ(rest.find("I'm infected"), std::string::npos) << seen.screen;
  // The parent's pending scan code, vectors, attribute and own file are as they were.
  EXPECT_EQ(seen.key_after, 0x4B);
  EXPECT_EQ(seen.ctrl_c_vector, (FarPointer{0xF000, 0xE123}));
  EXPECT_EQ(seen.break_vector, break_before);
  EXPECT_EQ(seen.error_vector, error_before);
  EXPECT_EQ(seen.attribute & 0x0F, 14);
  EXPECT_EQ(seen.program_after, "/parent/ormx");
  // The file the child left open was closed at its end.
  for (uint16_t h = 5; h < t.m.handles.size(); ++h) EXPECT_EQ(t.m.handles[h].file, nullptr);
  // Every key was taken by one program or the other: the child asked " Exit? " (and wiped it).
  EXPECT_FALSE(DosKeyWaiting(t.m));
}

TEST(ProgramRun, AGrownProgramFileWarnsWhenStartedByAnother) {
  TempDir drive, programs;
  WriteStampedProgram(programs / "pim1800");
  {
    std::string grown = ReadText(programs / "pim1800") + "appended";
    WriteText(programs / "pim1800", grown);
  }
  TestMachine t(drive.path().string(), "n");
  t.m.program_folder = programs.path().string();
  const ProgramRecord* pim = FindToolkitProgram("PIM1800.EXE");
  ASSERT_NE(pim, nullptr);
  RunProgram(t.m, *pim, std::vector<std::string>{"C:"}, ProgramImageOf(t.m, *pim));
  EXPECT_NE(t.output.find("I'm infected - size more than proper 8 bytes"), std::string::npos)
      << t.output;
}

int WaitsForAKey(Machine& m, std::span<const std::string>) {
  DosReadKeyNoEcho(m);
  return 0;
}

int StartsAWaitingChild(Machine& m, std::span<const std::string>) {
  RunProgram(m, {.entry = WaitsForAKey}, {});
  ADD_FAILURE() << "the parent went on after its child's keys ran out";
  return 0;
}

TEST(ProgramRun, KeysRunningOutInAChildEndTheWholeRun) {
  TempDir drive;
  TestMachine t(drive.path().string(), "");
  try {
    RunProgram(t.m, {.entry = StartsAWaitingChild}, {});
    FAIL() << "the run went on";
  } catch (const RunAbort& abort) {
    EXPECT_EQ(abort.status, kKeysRanOutStatus);
  }
}

TEST(ProgramTable, FindsProgramsByFileName) {
  for (const char* name : {"PIM1800.EXE", "pim1800", "Pim1800.exe", "DET2885", "chk2889.EXE"})
    EXPECT_NE(FindToolkitProgram(name), nullptr) << name;
  for (const char* name : {"", "PIM1800.BAT", "PIM18000", "sh", "PIM1800."})
    EXPECT_EQ(FindToolkitProgram(name), nullptr) << name;
  for (const ProgramRecord& p : ToolkitPrograms()) EXPECT_EQ(FindToolkitProgram(p.dos_name), &p);
}

}  // namespace
