// TROVALEN's check of memory for the resident VACSINA and slowdown viruses, on machines whose
// memory holds the synthetic handlers of tests/support/resident.h.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/runtime/cp866.h"
#include "multicure/trovalen.h"
#include "platform/console.h"
#include "platform/drive.h"
#include "platform/program.h"
#include "tests/support/resident.h"
#include "tests/support/test_support.h"

namespace {

using Code = std::vector<uint8_t>;

// These texts are compared with raw screen rows, so Cp866 turns each into the code page 866 bytes
// that video memory holds, and the comparison is byte for byte.
const std::string kVacsinaFound = Cp866("В оперативной памяти обнаружен вирус VACSINA,");
const std::string kSlowdownFound = Cp866("В оперативной памяти обнаружен вирус замедления,");
const std::string kQuestion = Cp866("Нейтрализовать вирус (Y/N) ?");
const std::string kRestart = Cp866("Необходима перезагрузка . . .");
const std::string kNothingFound =
    Cp866("На диске C: пеpечисленных файлов не найдено. Нажмите любую клавишу . . .");

// Reads row `row` (counted from 1) straight out of video memory at segment B800h. Each cell takes
// two bytes with the character first, so column c of row r is at ((r-1)*80+c)*2. Row 21, column 0
// is at 20*80*2 = 3200.
std::string Row(Machine& m, int row) {
  std::string text;
  for (int c = 0; c < 80; ++c)
    text += static_cast<char>(PeekByte(m, 0xB800, static_cast<uint16_t>(((row - 1) * 80 + c) * 2)));
  // For an all-blank row, find_last_not_of returns npos and npos+1 wraps to 0, so the whole row is
  // erased and a blank row compares equal to "".
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Each test gets a fresh temporary folder as drive C and one TestMachine. Run reuses that machine,
// so whatever one run writes into memory is what the next run finds.
struct MemoryFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<TestMachine> t;
  void SetUp() override { t = std::make_unique<TestMachine>(dir.path().string()); }
  // Runs TROVALEN with these keys on the machine as it is (its memory stays for the next run).
  int Run(const std::string& keys, std::vector<std::string> args = {"/S-"}) {
    // The keys are scripted before the program starts. When they run out at a key wait, the run
    // returns kKeysRanOutStatus, which lets a test stop at a question and read the screen as it
    // was at that moment.
    ConsoleScriptKeys(t->m, keys);
    return RunToTheEnd(t->m, {.entry = TrovalenMain}, args);
  }
  Machine& m() { return t->m; }
};

// The 12 handler bytes at offset 200h are copied before the first run. After "y " only bytes 4 and
// 5 of that copy are expected to become 0x90, and every other byte must be unchanged.
TEST_F(MemoryFixture, VacsinaDisarmedOnYes) {
  InstallVacsina(m());
  Code handler = GetBytes(m(), kResidentSegment, 0x200, 12);
  EXPECT_EQ(Run(""), kKeysRanOutStatus);  // at the question
  EXPECT_EQ(Row(m(), 21), kVacsinaFound);
  EXPECT_EQ(Row(m(), 22), kQuestion);
  EXPECT_EQ(Run("y "), 0);
  Code patched = handler;
  patched[4] = patched[5] = 0x90;
  EXPECT_EQ(GetBytes(m(), kResidentSegment, 0x200, 12), patched);
  // The next run: the marker is still there, the head no longer: the notice, no question.
  EXPECT_EQ(Run(""), kKeysRanOutStatus);
  EXPECT_EQ(Row(m(), 21), kVacsinaFound);
  EXPECT_EQ(Row(m(), 22), kRestart);
  // The second run, answered with "x ", also ends with status 0 and writes nothing more, so memory
  // still equals the patched copy.
  EXPECT_EQ(Run("x "), 0);
  EXPECT_EQ(GetBytes(m(), kResidentSegment, 0x200, 12), patched);
}

TEST_F(MemoryFixture, VacsinaDeclinedAsksForARestart) {
  InstallVacsina(m());
  // The snapshot covers all kMemorySize bytes and is taken right after the install, so any write
  // by the declined runs would show at the probed addresses.
  std::vector<uint8_t> before(m().memory, m().memory + kMemorySize);
  EXPECT_EQ(Run("n"), kKeysRanOutStatus);  // at the notice's key
  EXPECT_EQ(Row(m(), 22), kRestart);
  EXPECT_EQ(Run("nx"), kKeysRanOutStatus);  // on to the summary, rows 21 and 22 cleared
  EXPECT_EQ(Row(m(), 21), "");
  EXPECT_EQ(Row(m(), 22), "");
  EXPECT_EQ(Row(m(), 24), kNothingFound);
  // 84h is where the vector table keeps the INT 21h entry (21h × 4). The other addresses are
  // checked byte by byte against the snapshot.
  for (uint32_t a : {0x90200u, 0x90204u, 0x90205u, 0x84u, 0xC5u})
    EXPECT_EQ(m().memory[a], before[a]) << a;
}

// With these install flags the first run reports nothing: row 21 stays blank and it stops at the
// summary. A second TestMachine over the same folder, with nothing installed and no keys, must
// also end at the summary.
TEST_F(MemoryFixture, NothingWithoutTheMarkerOrOnAFreshMachine) {
  InstallVacsina(m(), false, true);
  EXPECT_EQ(Run(""), kKeysRanOutStatus);
  EXPECT_EQ(Row(m(), 21), "");
  EXPECT_EQ(Row(m(), 24), kNothingFound);
  TestMachine fresh(dir.path().string());
  EXPECT_EQ(RunToTheEnd(fresh.m, {.entry = TrovalenMain}, std::vector<std::string>{"/S-"}),
            kKeysRanOutStatus);
  EXPECT_EQ(Row(fresh.m, 24), kNothingFound);
}

TEST_F(MemoryFixture, SlowdownDisarmedWithItsDumpFiles) {
  // The whole scenario runs once with the timer head installed and once without. Each pass has its
  // own folder and machine, so dump files left by one pass cannot satisfy the checks of the other.
  for (bool timer_head : {true, false}) {
    TempDir d;
    TestMachine machine(d.path().string(), "y ");
    InstallSlowdownTimer(machine.m, timer_head);
    InstallSlowdown21(machine.m);
    Code timer = GetBytes(machine.m, kResidentSegment, 0x100, 11);
    Code handler = GetBytes(machine.m, kResidentSegment, 0, 0x20);
    EXPECT_EQ(RunToTheEnd(machine.m, {.entry = TrovalenMain}, std::vector<std::string>{"/S-"}), 0);
    Code patched = handler;
    // The patched range is handler bytes 18h to 1Ch, five bytes in all.
    for (int i = 0x18; i < 0x1D; ++i) patched[i] = 0x90;
    EXPECT_EQ(GetBytes(machine.m, kResidentSegment, 0, 0x20), patched);
    // F1 to F3 are written to drive C, which is the pass's folder. F1 must hold the first 6 of the
    // 11 timer bytes copied before the run.
    EXPECT_EQ(ReadFile(d / "F3"), (Bytes{0x00, 0x01, 0x00, 0x90}));
    EXPECT_EQ(ReadFile(d / "F1"), Bytes(timer.begin(), timer.begin() + 6));
    EXPECT_EQ(ReadFile(d / "F2"), (Bytes{0x2E, 0x83, 0x3E, 0x1F, 0x00, 0x02}));
    Code timer_after = timer;
    // The first five timer bytes are rewritten only when the head was installed. Without it, all
    // 11 bytes must stay as they were.
    if (timer_head)
      for (int i = 0; i < 5; ++i) timer_after[i] = Code{0x2E, 0xFF, 0x2E, 0x13, 0x00}[i];
    EXPECT_EQ(GetBytes(machine.m, kResidentSegment, 0x100, 11), timer_after) << timer_head;
    // A second run finds the virus disarmed and says nothing.
    ConsoleScriptKeys(machine.m, "");
    EXPECT_EQ(RunToTheEnd(machine.m, {.entry = TrovalenMain}, std::vector<std::string>{"/S-"}),
              kKeysRanOutStatus);
    EXPECT_EQ(Row(machine.m, 21), "");
    EXPECT_EQ(Row(machine.m, 24), kNothingFound);
  }
}

// The "other piece" case reports the virus and goes straight to the restart notice without asking.
// The "other answer" case shows nothing at all. In every case the vector table and the top window
// of memory must be unchanged, and no F1 may be written.
TEST_F(MemoryFixture, SlowdownDeclinedOrOtherwiseChangesNothing) {
  struct Case {
    const char* what;
    uint16_t offset, answer;
    bool piece;
    std::string keys;
    std::string row21, row22;  // at the moment the keys run out
  } cases[] = {
      {"declined", 0, 0x0300, true, "n", kSlowdownFound, kRestart},
      {"other piece", 0, 0x0300, false, "", kSlowdownFound, kRestart},
      {"other answer", 0, 0x0301, true, "", "", ""},
  };
  for (const Case& c : cases) {
    TempDir d;
    TestMachine machine(d.path().string(), c.keys);
    InstallSlowdownTimer(machine.m);
    InstallSlowdown21(machine.m, c.offset, c.answer, c.piece);
    // Only the first A0000h bytes are copied, and the checks compare two windows of them: the
    // first 400h bytes and 90000h up to the end of the copy.
    std::vector<uint8_t> before(machine.m.memory, machine.m.memory + 0xA0000);
    EXPECT_EQ(RunToTheEnd(machine.m, {.entry = TrovalenMain}, std::vector<std::string>{"/S-"}),
              kKeysRanOutStatus);
    EXPECT_EQ(Row(machine.m, 21), c.row21) << c.what;
    EXPECT_EQ(Row(machine.m, 22), c.row22) << c.what;
    // The vector table and the resident programs as they were.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x400, machine.m.memory)) << c.what;
    EXPECT_TRUE(std::equal(before.begin() + 0x90000, before.end(), machine.m.memory + 0x90000))
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(d / "F1")) << c.what;
  }
}

TEST_F(MemoryFixture, TheHandlerAddressWrapsInsideItsSegment) {
  // The offset arithmetic stays 16-bit: FFF0h + 18h = 10008h keeps only 0008h, so the five bytes
  // must land at the start of the segment rather than past it.
  InstallSlowdown21(m(), 0xFFF0);  // the piece at FFF0h + 18h = 0008h
  EXPECT_EQ(Run("y "), 0);
  EXPECT_EQ(GetBytes(m(), kResidentSegment, 0x0008, 5), Code(5, 0x90));
}

// When called, the handler points the INT 21h vector at offset 0400h before it returns. The patch
// is expected at 0400h + 18h = 0418h, inside the handler that the vector points to after that
// call.
TEST_F(MemoryFixture, AHandlerThatMovesTheVectorPutsThePieceInTheNewOne) {
  ReserveTop(m());
  InstallSlowdown21(m(), 0x0400);
  // At 0000h: XOR AX,AX; MOV DS,AX; MOV WORD [0084h],0400h; MOV AX,0300h; IRET.
  PutBytes(m(), kResidentSegment, 0,
           {0x31, 0xC0, 0x8E, 0xD8, 0xC7, 0x06, 0x84, 0x00, 0x00, 0x04, 0xB8, 0x00, 0x03, 0xCF});
  SetVector(m(), 0x21, kResidentSegment, 0);
  EXPECT_EQ(Run("y "), 0);
  EXPECT_EQ(GetBytes(m(), kResidentSegment, 0x0418, 5), Code(5, 0x90));
}

// Drive C is remounted with its write-protect flag set. The "y" is echoed as "Yes" right after the
// question and is followed by the runtime error. Handler bytes 18h to 1Ch are already patched,
// while the timer bytes and F3 are untouched, so the memory patch comes before any dump file is
// written.
TEST_F(MemoryFixture, AWriteProtectedDirectoryStopsAfterTheHandlerPatch) {
  TestMachine machine(dir.path().string(), "y");
  MountDrive(machine.m, 'C', MakeDirectoryDrive(dir.path().string(), true));
  InstallSlowdownTimer(machine.m);
  InstallSlowdown21(machine.m);
  Code timer = GetBytes(machine.m, kResidentSegment, 0x100, 6);
  EXPECT_EQ(RunToTheEnd(machine.m, {.entry = TrovalenMain}, std::vector<std::string>{"/S-"}), 150);
  EXPECT_EQ(Row(machine.m, 22), kQuestion + " YesRuntime error 150 at 0000:0A47.");
  EXPECT_EQ(GetBytes(machine.m, kResidentSegment, 0x18, 5), Code(5, 0x90));
  EXPECT_EQ(GetBytes(machine.m, kResidentSegment, 0x100, 6), timer);
  EXPECT_FALSE(std::filesystem::exists(dir / "F3"));
}

// Every handler must still let the run reach the summary with nothing reported, leave the vector
// table and the top memory window unchanged, and leave KEEP.COM on drive C holding "data".
TEST_F(MemoryFixture, HostileHandlersLeavePartBSilent) {
  const Code cases[] = {
      {0xEB, 0xFE},                                            // an endless loop
      Code(32, 0x00),                                          // zeros
      {0x31, 0xC0, 0x8E, 0xD8, 0xA3, 0x84, 0x00, 0xEB, 0xFE},  // over the vector table, then loops
      {0xB4, 0x41, 0xCD, 0x21, 0xCF},                          // itself, through INT 21h
  };
  for (const Code& code : cases) {
    TempDir d;
    WriteText(d / "KEEP.COM", "data");
    TestMachine machine(d.path().string());
    ReserveTop(machine.m);
    PutBytes(machine.m, kResidentSegment, 0, code);
    SetVector(machine.m, 0x21, kResidentSegment, 0);
    std::vector<uint8_t> before(machine.m.memory, machine.m.memory + kMemorySize);
    EXPECT_EQ(RunToTheEnd(machine.m, {.entry = TrovalenMain}, std::vector<std::string>{"/S-"}),
              kKeysRanOutStatus);
    EXPECT_EQ(Row(machine.m, 21), "");
    EXPECT_EQ(Row(machine.m, 24), kNothingFound);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x400, machine.m.memory));
    EXPECT_TRUE(
        std::equal(before.begin() + 0x90000, before.begin() + 0xA0000, machine.m.memory + 0x90000));
    EXPECT_EQ(ReadText(d / "KEEP.COM"), "data");
  }
}

}  // namespace
