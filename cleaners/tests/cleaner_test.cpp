// The cleaners run in-process on folder drives: title screens, the drive argument, the
// search, the file pass with its question, the cures byte for byte, and the end of run.
#include "cleaners/cleaner.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/program.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

// The screen's text, one string per row, with trailing blanks dropped, so messages written with
// padding after them still compare bare. Screen row 20 is index 19.
std::vector<std::string> Rows(Machine& m) { return ScreenRows(ScreenText(m)); }

// Reads colour text memory at segment B800, two bytes per cell (character, then attribute), 80
// cells a row: column 20 of row 20 is offset (19 × 80 + 19) × 2 = 3078.
uint8_t CellByte(Machine& m, int column, int row) {
  return PeekByte(m, 0xB800, static_cast<uint16_t>(((row - 1) * 80 + column - 1) * 2));
}
// The byte after the cell's character: for column 20 of row 20 that is offset 3079.
uint8_t CellAttribute(Machine& m, int column, int row) {
  return PeekByte(m, 0xB800, static_cast<uint16_t>(((row - 1) * 80 + column - 1) * 2 + 1));
}

// A plain .COM with the mark laid over its last or its first bytes. At the end it is the infection
// mark CheckFile looks for. At the start it is the marker that makes a cleaner ask to erase the
// file.
Bytes Marked(uint32_t size, std::initializer_list<uint8_t> mark, bool at_start) {
  Bytes b = MakeCom(size, size);
  std::copy(mark.begin(), mark.end(), at_start ? b.begin() : b.end() - mark.size());
  return b;
}
// These bytes are the sUMsDos .COM mark and unrunnable marker; the next line holds Omega's mark
// and marker.
constexpr std::initializer_list<uint8_t> kMsDos = {'M', 's', 'D', 'o', 's'};
constexpr std::initializer_list<uint8_t> kResetJump = {0xEA, 0xF0, 0xFF, 0x00, 0xF0};

// ShowRebootWarning writes at column 12 of row 24 and at column 16 of row 25, so these rows begin
// with 11 and 15 blanks.
const std::string kWarning24 =
    std::string(11, ' ') + "CAUTION!!! Immediate rebooting highly recommended";
const std::string kWarning25 = std::string(15, ' ') + "because of RAM-resident VIRUS supporting!";

// The temporary folder is drive C of every machine built on it, so only its files carry over from
// one run to the next.
struct Cleaner : ::testing::Test {
  TempDir dir;
  std::vector<std::string> rows;

  // A fresh machine each time, with `keys` as its keyboard input.
  int Run(ProgramEntry entry, std::vector<std::string> args = {}, const std::string& keys = "") {
    TestMachine t(dir.path().string(), keys);
    return Finish(t.m, entry, args);
  }
  // For tests that set up or inspect the machine around the run; the rows are taken once the
  // program has returned.
  int Finish(Machine& m, ProgramEntry entry, const std::vector<std::string>& args) {
    int code = RunToTheEnd(m, {.entry = entry}, args);
    rows = Rows(m);
    return code;
  }
  // Reads through the host's file system, not through the machine.
  Bytes File(const std::string& name) { return ReadFile(dir / name); }
};

TEST_F(Cleaner, TitleScreensRowByRow) {
  struct Case {
    ProgramEntry entry;
    std::vector<std::pair<int, std::string>> text_rows;
    int logo_from, logo_to;
    std::vector<uint8_t> logo_characters, logo_attributes;
  } cases[] = {
      {SumsclnMain,
       {{13, "         Clears your .COM and .EXE files of So Ugly (\"sUMsDos\") Virus."},
        {14, "              Works on current or specified in command line drive."}},
       4,
       11,
       {0xDB, 0xB2, 0xB0, ' '},
       {0x1E, 0x17, 0x97, 0xF1}},
      {OmegaclnMain,
       {{15, "    Checks and corrects .COM files infected by 'Omega/Indent' Virus <Ω≡  ≡>."},
        {16, "             Works on current or specified in command line drive."}},
       4,
       13,
       {0xDB, 0xDC, 0xDF, ' '},
       {0x1E}},
  };
  for (const Case& c : cases) {
    TestMachine t(dir.path().string());
    EXPECT_EQ(Finish(t.m, c.entry, {}), 0);
    for (auto& [row, text] : c.text_rows) EXPECT_EQ(rows[row - 1], text) << row;
    // The blank title row after the second text line, padded to 80 columns in the title colour
    // like every title row.
    int last = c.text_rows.back().first + 1;
    std::set<uint8_t> seen_attributes;
    for (int row = 1; row <= last; ++row) {
      for (int column = 1; column <= 80; ++column) {
        uint8_t a = CellAttribute(t.m, column, row), ch = CellByte(t.m, column, row);
        // Outside the logo rows, every cell, blank or not, carries the title colour 0x1E.
        if (row < c.logo_from || row > c.logo_to) {
          EXPECT_EQ(a, 0x1E) << row << "," << column;
          continue;
        }
        seen_attributes.insert(a);
        // A key with no ink becomes a blank in the title colour, so a blank is the only character
        // a logo cell may hold besides the ink characters.
        EXPECT_NE(std::find(c.logo_characters.begin(), c.logo_characters.end(), ch),
                  c.logo_characters.end());
        // The letters stay left of column 48 in SUMSCLN's logo; the creature right of it.
        if (a == 0x1E && ch != ' ') {
          EXPECT_TRUE(c.entry != SumsclnMain || column <= 47);
        }
        // Omega's logo uses 0x1E alone, so only SUMSCLN's creature is tested here.
        if (a != 0x1E) {
          EXPECT_GE(column, 48);
        }
      }
    }
    // Each ink colour shows up and no other: 0x1E, 0x17, 0x97 and 0xF1 for SUMSCLN, and 0x1E alone
    // for OMEGACLN.
    EXPECT_EQ(seen_attributes,
              std::set<uint8_t>(c.logo_attributes.begin(), c.logo_attributes.end()));
  }
  // The bytes EA F0 20 20 F0 stand in the Omega title as they are.
  TestMachine t(dir.path().string());
  Finish(t.m, OmegaclnMain, {});
  std::string bytes;
  // The row compared above is text; these are the raw cells at columns 70 to 74 of row 15, just
  // after the '<' at column 69.
  for (int column = 70; column <= 74; ++column)
    bytes += static_cast<char>(CellByte(t.m, column, 15));
  EXPECT_EQ(bytes, "\xEA\xF0  \xF0");
}

TEST_F(Cleaner, CuresGiveBackTheCleanProgramByteForByte) {
  struct Case {
    ProgramEntry entry;
    const char* name;
    Bytes clean, infected;
  };
  const Bytes com = MakeCom(5000, 3);
  // 1577 + 1813 = 3390 = 30 x 113: no bytes left over after the blocks.
  const Bytes com_even = MakeCom(1577, 4), com_big = MakeCom(60000, 5), com_tiny = MakeCom(3, 6);
  const Bytes exe = MakeExe(9000, 7), exe_big = MakeExe(70000, 8), exe_pages = MakeExe(8192, 9);
  // Twice-infected files come back clean because ExamineFile checks again after each cure.
  // com_tiny infected is 3 + 1813 = 1816 bytes for sUMsDos and 3 + 648 = 651 for Omega, exactly
  // Omega's smallest curable size. com_big's 61813 bytes take two reads of at most 32768.
  const Case cases[] = {
      {SumsclnMain, "A.COM", com, InfectSumsCom(com)},
      {SumsclnMain, "A.COM", com_even, InfectSumsCom(com_even)},
      {SumsclnMain, "A.COM", com_big, InfectSumsCom(com_big)},
      {SumsclnMain, "A.COM", com_tiny, InfectSumsCom(com_tiny)},
      {SumsclnMain, "A.COM", com, InfectSumsCom(InfectSumsCom(com))},
      {SumsclnMain, "A.COM", exe, InfectSumsCom(exe)},  // an .exe named .com is a .com
      {SumsclnMain, "A.EXE", exe, InfectSumsExe(exe)},
      {SumsclnMain, "A.EXE", exe_big, InfectSumsExe(exe_big)},
      {SumsclnMain, "A.EXE", exe_pages, InfectSumsExe(exe_pages)},
      {SumsclnMain, "A.EXE", exe, InfectSumsExe(InfectSumsExe(exe))},
      {OmegaclnMain, "A.COM", com, InfectOmega(com)},
      {OmegaclnMain, "A.COM", com_big, InfectOmega(com_big)},
      {OmegaclnMain, "A.COM", com_tiny, InfectOmega(com_tiny)},
      {OmegaclnMain, "A.COM", com, InfectOmega(InfectOmega(com))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.infected.size()));
    WriteFile(dir / c.name, c.infected);
    EXPECT_EQ(Run(c.entry), 0);
    EXPECT_EQ(File(c.name), c.clean);
    // Row 20 ends as "Job complete on" and row 21 names the drive. Every case here is a cure, and
    // only SUMSCLN's end of run prints the warning.
    EXPECT_EQ(rows[19], std::string(19, ' ') + "Job complete on");
    EXPECT_EQ(rows[20], std::string(19, ' ') + "C:");
    EXPECT_EQ(rows[23], c.entry == SumsclnMain ? kWarning24 : "");
    EXPECT_EQ(rows[24], c.entry == SumsclnMain ? kWarning25 : "");
    std::filesystem::remove(dir / c.name);
  }
}

TEST_F(Cleaner, TheWarningComesInItsColoursAndOnlyAfterACure) {
  WriteFile(dir / "CLEAN.COM", MakeCom(4000));
  WriteFile(dir / "A.EXE", MakeExe(4000));
  TestMachine t(dir.path().string());
  EXPECT_EQ(Finish(t.m, SumsclnMain, {}), 0);
  EXPECT_EQ(rows[23], "");
  EXPECT_EQ(rows[24], "");
  // 0x0A is colour 10 on black, the text colour the run ends in; 0x03 on row 21 is the done colour
  // left on the drive name.
  EXPECT_EQ(CellAttribute(t.m, 20, 20), 0x0A);
  EXPECT_EQ(CellAttribute(t.m, 20, 21), 0x03);

  WriteFile(dir / "A.EXE", InfectSumsExe(MakeExe(4000)));
  TestMachine cured(dir.path().string());
  EXPECT_EQ(Finish(cured.m, SumsclnMain, {}), 0);
  EXPECT_EQ(rows[23], kWarning24);
  // 0xE4 is blink, background 6 and colour 4: the 132 given is 0x80 + 4, and of the background 14
  // the cell keeps 6. "CAUTION!!!" spans columns 12 to 21.
  EXPECT_EQ(CellAttribute(cured.m, 12, 24), 0xE4);
  EXPECT_EQ(CellAttribute(cured.m, 21, 24), 0xE4);
  // From column 22 to 61, the end of the 40-character text, and on row 25 from column 16 to 56,
  // colour 4 stays without blink.
  EXPECT_EQ(CellAttribute(cured.m, 22, 24), 0x64);
  EXPECT_EQ(CellAttribute(cured.m, 61, 24), 0x64);
  EXPECT_EQ(CellAttribute(cured.m, 16, 25), 0x64);
  EXPECT_EQ(CellAttribute(cured.m, 56, 25), 0x64);
}

TEST_F(Cleaner, FilesTheCuresCannotUndoStayAsTheyWere) {
  struct Case {
    ProgramEntry entry;
    const char* name;
    Bytes bytes;
  };
  // 1845 bytes is one short of the EXE repair's 1822 + 24 = 1846. The mark at offset 40 = 1845 −
  // 1805 lies where the check reads.
  Bytes exe_short = MakeExe(1845, 2);  // "sUMsD" 1805 bytes before the end, 1845 bytes in all
  std::copy_n("sUMsD", 5, exe_short.begin() + 40);
  // Most cases miss a limit by one: 99 is below the checked size 100, 1812 is below 1813 and 650
  // is below Omega's 651. At 100 bytes a file is found infected but is too short to cure. The last
  // case differs from the mark in its final byte.
  const Case cases[] = {
      {SumsclnMain, "A.COM", Marked(99, kMsDos, false)},
      {SumsclnMain, "A.COM", Marked(100, kMsDos, false)},
      {SumsclnMain, "A.COM", Marked(1812, kMsDos, false)},
      {SumsclnMain, "A.EXE", exe_short},
      {SumsclnMain, "A.COM", Bytes{'M', 's', 'D', 'o'}},  // shorter than the marker
      {OmegaclnMain, "A.COM", Marked(99, kResetJump, false)},
      {OmegaclnMain, "A.COM", Marked(650, kResetJump, false)},
      {OmegaclnMain, "A.COM", Marked(4000, {0xEA, 0xF0, 0xFF, 0x00, 0xF1}, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes.size()));
    WriteFile(dir / c.name, c.bytes);
    EXPECT_EQ(Run(c.entry), 0);
    EXPECT_EQ(File(c.name), c.bytes);
    EXPECT_EQ(rows[23], "");  // nothing was cured, so no warning
    std::filesystem::remove(dir / c.name);
  }
}

// The check reads, and says so, only from its size limit on.
TEST_F(Cleaner, CheckingIsShownOnlyWhenTheCheckReads) {
  // CheckFile is called directly for one kind, so the file's name and the kind's mask play no
  // part.
  struct Case {
    const CleanerProfile& profile;
    size_t kind;
    Bytes bytes;
    bool checking, infected;
  };
  // 1804 bytes is checked (the limit is 1800) but is shorter than the 1805 bytes from the end
  // where the mark lies, so nothing is read. At 1805 bytes the mark sits at offset 0.
  Bytes exe_1804 = MakeExe(1804), exe_1805 = MakeExe(1805);
  std::copy_n("sUMsD", 5, exe_1805.begin());
  const Case cases[] = {
      {kSumscln, 0, Marked(99, kMsDos, false), false, false},
      {kSumscln, 0, Marked(100, kMsDos, false), true, true},
      {kSumscln, 0, MakeCom(100), true, false},
      {kSumscln, 1, MakeExe(1799), false, false},
      {kSumscln, 1, exe_1804, true, false},
      {kSumscln, 1, exe_1805, true, true},
      {kOmegacln, 0, Marked(99, kResetJump, false), false, false},
      {kOmegacln, 0, Marked(100, kResetJump, false), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    WriteFile(dir / "F.BIN", c.bytes);
    TestMachine t(dir.path().string());
    Screen screen(t.m);
    ScreenInit(screen);
    CleanerRun run{t.m, screen, c.profile};
    auto h = DosOpen(t.m, "F.BIN", OpenMode::kReadWrite);
    ASSERT_TRUE(h);
    EXPECT_EQ(CheckFile(run, c.profile.kinds[c.kind], *h), c.infected);
    DosClose(t.m, *h);
    // No title is shown, so row 20 stays empty unless the check writes there.
    EXPECT_EQ(Rows(t.m)[19], c.checking ? std::string(19, ' ') + "Checking" : "");
  }
}

TEST_F(Cleaner, AttributesComeBackInBothPrograms) {
  const Bytes com = MakeCom(3000);
  for (ProgramEntry entry : {SumsclnMain, OmegaclnMain}) {
    Bytes infected = entry == SumsclnMain ? InfectSumsCom(com) : InfectOmega(com);
    WriteFile(dir / "HSR.COM", infected);
    WriteFile(dir / "PLAIN.COM", MakeCom(2000));
    TestMachine t(dir.path().string());
    // The attributes come back although the file was examined under the profile's work attribute,
    // and a file with none keeps none.
    const uint8_t kept = kAttrHidden | kAttrSystem | kAttrReadOnly;
    ASSERT_EQ(DosSetAttributes(t.m, "PLAIN.COM", 0), DosError::kNone);
    ASSERT_EQ(DosSetAttributes(t.m, "HSR.COM", kept), DosError::kNone);
    EXPECT_EQ(Finish(t.m, entry, {}), 0);
    EXPECT_EQ(DosGetAttributes(t.m, "HSR.COM"), kept);
    EXPECT_EQ(DosGetAttributes(t.m, "PLAIN.COM"), 0);
    DosSetAttributes(t.m, "HSR.COM", kAttrArchive);
    EXPECT_EQ(File("HSR.COM"), com);
  }
}

TEST_F(Cleaner, SearchesTheWholeDriveButNotHiddenDirectories) {
  const Bytes com = MakeCom(3000);
  WriteFile(dir / "ROOT.COM", InfectSumsCom(com));
  // DEEP.DIR has its dot in the middle; the search skips only names that end in a dot.
  WriteFile(dir / "SUB/DEEP.DIR/D.COM", InfectSumsCom(com));
  WriteFile(dir / "SUB/E.EXE", InfectSumsExe(MakeExe(4000)));
  WriteFile(dir / "HID/H.COM", InfectSumsCom(com));
  WriteFile(dir / "HID/UNDER/U.COM", InfectSumsCom(com));
  TestMachine t(dir.path().string());
  // The directory search does not ask for hidden entries, so neither HID nor anything under it is
  // listed.
  ASSERT_EQ(DosSetAttributes(t.m, "HID", kAttrHidden), DosError::kNone);
  // The search starts from the root whatever the current directory.
  ASSERT_EQ(DosChangeDirectory(t.m, "SUB\\DEEP.DIR"), DosError::kNone);
  EXPECT_EQ(Finish(t.m, SumsclnMain, {}), 0);
  EXPECT_EQ(File("ROOT.COM"), com);
  EXPECT_EQ(File("SUB/DEEP.DIR/D.COM"), com);
  EXPECT_EQ(File("SUB/E.EXE"), MakeExe(4000));
  EXPECT_EQ(File("HID/H.COM"), InfectSumsCom(com));
  EXPECT_EQ(File("HID/UNDER/U.COM"), InfectSumsCom(com));
  // The start directory is current again after the run.
  EXPECT_EQ(DosGetCurrentDirectory(t.m, 0), "SUB\\DEEP.DIR");
}

TEST_F(Cleaner, UnrunnableFilesAreErasedOnlyOnY) {
  struct Case {
    std::string keys;
    bool erased;
  } cases[] = {{"y", true}, {"Y", true}, {"n", false}, {"N", false}, {"\n", false}, {"x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const Bytes marked = Marked(3000, kMsDos, true);
    WriteFile(dir / "GONE.COM", marked);
    EXPECT_EQ(Run(SumsclnMain, {}, c.keys), 0);
    EXPECT_EQ(std::filesystem::exists(dir / "GONE.COM"), !c.erased);
    if (!c.erased) {
      EXPECT_EQ(File("GONE.COM"), marked);
    }
    std::filesystem::remove(dir / "GONE.COM");
  }
}

// 700 Hz for the question, 20 Hz through a cure, silence after each; no tone for a file
// too short to cure.
TEST_F(Cleaner, TonesOfTheQuestionAndTheCure) {
  WriteFile(dir / "A.COM", Marked(3000, kMsDos, true));
  WriteFile(dir / "B.COM", InfectSumsCom(MakeCom(3000)));
  // C.COM carries the mark at its end, but at 1000 bytes it is below 1813, so it gets "Cannot
  // correct", no tone, and is left as it is.
  WriteFile(dir / "C.COM", Marked(1000, kMsDos, false));
  TestMachine t(dir.path().string(), "n");
  std::vector<uint32_t> frequencies;
  t.m.speaker.output = Speaker::Output::kWav;
  t.m.speaker.wav_path = dir / "tones.wav";
  t.m.speaker.tone_log = &frequencies;
  EXPECT_EQ(Finish(t.m, SumsclnMain, {}), 0);
  // What sounded: silence at the start, the question, the cure. The speaker is switched on
  // before the cure's divisor is loaded, so the question's 700 Hz comes back for a moment.
  EXPECT_EQ(frequencies, (std::vector<uint32_t>{0, 700, 0, 700, 20, 0}));
  EXPECT_EQ(File("C.COM"), Marked(1000, kMsDos, false));
}

TEST_F(Cleaner, ComFilesComeBeforeExeFiles) {
  // The first answer goes to the .COM file although A.EXE sorts first.
  WriteFile(dir / "A.EXE", Marked(3000, kMsDos, true));
  WriteFile(dir / "B.COM", Marked(3000, kMsDos, true));
  // A.EXE begins with "MsDos", and the marker is checked under every mask, so A.EXE is asked about
  // too. The 'y' goes to B.COM and the 'n' to A.EXE.
  EXPECT_EQ(Run(SumsclnMain, {}, "yn"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "B.COM"));
  EXPECT_TRUE(std::filesystem::exists(dir / "A.EXE"));
}

TEST_F(Cleaner, AnExtendedKeyAnswersNoOnce) {
  const Bytes marked = Marked(3000, kResetJump, true);
  WriteFile(dir / "A.COM", marked);
  WriteFile(dir / "B.COM", marked);
  TestMachine t(dir.path().string());
  // AskToErase reads the scan code after the 0 as part of the same answer. Left waiting, it would
  // answer B.COM's question and erase that file.
  t.m.console.keys = {0x7900, 'n'};  // Alt+2: 0, then scan code 79h, which is "y"
  EXPECT_EQ(Finish(t.m, OmegaclnMain, {}), 0);
  EXPECT_EQ(File("A.COM"), marked);
  EXPECT_EQ(File("B.COM"), marked);
}

TEST_F(Cleaner, KeysRunningOutAtTheQuestionEndTheRun) {
  const Bytes marked = Marked(3000, kMsDos, true);
  WriteFile(dir / "A.COM", marked);
  TestMachine t(dir.path().string());
  const uint8_t kept = kAttrHidden | kAttrSystem | kAttrReadOnly;
  ASSERT_EQ(DosSetAttributes(t.m, "A.COM", kept), DosError::kNone);
  // With no keys left, the question ends the run with kKeysRanOutStatus, yet the file keeps both
  // its attributes and its bytes.
  EXPECT_EQ(Finish(t.m, SumsclnMain, {}), kKeysRanOutStatus);
  EXPECT_EQ(DosGetAttributes(t.m, "A.COM"), kept);
  DosSetAttributes(t.m, "A.COM", kAttrArchive);
  EXPECT_EQ(File("A.COM"), marked);
  EXPECT_EQ(rows[19], std::string(19, ' ') + "This file won't run any more. Erase it [Y/N]?");
  // The root's path already ends in a backslash, so the name follows it with none added.
  EXPECT_EQ(rows[20], std::string(19, ' ') + "C:\\A.COM");
}

TEST_F(Cleaner, TheDriveArgument) {
  TempDir b;
  const Bytes com = MakeCom(3000);
  // Only the first character counts: "b" becomes "B" once 32 is taken off, "bogus" also means B,
  // and the second argument is never read.
  for (const char* arg : {"b", "b:", "B", "bogus"}) {
    SCOPED_TRACE(arg);
    WriteFile(b / "X.COM", InfectOmega(com));
    WriteFile(dir / "SUB/Y.COM", InfectOmega(com));
    TestMachine t(dir.path().string());
    MountDrive(t.m, 'B', MakeDirectoryDrive(b.path().string(), false));
    ASSERT_EQ(DosChangeDirectory(t.m, "\\SUB"), DosError::kNone);
    EXPECT_EQ(Finish(t.m, OmegaclnMain, {arg, "C:"}), 0);
    EXPECT_EQ(ReadFile(b / "X.COM"), com);
    // Only the chosen drive is searched, so the file on C stays infected.
    EXPECT_EQ(File("SUB/Y.COM"), InfectOmega(com));
    EXPECT_EQ(rows[20], std::string(19, ' ') + "B:");
    // The start drive and directory are current again.
    EXPECT_EQ(DosCurrentDisk(t.m), 2);
    EXPECT_EQ(DosGetCurrentDirectory(t.m, 0), "SUB");
  }
}

TEST_F(Cleaner, BadDrives) {
  const Bytes infected = InfectOmega(MakeCom(3000));
  WriteFile(dir / "X.COM", infected);
  // '1' and '@' name no mounted drive, '{' becomes '[' once 32 is taken off, and 'q' becomes 'Q',
  // which is not mounted. "a:" does select A, but its root cannot be made current, so C is
  // selected again.
  for (const char* arg : {"1", "q", "{", "a:", "@"}) {
    SCOPED_TRACE(arg);
    TestMachine t(dir.path().string());
    MountDrive(t.m, 'A', MakeEmptyDrive());  // a drive with no disk in it
    EXPECT_EQ(Finish(t.m, OmegaclnMain, {arg}), 0);
    EXPECT_EQ(rows[19], std::string(19, ' ') + "Bad or invalid Disk/Drive");
    // The drive shown is the one current after the failure, C, in the done colour.
    EXPECT_EQ(rows[20], std::string(19, ' ') + "C:");
    EXPECT_EQ(CellAttribute(t.m, 20, 20), 0x0A);
    EXPECT_EQ(CellAttribute(t.m, 20, 21), 0x03);
    EXPECT_EQ(DosCurrentDisk(t.m), 2);
    EXPECT_EQ(File("X.COM"), infected);
  }
  // An empty first argument is no argument: the current drive.
  EXPECT_EQ(Run(OmegaclnMain, {""}), 0);
  EXPECT_EQ(File("X.COM"), MakeCom(3000));
}

TEST_F(Cleaner, MoreDirectoriesThanSlotsExaminesTheFirstOnes) {
  const Bytes com = MakeCom(200);
  const Bytes infected = InfectOmega(com);
  // The root and 260 subdirectories: the root and the first 249 in search order fit.
  for (int i = 0; i < 260; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "D%03d/F.COM", i);
    WriteFile(dir / name, infected);
  }
  EXPECT_EQ(Run(OmegaclnMain), 0);
  // The root takes slot 1, so D000 to D248 fill slots 2 to 250, and D249 onward find every slot
  // taken. MakeCom(200) infected is 848 bytes, above both of Omega's limits.
  EXPECT_EQ(File("D248/F.COM"), com);
  EXPECT_EQ(File("D249/F.COM"), infected);
  EXPECT_EQ(File("D259/F.COM"), infected);
}

// "C:\" and 28 levels of 8-character names make a path of 254 characters; the 29th level
// would pass 255 and is not listed.
TEST_F(Cleaner, PathsOver255CharactersAreNotListed) {
  const Bytes com = MakeCom(3000);
  std::string path;
  for (int depth = 1; depth <= 29; ++depth) {
    char name[16];
    std::snprintf(name, sizeof name, "LEVEL%03d/", depth);
    path += name;
    WriteFile(dir / (path + "F.COM"), InfectOmega(com));
  }
  EXPECT_EQ(Run(OmegaclnMain), 0);
  // path ends in "LEVEL029/", 9 characters; dropping them leaves the 28th level, the deepest one
  // listed.
  std::string deepest = path.substr(0, path.size() - 9);
  EXPECT_EQ(File(deepest + "F.COM"), com);
  EXPECT_EQ(File(path + "F.COM"), InfectOmega(com));
}

TEST_F(Cleaner, AWriteProtectedDriveChangesNothing) {
  const Bytes com = MakeCom(3000);
  WriteFile(dir / "A.COM", InfectSumsCom(com));
  WriteFile(dir / "B.EXE", InfectSumsExe(MakeExe(5000)));
  WriteFile(dir / "C.COM", Marked(3000, kMsDos, true));
  WriteFile(dir / "SUB/D.COM", InfectSumsCom(com));
  TestMachine setup(dir.path().string());
  ASSERT_EQ(DosSetAttributes(setup.m, "A.COM", kAttrHidden | kAttrReadOnly), DosError::kNone);
  // Both bytes and write times are kept, so even a write of the same bytes would show.
  auto before = [&] {
    std::vector<std::pair<Bytes, std::filesystem::file_time_type>> files;
    for (const char* name : {"A.COM", "B.EXE", "C.COM", "SUB/D.COM"})
      files.emplace_back(File(name), std::filesystem::last_write_time(dir / name));
    return files;
  };
  auto files = before();
  for (ProgramEntry entry : {SumsclnMain, OmegaclnMain}) {
    // The 'y' answers yes to C.COM's question, yet C.COM stays, because this drive lets nothing
    // change.
    TestMachine t(dir.path().string(), "y");
    // Drive C is replaced by one mounted write-protected on the same folder.
    MountDrive(t.m, 'C', MakeDirectoryDrive(dir.path().string(), true));
    EXPECT_EQ(Finish(t.m, entry, {}), 0);
    EXPECT_EQ(before(), files);
    EXPECT_EQ(DosGetAttributes(t.m, "A.COM"), kAttrHidden | kAttrReadOnly);
    // Repairs that fail do not count as cures, so no warning appears.
    EXPECT_EQ(rows[23], "");
  }
}

}  // namespace
