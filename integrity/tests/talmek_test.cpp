/*
 * Runs TALMEK in-process against a temporary folder used as drive C, seeded with three system
 * files of known patterns and a TOOLS directory as the starting directory. Run records the output
 * and the current directory each run leaves behind. The tests then inspect the status file bytes,
 * the comparison directory, video memory or speaker state directly. Cases cover the install
 * layout, each change the check reports or ignores, missing files, mode selection, the key setting
 * and the help screen.
 */
#include "integrity/talmek.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/program.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

const char* const kNames[] = {"IBMDOS.COM", "IBMBIO.COM", "COMMAND.COM"};

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  // The i / 251 term shifts the sequence every 251 bytes, so bytes 256 apart differ and blocks at
  // different offsets do not match each other.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return b;
}

struct TalmekFixture : ::testing::Test {
  TempDir dir;

  void SetUp() override {
    WriteFile(dir / "IBMDOS.COM", Pattern(5000, 1));
    WriteFile(dir / "IBMBIO.COM", Pattern(9000, 2));
    // 4096 is exactly one read block, so COMMAND.COM ends on a block boundary while 5000 and 9000
    // end part-way through a block.
    WriteFile(dir / "COMMAND.COM", Pattern(4096, 3));
    fs::create_directory(dir / "TOOLS");
  }

  // Runs TALMEK in-process with the current directory C:\TOOLS; returns the exit code.
  int Run(std::vector<std::string> args, std::string& output) {
    TestMachine t(dir.path().string());
    DosChangeDirectory(t.m, "\\TOOLS");
    int code = RunProgram(t.m, {.entry = TalmekMain}, args);
    output = t.output;
    // An empty result means the root, which TalmekMain switches to before dispatching on the mode.
    cwd = *DosGetCurrentDirectory(t.m, 0);
    return code;
  }
  std::string Run(std::vector<std::string> args) {
    std::string output;
    EXPECT_EQ(Run(std::move(args), output), 0);
    return output;
  }

  // Every directory other than TOOLS counts as a comparison directory.
  std::vector<fs::path> ComparisonDirectories() {
    std::vector<fs::path> found;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.is_directory() && e.path().filename() != "TOOLS") found.push_back(e.path());
    return found;
  }

  std::string cwd;
};

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

const std::string kAllClear =
    Lines({"TALMEK Version 1.1", "Checking IBMDOS.COM", "No problems with IBMDOS.COM",
           "Checking IBMBIO.COM", "No problems with IBMBIO.COM", "Checking COMMAND.COM",
           "No problems with COMMAND.COM"});

TEST_F(TalmekFixture, InstallRecordsTheFilesAndCopiesThem) {
  // Dot counts follow the reads: 5000 bytes gives 4096, 904 and 0 for three dots, 9000 gives 4096,
  // 4096, 808 and 0 for four, and 4096 gives two.
  EXPECT_EQ(Run({"I"}), Lines({"TALMEK Version 1.1", "Setting up comparison data...",
                               "Setting up comparison data....", "Setting up comparison data.."}));
  EXPECT_EQ(cwd, "");
  auto directories = ComparisonDirectories();
  ASSERT_EQ(directories.size(), 1u);
  std::string directory = directories[0].filename().string();
  EXPECT_TRUE(std::regex_match(directory, std::regex("[A-Y]{7}")));

  Bytes status = ReadFile(dir / "TALMEK");
  // Four records of 43 bytes each.
  ASSERT_EQ(status.size(), 172u);
  for (int i = 0; i < 3; ++i) {
    const uint8_t* r = status.data() + i * 43;
    EXPECT_EQ(Bytes(r, r + 21), Bytes(21, 0));
    // Only three size bytes are assembled; every file here is far below 16 MB.
    uint32_t size = r[26] | r[27] << 8 | r[28] << 16;
    EXPECT_EQ(size, fs::file_size(dir / kNames[i]));
    std::string copy(reinterpret_cast<const char*>(r + 31), r[30]);
    EXPECT_EQ(copy.size(), std::string(kNames[i]).size());
    EXPECT_TRUE(std::regex_match(copy, std::regex("[A-Y]+\\.[A-Y]{3}"))) << copy;
    EXPECT_EQ(ReadFile((directories[0] / copy).string()), ReadFile(dir / kNames[i]));
  }
  const uint8_t* last = status.data() + 3 * 43;
  EXPECT_EQ(last[30], 7);
  // In the fourth record every byte except the length at 30 and the seven XORed name bytes at 31
  // to 37 is the filler.
  for (int i = 0; i < 43; ++i) {
    if (i == 30) continue;
    if (i >= 31 && i < 38)
      EXPECT_EQ(last[i] ^ kDefaultDirectoryKey, directory[i - 31]);
    else
      EXPECT_EQ(last[i], 0x2B) << i;
  }
  EXPECT_EQ(Run({"C"}), kAllClear);
}

TEST_F(TalmekFixture, CheckReportsEachKindOfChange) {
  struct Case {
    const char* what;
    void (*change)(const TempDir&);
    std::string expected_first_file;
  } cases[] = {
      {"fifth byte",
       [](const TempDir& d) {
         auto stamp = fs::last_write_time(d / "IBMDOS.COM");
         Bytes b = ReadFile(d / "IBMDOS.COM");
         b[4] = 200;
         WriteFile(d / "IBMDOS.COM", b);
         // The old write time is put back, so only the changed byte shows up.
         fs::last_write_time(d / "IBMDOS.COM", stamp);
       },
       Lines({"Checking IBMDOS.COM",
              "....Difference in byte 5 Suspect IBMDOS.COM=200Old IBMDOS.COM=" +
                  std::to_string(Pattern(5000, 1)[4])}) +
           "\a\a\a\a\a" +
           Lines({"Problem with IBMDOS.COM", "Danger-------------Possible VIRUS!!!!!!!!!!!!!"})},
      {"time stamp",
       [](const TempDir& d) {
         // Moving the stamp 50 hours back leaves size and contents alone, so only the time line
         // appears.
         fs::last_write_time(d / "IBMDOS.COM",
                             fs::last_write_time(d / "IBMDOS.COM") - std::chrono::hours(50));
       },
       Lines({"Checking IBMDOS.COM", "Time/Date of IBMDOS.COM is WRONG!"}) + "\a\a\a\a\a" +
           Lines({"Problem with IBMDOS.COM", "Danger-------------Possible VIRUS!!!!!!!!!!!!!"})},
      {"attribute", [](const TempDir& d) { chmod((d / "IBMDOS.COM").c_str(), 0444); },
       Lines({"Checking IBMDOS.COM", "No problems with IBMDOS.COM"})},
      {"growth",
       [](const TempDir& d) {
         auto stamp = fs::last_write_time(d / "IBMDOS.COM");
         Bytes b = ReadFile(d / "IBMDOS.COM");
         // Growing to 9000 bytes with the stamp kept: the byte loop compares only the 5000 bytes
         // the copy holds, which match, so only the size line appears.
         b.resize(9000, 0x90);
         WriteFile(d / "IBMDOS.COM", b);
         fs::last_write_time(d / "IBMDOS.COM", stamp);
       },
       Lines({"Checking IBMDOS.COM", "Size of IBMDOS.COM is WRONG!"}) + "\a\a\a\a\a" +
           Lines({"Problem with IBMDOS.COM", "Danger-------------Possible VIRUS!!!!!!!!!!!!!"})},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh files. The chmod back and removing the comparison directories
    // afterwards leave the next install's directory as the only one.
    SetUp();
    Run({"i"});
    c.change(dir);
    std::string rest = Lines({"Checking IBMBIO.COM", "No problems with IBMBIO.COM",
                              "Checking COMMAND.COM", "No problems with COMMAND.COM"});
    EXPECT_EQ(Run({"c"}), "TALMEK Version 1.1\r\n" + c.expected_first_file + rest) << c.what;
    chmod((dir / "IBMDOS.COM").c_str(), 0644);
    for (auto& d : ComparisonDirectories()) fs::remove_all(d);
  }
}

TEST_F(TalmekFixture, MissingStatusFileGivesTheWarningBellAndTone) {
  const std::string warning =
      Lines({"Warning! Status file missing or damaged.  Cannot perform",
             "virus check.  Suggest you install fresh copies of ", "IBMDOS.COM", "IBMBIO.COM",
             "COMMAND.COM", "then re-install talmek program."}) +
      "\a";
  TestMachine t(dir.path().string());
  EXPECT_EQ(RunProgram(t.m, {.entry = TalmekMain}, std::vector<std::string>{"C"}), 0);
  EXPECT_EQ(t.output, warning);
  // 1193180 / 440 is the timer divisor for a 440 Hz tone; the low two bits of port 61 being clear
  // shows ToneOff ran.
  EXPECT_EQ(t.m.speaker.divisor, 1193180 / 440);
  EXPECT_EQ(t.m.speaker.port61 & 3, 0);

  // A read-only status file cannot be opened for the check either.
  Run({"I"});
  // A read-only status file cannot be opened read-write, so Check warns; the next install resets
  // the attributes and overwrites it.
  chmod((dir / "TALMEK").c_str(), 0444);
  EXPECT_EQ(Run({"C"}), warning);
  // A new install overwrites it all the same.
  Run({"I"});
  EXPECT_EQ(Run({"C"}), kAllClear);
}

TEST_F(TalmekFixture, MissingSystemFiles) {
  fs::rename(dir / "COMMAND.COM", dir / "COMMAND.OLD");
  // Install stops at the first file it cannot find, before making the status file or the
  // directory.
  EXPECT_EQ(Run({"I"}),
            Lines({"Could not find COMMAND.COM", "Cannot give vacination to this machine"}));
  EXPECT_FALSE(fs::exists(dir / "TALMEK"));
  EXPECT_TRUE(ComparisonDirectories().empty());

  fs::rename(dir / "COMMAND.OLD", dir / "COMMAND.COM");
  Run({"I"});
  fs::remove(dir / "IBMBIO.COM");
  std::string output;
  // A missing system file ends the run with exit code 1 and DOS error 2, after the earlier files
  // were checked.
  EXPECT_EQ(Run({"C"}, output), 1);
  EXPECT_EQ(output,
            Lines({"TALMEK Version 1.1", "Checking IBMDOS.COM", "No problems with IBMDOS.COM",
                   "Checking IBMBIO.COM", "Unable to open IBMBIO.COM Error=2"}));
  // With the comparison directory gone, opening the very first copy fails, with error 3 instead of
  // 2.
  fs::remove_all(ComparisonDirectories()[0]);
  WriteFile(dir / "IBMBIO.COM", Pattern(10, 2));
  EXPECT_EQ(Run({"C"}, output), 1);
  EXPECT_TRUE(std::regex_match(
      output, std::regex("TALMEK Version 1.1\r\nChecking IBMDOS.COM\r\n"
                         "Unable to open [A-Y]{7}\\\\[A-Y]{6}\\.[A-Y]{3} Error=3\r\n")))
      << output;
}

TEST_F(TalmekFixture, TheFirstLetterChoosesTheMode) {
  struct Case {
    const char* argument;
    bool installs;
  } cases[] = {{"x", false},  {"C:", false}, {"", false},
               {"A:", false}, {"I:", true},  {"install", true}};
  for (const Case& c : cases) {
    std::string output = Run({c.argument, "D:"});
    // Even arguments that do nothing leave the root as current directory.
    EXPECT_EQ(cwd, "") << c.argument;
    if (c.installs) {
      EXPECT_THAT(output, ::testing::StartsWith("TALMEK Version 1.1\r\nSetting up")) << c.argument;
    } else if (std::string(c.argument) == "C:") {
      EXPECT_THAT(output, ::testing::StartsWith("Warning!"));
    } else {
      EXPECT_EQ(output, "") << c.argument;
    }
  }
}

TEST_F(TalmekFixture, ASecondInstallMakesANewDirectoryAndTheCheckUsesIt) {
  Run({"I"});
  auto first = ComparisonDirectories();
  Run({"I"});
  auto both = ComparisonDirectories();
  ASSERT_EQ(both.size(), 2u);
  fs::remove_all(first[0]);
  // Check takes the directory from the newest status file, so losing the first directory does no
  // harm.
  EXPECT_EQ(Run({"C"}), kAllClear);
}

TEST_F(TalmekFixture, TheDirectoryKeyIsASetting) {
  // setenv lasts for the rest of the process; the unsetenv at the end restores the default for the
  // tests that follow.
  setenv(kDirectoryKeyVariable, "0x11", 1);
  Run({"I"});
  std::string directory = ComparisonDirectories()[0].filename().string();
  Bytes status = ReadFile(dir / "TALMEK");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(status[3 * 43 + 31 + i] ^ 0x11, directory[i]);
  EXPECT_EQ(Run({"C"}), kAllClear);
  setenv(kDirectoryKeyVariable, "300", 1);
  EXPECT_FALSE(DirectoryKeyFromEnvironment());
  for (const char* bad : {" 7", "+7", "0x", "7a", "-1"}) {
    setenv(kDirectoryKeyVariable, bad, 1);
    EXPECT_FALSE(DirectoryKeyFromEnvironment()) << bad;
  }
  setenv(kDirectoryKeyVariable, "010", 1);  // decimal, not octal
  EXPECT_EQ(DirectoryKeyFromEnvironment(), 10);
  unsetenv(kDirectoryKeyVariable);
  EXPECT_EQ(DirectoryKeyFromEnvironment(), kDefaultDirectoryKey);
}

TEST_F(TalmekFixture, AShortStatusFileIsARunTimeError) {
  Run({"I"});
  Bytes status = ReadFile(dir / "TALMEK");
  status.resize(100);
  WriteFile(dir / "TALMEK", status);
  std::string output;
  // 100 bytes hold two whole records and 14 bytes of the third, so the third read comes back
  // short; run-time error 100 is printed and becomes the exit code.
  EXPECT_EQ(Run({"C"}, output), 100);
  EXPECT_TRUE(
      std::regex_match(output, std::regex("Runtime error 100 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
      << output;
}

TEST_F(TalmekFixture, HelpFillsTheScreenInWhiteOnBlueAndLeavesTheCursor) {
  TestMachine t(dir.path().string());
  // Help writes cells straight into video memory, so the cursor set here must come back unchanged.
  BiosSetCursor(t.m, 7, 4);
  EXPECT_EQ(RunProgram(t.m, {.entry = TalmekMain}, {}), 0);
  EXPECT_EQ(t.output, "");
  // Each cell is two bytes at segment B800h, the character then the attribute, so odd offsets hold
  // attributes.
  for (int cell = 0; cell < 80 * 25; ++cell) EXPECT_EQ(PeekByte(t.m, 0xB800, cell * 2 + 1), 0x1F);
  auto row = [&](int r) {
    std::string text;
    for (int c = 0; c < 80; ++c) text += static_cast<char>(PeekByte(t.m, 0xB800, (r * 80 + c) * 2));
    return text.substr(0, text.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(row(1), "");
  EXPECT_EQ(row(2), "         This program will give you some protection against the");
  EXPECT_EQ(row(3), "         recent crop of so-called \"virus\" programs. The program");
  EXPECT_EQ(row(10), "         TALMEK C to your AUTOEXEC.BAT file.");
  EXPECT_EQ(row(11), "");
  uint8_t r, c;
  BiosGetCursor(t.m, r, c);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(c, 4);
}

}  // namespace
