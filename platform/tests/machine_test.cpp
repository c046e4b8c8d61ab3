// The machine: memory file, environment, keys, speaker clock, console into video memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/host_process.h"
#include "platform/host_setup.h"
#include "platform/ports.h"
#include "platform/program.h"
#include "tests/support/test_support.h"

namespace {

TEST(Machine, FreshMemoryIsA640KColourPc) {
  Machine m;
  EXPECT_EQ(PeekWord(m, 0x40, 0x13), 640);
  EXPECT_EQ(PeekByte(m, 0x40, 0x49), 3);
  EXPECT_EQ(PeekWord(m, 0x40, 0x4A), 80);
  EXPECT_EQ(PeekByte(m, 0x40, 0x84), 24);
  EXPECT_EQ(PeekWord(m, 0x40, 0x63), 0x3D4);
  EXPECT_EQ(PeekWord(m, 0xB800, 0), 0x0720);
  // Vectors point into the ROM area at an IRET.
  uint16_t off = PeekWord(m, 0, 0x21 * 4), seg = PeekWord(m, 0, 0x21 * 4 + 2);
  EXPECT_EQ(seg, 0xF000);
  EXPECT_EQ(PeekByte(m, seg, off), 0xCF);
  EXPECT_EQ(Linear(0xFFFF, 0x0010), 0u);  // wraps at 1 MiB
}

TEST(Machine, MemoryFileIsSharedAndKept) {
  TempDir d;
  std::string file = d / "mem.bin";
  setenv("DOS_MEMORY", file.c_str(), 1);
  setenv("DOS_DRIVES", ("C=" + d.path().string()).c_str(), 1);
  {
    Machine m;
    HostError error = SetUpMachineFromEnvironment(m, 437);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(PeekWord(m, 0x40, 0x13), 640);
    PokeWord(m, 0x40, 0x13, 638);
    PokeByte(m, 0x9F80, 0x7CDF, 0x12);
  }
  EXPECT_EQ(std::filesystem::file_size(file), kMemorySize);
  {
    Machine m;
    HostError error = SetUpMachineFromEnvironment(m, 437);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(PeekWord(m, 0x40, 0x13), 638);
    EXPECT_EQ(PeekByte(m, 0x9F80, 0x7CDF), 0x12);
  }
  WriteText(d / "small.bin", "too small");
  setenv("DOS_MEMORY", (d / "small.bin").c_str(), 1);
  Machine m;
  HostError error = SetUpMachineFromEnvironment(m, 437);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("DOS_MEMORY"), std::string::npos);
  unsetenv("DOS_MEMORY");
  unsetenv("DOS_DRIVES");
}

TEST(Machine, EnvironmentPlacesDrivesAndStart) {
  TempDir d;
  std::filesystem::create_directories(d / "tools/sub");
  setenv("DOS_DRIVES",
         ("C=" + (d / "tools") + ";a=ro:" + d.path().string() + ";B=" + (d / "none")).c_str(), 1);
  setenv("DOS_START", "A:\\TOOLS\\SUB", 1);
  Machine m;
  HostError error = SetUpMachineFromEnvironment(m, 866);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(m.current_drive, 0);
  EXPECT_EQ(*DosGetCurrentDirectory(m, 0), "TOOLS\\SUB");
  EXPECT_TRUE(m.drives[0]->WriteProtected());
  EXPECT_EQ(m.drives[1]->Ready(), DosError::kDriveNotReady);
  EXPECT_EQ(m.console.codepage, 866);
  unsetenv("DOS_START");
  unsetenv("DOS_DRIVES");
}

TEST(Console, PipedBytesBecomeKeys) {
  Machine m;
  ConsoleScriptKeys(m, "\x1b[A\x1bOB\x1b[H\x1b[4~\x1bq\n\x1b");
  std::vector<uint16_t> keys;
  while (ConsoleKeyWaiting(m)) keys.push_back(ConsoleReadKey(m));
  EXPECT_EQ(keys, (std::vector<uint16_t>{kKeyUp, kKeyDown, kKeyHome, kKeyEnd, kKeyEsc, 0x1071,
                                         kKeyEnter, kKeyEsc}));
  // DOS key functions give an extended key as 0, then its scan code.
  ConsoleScriptKeys(m, "\x1b[Dz");
  EXPECT_EQ(DosReadKeyNoEcho(m), 0);
  EXPECT_TRUE(DosKeyWaiting(m));
  EXPECT_EQ(DosReadKeyNoEcho(m), 0x4B);
  EXPECT_EQ(DosReadKeyNoEcho(m), 'z');
  EXPECT_FALSE(DosKeyWaiting(m));
  // Keys run out while the program waits: the whole run ends with the host's error status.
  EXPECT_THROW(DosReadKeyNoEcho(m), RunAbort);
}

TEST(Console, CtrlCEndsTheProgramAtAConsoleFunction) {
  Machine m;
  std::string out;
  m.console.capture = &out;
  ConsoleScriptKeys(m, "\x03");
  try {
    DosKeyWaiting(m);
    FAIL() << "Ctrl-C did not end the program";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(out, "^C\r\n");
}

TEST(Console, LineInputEditsAndEchoes) {
  Machine m;
  std::string out;
  m.console.capture = &out;
  ConsoleScriptKeys(m,
                    "ab\x7f"
                    "cdef\n");
  EXPECT_EQ(DosLineInput(m, 3), "acd");
  EXPECT_EQ(out, "ab\b \bcd\a\a\r");
}

TEST(Console, OutputReachesVideoMemoryAndScrolls) {
  Machine m;
  std::string out;
  m.console.capture = &out;
  DosWrite(m, kStdOut, std::string_view("A\x82\r\nB"));
  EXPECT_EQ(out, "A\xc3\xa9\r\nB");  // code page 437 to UTF-8
  EXPECT_EQ(PeekByte(m, 0xB800, 0), 'A');
  EXPECT_EQ(PeekByte(m, 0xB800, 160), 'B');
  for (int i = 0; i < 24; ++i) DosWrite(m, kStdOut, std::string_view("\r\n"));
  EXPECT_EQ(PeekByte(m, 0xB800, 0), 'B');  // the first line scrolled off the top
  uint8_t row, col;
  BiosGetCursor(m, row, col);
  EXPECT_EQ(row, 24);
  EXPECT_EQ(col, 0);
}

TEST(Speaker, SoundingCostsNoWallClockTime) {
  Machine m;
  PortOut(m, 0x43, 0xB6);
  PortOut(m, 0x42, 1193180 / 1000 & 0xFF);
  PortOut(m, 0x42, 1193180 / 1000 >> 8);
  PortOut(m, 0x61, PortIn(m, 0x61) | 3);
  int64_t t0 = MachineClockMs(m);
  for (int i = 0; i < 100; ++i) MachineClockMs(m);
  // Every read while the speaker sounds moves the clock to its next tick (about 55 ms).
  int64_t t1 = MachineClockMs(m);
  EXPECT_GE(t1 - t0, 100 * 54);
  EXPECT_LE(t1 - t0, 101 * 55);
  PortOut(m, 0x61, PortIn(m, 0x61) & ~3);
  // Silent again: the skipped time stays skipped and the clock follows the host from there.
  int64_t t2 = MachineClockMs(m);
  EXPECT_GE(t2, t1);
  int64_t offset = m.clock.virtual_offset_ms;
  EXPECT_GE(offset, 100 * 54 - 1000);
  MachineClockMs(m);
  EXPECT_EQ(m.clock.virtual_offset_ms, offset) << "silence is real time";
}

// A long recording is written as it sounds: the process does not grow with it, and the
// header's sizes describe the file.
TEST(Speaker, ALongRecordingIsStreamedToTheFile) {
  TempDir d;
  long before;
  {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    before = usage.ru_maxrss;
  }
  {
    Machine m;
    m.speaker.output = Speaker::Output::kWav;
    m.speaker.wav_path = d / "long.wav";
    PortOut(m, 0x43, 0xB6);
    PortOut(m, 0x42, 1193180 / 1000 & 0xFF);
    PortOut(m, 0x42, 1193180 / 1000 >> 8);
    for (int i = 0; i < 40000; ++i) {  // 40,000 tones of a tick each: about 48 MB of samples
      PortOut(m, 0x61, PortIn(m, 0x61) | 3);
      MachineClockMs(m);
      PortOut(m, 0x61, PortIn(m, 0x61) & ~3);
    }
    SpeakerFinish(m);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss - before, 16 * 1024) << "KiB grown while recording";
  uint64_t size = std::filesystem::file_size(d / "long.wav");
  EXPECT_GT(size, 40000u * 1000);
  Bytes head(44);
  FILE* f = fopen((d / "long.wav").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fread(head.data(), 1, 44, f), 44u);
  fclose(f);
  auto le32 = [&](size_t at) {
    return uint32_t{head[at]} | head[at + 1] << 8 | head[at + 2] << 16 |
           uint32_t{head[at + 3]} << 24;
  };
  EXPECT_EQ(le32(4), size - 8);
  EXPECT_EQ(le32(40), size - 44);
}

int ExitsDeep(Machine& m, std::span<const std::string>) {
  auto h = DosCreate(m, "LEFT.OPN", 0);
  (void)h;
  DosExit(m, 42);
}

TEST(Program, ExitUnwindsAndClosesWhatTheProgramLeftOpen) {
  TempDir d;
  TestMachine t(d.path().string());
  EXPECT_EQ(RunProgram(t.m, {.entry = ExitsDeep}, {}), 42);
  for (size_t h = 5; h < t.m.handles.size(); ++h) EXPECT_FALSE(t.m.handles[h].file);
}

// Host values in error lines: control bytes escaped, a long value cut (never inside a UTF-8
// character) with its length, anything else as it is.
TEST(ShownValue, EscapesControlBytesAndCutsLongValues) {
  const std::string cyrillic = "\xD0\x94";  // one character, two bytes
  struct Case {
    std::string value, shown;
  };
  const Case cases[] = {
      {"C:\\TOOLS", "C:\\TOOLS"},
      {"a\x1b[2Jb\x7f\n", "a\\x1B[2Jb\\x7F\\x0A"},
      {std::string("n\0x", 3), "n\\x00x"},
      {std::string(159, 'x') + cyrillic + "yz",
       std::string(159, 'x') + "... (" + std::to_string(159 + 2 + 2) + " bytes)"},
      {std::string(158, 'x') + cyrillic + "yz",
       std::string(158, 'x') + cyrillic + "... (162 bytes)"},
      {std::string(160, 'x'), std::string(160, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownValue(c.value), c.shown) << c.value.size();
}

}  // namespace
