// The per-file checks and the report: detection, the repairs byte for byte, refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "finders/tests/finder_test_support.h"
#include "tests/support/forwarding_drive.h"

namespace {

// Skips the ten characters of the first "POST OK.\r\n", so the compared text starts with the
// walk's own output.
std::string Tail(const std::string& output) {
  return output.substr(output.find("POST OK.\r\n") + 10);
}

struct CureCase {
  const char* name;
  Bytes clean;
  Bytes infected;
};

// Six files of both kinds and many sizes are repaired in one /K run. .com files are listed before
// .exe files because each pattern is searched over the whole tree in turn. Correct mode writes no
// report, so the exit code is 0.
TEST(Check1800, CorrectModeRestoresCleanProgramsByteForByte) {
  std::vector<CureCase> cases = {
      {"SMALL.COM", MakeCom(10), Infect1800Com(MakeCom(10))},
      {"BIG.COM", MakeCom(60000, 2),
       Infect1800Com(MakeCom(60000, 2), 0)},  // signature at the tail's start
      {"A.EXE", MakeExe(5000), Infect1800Exe(MakeExe(5000), 0)},
      {"PADDED.EXE", MakeExe(7001, 3), Infect1800Exe(MakeExe(7001, 3), 255)},
      {"PAGES.EXE", MakeExe(4096, 4), Infect1800Exe(MakeExe(4096, 4), 12)},  // whole 512-byte pages
      {"HUGE.EXE", MakeExe(200000, 5), Infect1800Exe(MakeExe(200000, 5), 100, 1780)},
  };
  FinderHarness h;
  for (const auto& c : cases) h.Put(std::string("SUB/") + c.name, c.infected);
  // A read-only file must still be repaired, and it keeps its write permission afterwards.
  chmod(h.Path("SUB/A.EXE").c_str(), 0444);
  auto r = h.Run(Pim1800Main, {"/K"});
  EXPECT_EQ(Tail(r.output),
            "\r\n\\sub\\big.com - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\sub\\small.com - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\sub\\a.exe - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\sub\\huge.exe - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\sub\\padded.exe - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\sub\\pages.exe - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\r\n6 files checked - 6 file(s) corrected.\r\n");
  EXPECT_EQ(r.code, 0);
  for (const auto& c : cases)
    EXPECT_EQ(ReadFile(h.Path(std::string("SUB/") + c.name)), c.clean) << c.name;
  struct stat st {};
  stat(h.Path("SUB/A.EXE").c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IWUSR) << "the read-only attribute is cleared and not given back";
  EXPECT_FALSE(std::filesystem::exists(h.Path("INFECTED.REP")));
}

// Without /K both infected files are listed, reported and left unchanged byte for byte. The code
// is 1 because the report file was closed.
TEST(Check1800, DetectModeReportsAndChangesNothing) {
  FinderHarness h;
  Bytes com = Infect1800Com(MakeCom(3000));
  Bytes exe = Infect1800Exe(MakeExe(9000), 7);
  h.Put("GAMES/PLAY.COM", com);
  h.Put("GAMES/RUN.EXE", exe);
  h.Put("CLEAN.COM", MakeCom(2500));
  // Three program bytes plus the infection, less those three bytes, leaves exactly 1800 bytes.
  // Files of at most that size are not examined, so only the count sees this file.
  Bytes exact = Infect1800Com(MakeCom(3));
  exact.erase(exact.begin(), exact.begin() + 3);
  h.Put("EXACT.COM", exact);  // 1800 bytes with the signature: counted, never examined
  auto r = h.Run(Pim1800Main, {});
  EXPECT_EQ(Tail(r.output),
            "\r\n\\games\\play.com - infected\r\n\\games\\run.exe - infected"
            "\r\n\r\n4 files checked - 2 file(s) infected by virus CE1800R.\r\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ReadText(h.Path("INFECTED.REP")),
            "Files infected by virus CE1800R:\r\n\r\n\\games\\play.com\r\n\\games\\run.exe");
  EXPECT_EQ(ReadFile(h.Path("GAMES/PLAY.COM")), com);
  EXPECT_EQ(ReadFile(h.Path("GAMES/RUN.EXE")), exe);
}

// The EXE header's length fields (offset 2, bytes in the last page; offset 4, page count) are set
// to lengths the repair cannot use. 200 pages exceed the file, and one page of 16 bytes is less
// than the 1800 bytes the infection added. Both files stay as they were and count as uncorrected.
TEST(Check1800, ExeHeaderWithoutSoundLengthIsLeftInfected) {
  FinderHarness h;
  Bytes beyond = Infect1800Exe(MakeExe(5000), 0);
  SetLe16(beyond, 4, 200);  // the header claims more than the file holds
  Bytes below = Infect1800Exe(MakeExe(5000), 0);
  SetLe16(below, 2, 0x10);
  SetLe16(below, 4, 1);  // 16 bytes: below the 1800 the virus added
  h.Put("BEYOND.EXE", beyond);
  h.Put("BELOW.EXE", below);
  h.Put("GOOD.COM", Infect1800Com(MakeCom(300)));
  // A lower-case -k also selects correct mode.
  auto r = h.Run(Pim1800Main, {"-k"});
  EXPECT_EQ(
      Tail(r.output),
      "\r\n\\good.com - working\b\b\b\b\b\b\b\b\b\b - corrected"
      "\r\n\\below.exe - working\b\b\b\b\b\b\b\b\b\b - cannot correct"
      "\r\n\\beyond.exe - working\b\b\b\b\b\b\b\b\b\b - cannot correct"
      "\r\n\r\n3 files checked - 1 file(s) corrected.\r\n2 file(s) infected by virus CE1800R.\r\n");
  EXPECT_EQ(ReadFile(h.Path("BEYOND.EXE")), beyond);
  EXPECT_EQ(ReadFile(h.Path("BELOW.EXE")), below);
}

// The drive word goes into the report heading as typed, while the paths are lower-cased with their
// drive letter. Each run creates the report again, so DET2885's run replaces PIM2885's and adds
// its own final line break.
TEST(Report, DriveArgumentHeadingAndPrinterFallback) {
  FinderHarness h;
  h.Put("ONE.COM", Infect2885(MakeCom(500), false));
  h.Put("TWO.EXE", Infect2885(MakeExe(800), true));
  auto r = h.Run(Pim2885Main, {"C:"});
  EXPECT_EQ(ReadText(h.Path("INFECTED.REP")),
            "Files infected by virus CE2885R on drive C:\r\n\r\nc:\\one.com\r\nc:\\two.exe");
  EXPECT_EQ(r.code, 1);

  auto d = h.Run(Det2885Main, {"C:"});
  EXPECT_EQ(ReadText(h.Path("INFECTED.REP")),
            "Files infected by virus CE2885R on drive C:\r\n\r\nc:\\one.com\r\nc:\\two.exe\r\n");
  EXPECT_EQ(Tail(d.output),
            "\r\nc:\\one.com - infected\r\nc:\\two.exe - infected"
            "\r\n\r\n2 files checked - 2 file(s) infected by virus CE2885R.");

  // No report file possible (its name is taken by a folder): the printer gets the text, LF only.
  std::filesystem::remove(h.Path("INFECTED.REP"));
  std::filesystem::create_directory(h.Path("INFECTED.REP"));
  TempDir out;
  h.printer_path = out / "printer";
  // The echoed "y" keeps printing on, so the heading and both paths reach the printer, even though
  // the question appears only after the first file's line. No report file was closed, so the code
  // is 0.
  auto p = h.Run(Det2885Main, {}, "y");
  EXPECT_EQ(ReadText(h.printer_path), "Files infected by virus CE2885R:\n\n\\one.com\n\\two.exe\n");
  EXPECT_EQ(
      Tail(p.output),
      "\r\n\\one.com - infected\r\nCannot create report - direct it to printer? y\r\n"
      "\r\n\\two.exe - infected\r\n\r\n2 files checked - 2 file(s) infected by virus CE2885R.");
  EXPECT_EQ(p.code, 0);

  // After "n" nothing is printed, so the printer file still holds the previous run's text.
  auto no = h.Run(Det2885Main, {}, "n");
  EXPECT_EQ(
      Tail(no.output),
      "\r\n\\one.com - infected\r\nCannot create report - direct it to printer? n\r\n"
      "\r\n\\two.exe - infected\r\n\r\n2 files checked - 2 file(s) infected by virus CE2885R.");
  EXPECT_EQ(ReadText(h.printer_path), "Files infected by virus CE2885R:\n\n\\one.com\n\\two.exe\n")
      << "nothing more printed";
}

// The third value is the body's distance from the end, so in this 4000-byte COM, whose tail is its
// last 3000 bytes, 3000 puts the body at tail offset 0. 2870 puts it at offset 130, the last start
// PIM2885 searches and the last DET2885 accepts. 2869 lies beyond both ranges, and 3001 lies
// before the tail.
TEST(Check2885, BodyFoundOnlyWithinItsDistanceFromTheEnd) {
  struct Case {
    uint32_t body_size;
    bool found;
  } cases[] = {{3000, true}, {2870, true}, {2869, false}, {3001, false}};
  for (const auto& c : cases) {
    FinderHarness h;
    h.Put("F.COM", Infect2885(MakeCom(4000), false, c.body_size));
    for (ProgramEntry program : {Pim2885Main, Det2885Main}) {
      auto r = h.Run(program, {});
      EXPECT_EQ(r.output.find("\\f.com - infected") != std::string::npos, c.found) << c.body_size;
    }
  }
}

// Inverting a single byte at either of two places inside the infection leaves both programs
// reporting a clean disk.
TEST(Check2885, OnePartAloneIsNoInfection) {
  FinderHarness h;
  Bytes only1 = Infect2885(MakeCom(1000), false);
  only1[only1.size() - 2900 + 2001] ^= 0xFF;
  Bytes only2 = Infect2885(MakeCom(1000), false);
  only2[only2.size() - 2900] ^= 0xFF;
  h.Put("ONE.COM", only1);
  h.Put("TWO.COM", only2);
  EXPECT_EQ(Tail(h.Run(Pim2885Main, {}).output), "\r\nYour disk OK\r\n");
  EXPECT_EQ(Tail(h.Run(Det2885Main, {}).output), "\r\nYour disk OK\r\n");
}

// The 2990-byte NEAR.COM is its own whole tail. PIM2885 searches starts from 0 to 2990 - 2870 =
// 120, so a body at 125 escapes it, while DET2885 accepts any start up to 130.
TEST(Check2885, ShortFilesAreSearchedDifferentlyByTheTwoChecks) {
  FinderHarness h;
  // 2990 bytes with the body 125 bytes in: within 130 bytes of the start, but nearer the end
  // than 2870 bytes.
  h.Put("NEAR.COM", Infect2885(MakeCom(125), false, 2865));
  // 2902 bytes, body 32 bytes in and 2870 from the end: both find it.
  h.Put("BOTH.COM", Infect2885(MakeCom(32), false, 2870));
  // 2885 bytes: counted, never examined.
  h.Put("EXACT.COM", Infect2885(MakeCom(32), false, 2853));
  EXPECT_EQ(Tail(h.Run(Pim2885Main, {}).output),
            "\r\n\\both.com - infected\r\n\r\n3 files checked - 1 file(s) infected by virus "
            "CE2885R.\r\n");
  EXPECT_EQ(Tail(h.Run(Det2885Main, {}).output),
            "\r\n\\both.com - infected\r\n\\near.com - infected"
            "\r\n\r\n3 files checked - 2 file(s) infected by virus CE2885R.");
}

// Five files are repaired byte for byte, with bodies at both ends of PIM2885's range. A clean
// read-only file is still opened for writing and loses its read-only bit, yet its bytes stay the
// same.
TEST(Check2885, CorrectModeRestoresCleanProgramsByteForByte) {
  std::vector<CureCase> cases = {
      {"A.COM", MakeCom(40), Infect2885(MakeCom(40), false, 2870)},
      {"B.COM", MakeCom(50000, 9), Infect2885(MakeCom(50000, 9), false, 3000)},
      {"C.EXE", MakeExe(3333), Infect2885(MakeExe(3333), true)},
      {"D.EXE", MakeExe(150000, 7), Infect2885(MakeExe(150000, 7), true, 2950)},
      {"E.EXE", MakeExe(1024, 6), Infect2885(MakeExe(1024, 6), true)},
  };
  FinderHarness h;
  for (const auto& c : cases) h.Put(c.name, c.infected);
  h.Put("CLEAN.COM", MakeCom(5000));
  chmod(h.Path("CLEAN.COM").c_str(), 0444);
  auto r = h.Run(Pim2885Main, {"/k"});
  EXPECT_EQ(Tail(r.output),
            "\r\n\\a.com - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\b.com - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\c.exe - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\d.exe - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\\e.exe - working\b\b\b\b\b\b\b\b\b\b - corrected"
            "\r\n\r\n6 files checked - 5 file(s) corrected.\r\n");
  for (const auto& c : cases) EXPECT_EQ(ReadFile(h.Path(c.name)), c.clean) << c.name;
  struct stat st {};
  stat(h.Path("CLEAN.COM").c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IWUSR) << "correct mode clears read-only on every file it examines";
  EXPECT_EQ(ReadFile(h.Path("CLEAN.COM")), MakeCom(5000));
}

// Two infections whose stored lengths give the repair nothing to cut at: a zero length in a COM,
// and an EXE page count set far past the file. Both files stay unchanged and count as uncorrected.
TEST(Check2885, StoredLengthsThatGiveNoSoundCutLeaveTheFile) {
  FinderHarness h;
  Bytes zero = Infect2885(MakeCom(100), false);
  zero[zero.size() - 2900 + 6] = 0;
  zero[zero.size() - 2900 + 7] = 0;
  Bytes longer = Infect2885(MakeExe(1000), true);
  longer[longer.size() - 2900 + 10 + 4] = 0x40;  // pages: far beyond the file
  h.Put("ZERO.COM", zero);
  h.Put("LONGER.EXE", longer);
  auto r = h.Run(Pim2885Main, {"/K"});
  EXPECT_EQ(
      Tail(r.output),
      "\r\n\\zero.com - working\b\b\b\b\b\b\b\b\b\b - cannot correct"
      "\r\n\\longer.exe - working\b\b\b\b\b\b\b\b\b\b - cannot correct"
      "\r\n\r\n2 files checked - 0 file(s) corrected.\r\n2 file(s) infected by virus CE2885R.\r\n");
  EXPECT_EQ(ReadFile(h.Path("ZERO.COM")), zero);
  EXPECT_EQ(ReadFile(h.Path("LONGER.EXE")), longer);
}

// Both PIM programs run with /K on drive D:, where LOCKED.COM cannot be opened for writing. The
// first expectation accepts the "Cannot open" line after any line break; the second needs it
// directly after "POST OK.".
TEST(Check2885, CannotOpenMessagesDiffer) {
  FinderHarness h;
  h.Put("LOCKED.COM", MakeCom(4000));
  chmod(h.Path("LOCKED.COM").c_str(), 0444);
  h.setup = [](Machine& m) { m.current_drive = 2; };
  // Read-only with the write test passing: PIM1800 clears the attribute, so make it fail
  // to open by naming a folder drive the file cannot be written on.
  TestMachine t(h.drive.path().string());
  MountDrive(t.m, 'D', MakeDirectoryDrive(h.drive.path().string(), true));
  t.m.program.host_path = h.self / "P";
  WriteFile(t.m.program.host_path, Bytes(5));
  // The stored size matches the five-byte file written as the program, so POST passes.
  t.m.program.own_size_text = "5";
  RunProgram(t.m, {.entry = Pim1800Main}, std::vector<std::string>{"/K", "D:"});
  RunProgram(t.m, {.entry = Pim2885Main}, std::vector<std::string>{"/K", "D:"});
  EXPECT_NE(t.output.find("\r\nCannot open D:\\LOCKED.COM\r\n\r\nYour disk OK"), std::string::npos)
      << t.output;
  EXPECT_NE(t.output.find("POST OK.\r\nCannot open D:\\LOCKED.COM\r\n\r\nYour disk OK"),
            std::string::npos);
}

}  // namespace

namespace {

// A folder drive whose files cannot be cut: the repair must leave them as they were.
class UncuttableFile final : public OpenFile {
 public:
  // Passes reads, writes, length, entry, time and close on to the wrapped file, but fails every
  // attempt to set the length or rewrite the file with kWriteFault.
  explicit UncuttableFile(std::unique_ptr<OpenFile> inner) : inner_(std::move(inner)) {}
  DosResult<uint32_t> Read(uint32_t p, std::span<uint8_t> into) override {
    return inner_->Read(p, into);
  }
  DosResult<uint32_t> Write(uint32_t p, std::span<const uint8_t> from) override {
    return inner_->Write(p, from);
  }
  DosError SetLength(uint32_t) override { return DosError::kWriteFault; }
  DosError Rewrite(std::span<const uint8_t>, uint32_t) override { return DosError::kWriteFault; }
  uint32_t Length() override { return inner_->Length(); }
  DosResult<DirEntry> Entry() override { return inner_->Entry(); }
  DosError SetTime(uint16_t t, uint16_t d) override { return inner_->SetTime(t, d); }
  DosError Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<OpenFile> inner_;
};

// Wraps a folder drive so that each file it opens becomes an UncuttableFile, and reports the drive
// as not write-protected.
class UncuttableDrive final : public ForwardingDrive {
 public:
  explicit UncuttableDrive(const std::string& folder)
      : ForwardingDrive(MakeDirectoryDrive(folder, false)) {}
  bool WriteProtected() override { return false; }
  DosResult<std::unique_ptr<OpenFile>> Open(const DosPath& p, bool w) override {
    auto f = inner_->Open(p, w);
    if (!f) return f;
    return std::unique_ptr<OpenFile>(std::make_unique<UncuttableFile>(std::move(*f)));
  }
};

// A 1800 COM and a 2885 EXE sit on the uncuttable drive. Each PIM program finds its own virus,
// cannot cut the file and must leave both files exactly as they were, which also gives the second
// program the same input as the first.
TEST(Repair, AFailedCutPutsTheOldStartBack) {
  FinderHarness h;
  TempDir scanned;
  Bytes com1800 = Infect1800Com(MakeCom(3000));
  Bytes exe2885 = Infect2885(MakeExe(4000), true);
  WriteFile(scanned / "A.COM", com1800);
  WriteFile(scanned / "B.EXE", exe2885);
  for (ProgramEntry program : {Pim1800Main, Pim2885Main}) {
    TestMachine t(h.drive.path().string());
    MountDrive(t.m, 'D', std::make_unique<UncuttableDrive>(scanned.path().string()));
    t.m.program.host_path = h.self / "P";
    WriteFile(t.m.program.host_path, Bytes(5));
    t.m.program.own_size_text = "5";
    RunProgram(t.m, {.entry = program}, std::vector<std::string>{"/K", "D:"});
    EXPECT_NE(t.output.find(" - cannot correct"), std::string::npos) << t.output;
    EXPECT_EQ(t.output.find(" - corrected"), std::string::npos);
    EXPECT_EQ(ReadFile(scanned / "A.COM"), com1800);
    EXPECT_EQ(ReadFile(scanned / "B.EXE"), exe2885);
  }
}

}  // namespace
