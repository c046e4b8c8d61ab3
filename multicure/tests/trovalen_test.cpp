/*
 * Runs TrovalenMain on emulated machines whose drive C is a temporary folder or whose drive A is a
 * FAT image, with scripted keys, and checks the 25 screen rows left in video memory when the keys
 * run out or the program ends. Rows copies the screen; RunIn runs a prepared TestMachine; RunOn
 * builds a new machine from a folder and keys. Infected files come from the infect helpers, and
 * each test checks the category message, the question asked, and the file bytes after a restore,
 * capture, erase, decline or runtime error. A new TestMachine over the same folder sees the
 * earlier runs' results through the files on disk.
 */
#include "multicure/trovalen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/runtime/cp866.h"
#include "platform/console.h"
#include "platform/drive.h"
#include "platform/image_drive.h"
#include "platform/program.h"
#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

// The texts as the screen holds them (code page 866 bytes).
const std::string kRestoreQuestion = Cp866("Восстанавливать файл (Y/N) ? ");
// These texts keep the blank printed after the question. Compared with trimmed rows they lose
// their last character, while an echoed answer follows right after that blank, as the
// write-protected test shows.
const std::string kEraseQuestion = Cp866("Стеpеть  (Y/N) ? ");
const std::string kCaptureQuestion = Cp866("Долечивать файл (Y/N) ? ");
const std::string kRepeatQuestion =
    Cp866("Под вылеченными вирусами могут быть другие; повторить процедуру (Y/N)?");
// The summary for drive d when a pass found nothing at all, as opposed to NoMoreFound, which the
// tests expect after files were found and then declined or erased.
std::string NothingFound(char d) {
  return Cp866("На диске " + std::string(1, d) +
               ": пеpечисленных файлов не найдено. Нажмите любую клавишу . . .");
}
std::string NoMoreFound(char d) {
  return Cp866("На диске " + std::string(1, d) +
               ": больше зараженных файлов не найдено. Нажмите любую клавишу . . .");
}
// Indexed by category number 1 to 7, the same order as the numbered list on the start-up screen.
// Index 0 stays empty and stands for "no category".
const std::string kMessages[] = {
    "",
    Cp866("Этот файл заpажен виpусом падающих букв,"),
    Cp866("Этот файл заpажен виpусом перезагрузки,"),
    Cp866("Этот файл испоpчен виpусом перезагрузки,"),
    Cp866("Этот файл недолечен пpогpаммой DAVO, в нем осталось тело виpуса перезагрузки,"),
    Cp866("Этот файл испоpчен пpогpаммой DAVO, его можно только удалить,"),
    Cp866("Этот файл заpажен виpусом замедления,"),
    Cp866("Этот файл заpажен виpусом VACSINA,"),
};

// Screen rows 1..25 as the bytes in video memory, trailing blanks removed.
std::vector<std::string> Rows(Machine& m) {
  // There are 26 entries so that the index equals the 1-based row number; entry 0 stays empty.
  std::vector<std::string> rows(26);
  for (int r = 1; r <= 25; ++r) {
    std::string row;
    for (int c = 0; c < 80; ++c)
      row += static_cast<char>(PeekByte(m, 0xB800, static_cast<uint16_t>(((r - 1) * 80 + c) * 2)));
    row.erase(row.find_last_not_of(' ') + 1);
    rows[r] = row;
  }
  return rows;
}

struct Outcome {
  int code;
  std::vector<std::string> rows;  // 1-based
};

Outcome RunIn(TestMachine& t, std::vector<std::string> args) {
  int code = RunToTheEnd(t.m, {.entry = TrovalenMain}, args);
  return {code, Rows(t.m)};
}

// Builds a new TestMachine for every call, so nothing in memory carries over from an earlier run.
Outcome RunOn(const TempDir& dir, const std::string& keys,
              std::vector<std::string> args = {"/S-"}) {
  TestMachine t(dir.path().string(), keys);
  return RunIn(t, args);
}

// Only rows 1 to 3 are set. Tests compare the whole vector, so any text left in another row makes
// them fail.
std::vector<std::string> Closing() {
  std::vector<std::string> rows(26);
  rows[1] = Cp866("              Использование пpедохpанительных сpедств");
  rows[2] = Cp866("            позволит Вам избежать многих непpиятностей!");
  rows[3] = Cp866("                            5 мая 1989");
  return rows;
}

// Sets the DAVO stamp (time FFFFh, date 0000h) on a root directory entry of an image.
void DavoStamp(const FatImage& image, const std::string& name83) {
  Bytes bytes = ReadFile(image.path);
  auto at = std::search(bytes.begin(), bytes.end(), name83.begin(), name83.end());
  ASSERT_NE(at, bytes.end());
  size_t entry = static_cast<size_t>(at - bytes.begin());
  bytes[entry + 22] = bytes[entry + 23] = 0xFF;
  bytes[entry + 24] = bytes[entry + 25] = 0x00;
  WriteFile(image.path, bytes);
}

void MountImage(TestMachine& t, const FatImage& image, bool write_protected = false) {
  MountDrive(t.m, 'A', MountFatDrive(OpenImageFile(image.path, write_protected)));
}

// With no key the run stops at the summary. A second run answered with " " reaches the closing
// screen with status 0.
TEST(Trovalen, StartUpListSummaryAndClosingScreen) {
  TempDir dir;
  WriteFile(dir / "CLEAN.COM", MakeCom(3000, 1));
  TestMachine t(dir.path().string());
  Outcome at_summary = RunIn(t, {"/S-"});  // no key: it stops at the summary
  EXPECT_EQ(at_summary.code, kKeysRanOutStatus);
  const char* list[] = {
      "Поиск по поддиpектоpиям:",
      "1. Файлов, заpаженных   виpусом падающих букв;",
      "2. Файлов, заpаженных   виpусом перезагрузки;",
      "3. Файлов, испоpченных  виpусом перезагрузки;",
      "4. Файлов, недолеченных пpогpаммой DAVO;",
      "5. Файлов, испоpченных  пpогpаммой DAVO;",
      "6. Файлов, заpаженных   виpусом замедления;",
      "7. Файлов, заpаженных   виpусом VACSINA;",
  };
  // list[i] must appear on row 9 + i, indented by 19 blanks.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(at_summary.rows[9 + i], std::string(19, ' ') + Cp866(list[i])) << i;
  EXPECT_EQ(at_summary.rows[20], "");
  EXPECT_EQ(at_summary.rows[24], NothingFound('C'));
  // The Latin "p" stays a Latin byte inside the Russian words.
  EXPECT_NE(at_summary.rows[10].find("\xA7\xA0p\xA0\xA6"), std::string::npos);
  // The byte after the first character cell is expected to be 0x0F.
  EXPECT_EQ(PeekByte(t.m, 0xB800, 1), 0x0F);

  Outcome done = RunOn(dir, " ");
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(done.rows, Closing());
}

// Each layout is restored (or captured) to the clean program, byte for byte.
TEST(Trovalen, CuresGiveBackTheCleanProgram) {
  struct Case {
    const char* name;
    Bytes clean, infected;
    int category;
  };
  Bytes com = MakeCom(3000, 2), small = MakeCom(200, 3), big = MakeCom(30000, 4);
  Bytes huge = MakeCom(70000, 5), exe = MakeExe(5000, 6), exe64 = MakeExe(70000, 7);
  // These sizes sit at and beyond 64 KiB: 65535, 65536 and 70000 bytes.
  Bytes exe_edge = MakeExe(65535, 8), exe_low = MakeExe(65536, 9);
  Case cases[] = {
      {"FALL.COM", com, InfectFallingLetters(com), 1},
      {"BOOT.COM", com, InfectReboot(com), 2},
      {"SHORT.COM", small, InfectReboot(small, true), 2},
      {"SLOW.COM", MakeCom(100, 9), InfectSlowdownCom(MakeCom(100, 9)), 6},
      {"SLOWBIG.COM", big, InfectSlowdownCom(big), 6},
      {"VAC.COM", com, InfectVacsinaCom(com), 7},
      {"VACBIG.COM", huge, InfectVacsinaCom(huge), 7},
      {"SLOW.EXE", exe, InfectSlowdownExe(exe), 6},
      {"SLOW64.EXE", exe64, InfectSlowdownExe(exe64), 6},
      {"SLOWEDGE.EXE", exe_edge, InfectSlowdownExe(exe_edge), 6},
      {"SLOWLOW.EXE", exe_low, InfectSlowdownExe(exe_low), 6},
      {"VAC.EXE", exe, InfectVacsinaExe(exe, false), 7},
      {"VACBIG.EXE", exe64, InfectVacsinaExe(exe64, false), 7},
      {"VACTAIL.EXE", exe, InfectVacsinaExe(exe, true), 7},
  };
  // Two runs per case. The first, with no keys, stops at the restore question with the path on row
  // 20, the message on row 21 and the question on row 22, and the file untouched. The second,
  // "yN", restores the file and declines the repeat, and must leave the clean bytes.
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / c.name, c.infected);
    TestMachine at_question(dir.path().string());
    Outcome asked = RunIn(at_question, {"/S-"});
    EXPECT_EQ(asked.rows[20], std::string("C:\\") + c.name) << c.name;
    EXPECT_EQ(asked.rows[21], kMessages[c.category]) << c.name;
    EXPECT_EQ(asked.rows[22], kRestoreQuestion.substr(0, kRestoreQuestion.size() - 1)) << c.name;
    EXPECT_EQ(ReadFile(dir / c.name), c.infected);

    Outcome done = RunOn(dir, "yN");  // restore; no repeat
    EXPECT_EQ(done.code, 0) << c.name;
    EXPECT_EQ(ReadFile(dir / c.name), c.clean) << c.name;
  }
}

TEST(Trovalen, CaptureAndDavoOnAnImage) {
  FatImage image("", "1440");
  Bytes clean = MakeCom(4000, 11);
  image.Put("HALF.COM", DavoLeftReboot(clean));
  image.Put("SPOILT.COM", DavoSpoiled(MakeCom(2000, 12)));
  image.Put("PLAIN.COM", DavoSpoiled(MakeCom(2000, 13)));  // no stamp: no category
  DavoStamp(image, "HALF    COM");
  DavoStamp(image, "SPOILT  COM");
  TempDir c;
  {
    // HALF.COM is captured on the "y" while the machine is still open. The check on its bytes runs
    // after the block closes.
    TestMachine t(c.path().string(), "y");  // capture, then stop at the erase question
    MountImage(t, image);
    Outcome o = RunIn(t, {"A:", "/S-"});
    EXPECT_EQ(o.code, kKeysRanOutStatus);
    EXPECT_EQ(o.rows[20], "A:\\SPOILT.COM");
    EXPECT_EQ(o.rows[21], kMessages[5]);
    EXPECT_EQ(o.rows[22], kEraseQuestion.substr(0, kEraseQuestion.size() - 1));
  }
  EXPECT_EQ(image.Get("HALF.COM"), clean);
  EXPECT_TRUE(image.Clean()) << image.Fsck();
  // By now HALF.COM is clean, so the first question concerns SPOILT.COM. The listing is taken with
  // mdir from outside the program.
  TestMachine t(c.path().string(), "yN");  // erase SPOILT.COM; no repeat question follows
  MountImage(t, image);
  Outcome o = RunIn(t, {"A:", "/S-"});
  EXPECT_EQ(o.code, 0);
  std::string listing = Sh("mdir -b -i " + image.path + " ::");
  EXPECT_EQ(listing.find("SPOILT"), std::string::npos) << listing;
  EXPECT_NE(listing.find("PLAIN"), std::string::npos) << listing;
  EXPECT_TRUE(image.Clean()) << image.Fsck();
}

// With no keys the run stops at the capture question for the stamped HALF.COM.
TEST(Trovalen, CaptureQuestionOnAnImage) {
  FatImage image("", "1440");
  image.Put("HALF.COM", DavoLeftReboot(MakeCom(4000, 11)));
  DavoStamp(image, "HALF    COM");
  TempDir c;
  TestMachine t(c.path().string());
  MountImage(t, image);
  Outcome o = RunIn(t, {"A:", "/S-"});
  EXPECT_EQ(o.rows[21], kMessages[4]);
  EXPECT_EQ(o.rows[22], kCaptureQuestion.substr(0, kCaptureQuestion.size() - 1));
}

// The category each layout of the edge cases gets: the finding row at the first question, or
// the summary when nothing is found.
TEST(Trovalen, ClassificationEdgeCases) {
  // The value is replaced inside the block: infecting a 352-byte program gives the 1000-byte
  // layout this case needs.
  Bytes reboot_356 = MakeCom(1000, 20);
  {
    Bytes body = InfectReboot(MakeCom(352, 20));  // 1000 bytes, the mark at 356
    reboot_356 = body;
  }
  ASSERT_EQ(reboot_356.size(), 1000u);
  Bytes reboot_wrong = reboot_356;
  // Changing byte 1 alone is enough to drop the file out of every category.
  reboot_wrong[1] = 0x5E;
  Bytes slow_any = InfectSlowdownCom(MakeCom(500, 21));
  slow_any[0] = 0xEA;
  Bytes exe_small = InfectVacsinaExe(MakeExe(400, 22), false);  // 1700 bytes
  Bytes tiny = MakeCom(133, 23);
  for (int k = 0; k < 3; ++k) tiny[k] = 0xEA;
  struct Case {
    const char* name;
    Bytes bytes;
    int category;  // 0: none
  } cases[] = {
      {"R356.COM", reboot_356, 2},
      {"RWRONG.COM", reboot_wrong, 0},
      {"BIOS.COM", SpoilReboot(MakeCom(900, 24)), 3},
      {"SLOWANY.COM", slow_any, 6},
      {"SMALL.EXE", exe_small, 0},
      {"TINY.COM", tiny, 0},
      {"VTEXT.EXE", InfectVacsinaExe(MakeExe(3000, 25), false), 7},
      {"VTAIL.EXE", InfectVacsinaExe(MakeExe(3000, 25), true), 7},
      {"DAVO.COM", DavoSpoiled(MakeCom(2000, 26)), 0},  // no stamp on a folder drive
      {"REBOOT.EXE", InfectReboot(MakeExe(3000, 27)), 0},
  };
  EXPECT_EQ(reboot_356[0], 0xE9);
  EXPECT_EQ(reboot_356[1], 0x5D);
  EXPECT_EQ(reboot_356[2], 0x01);
  // Each file is run once with no keys: with no category the run must reach NothingFound,
  // otherwise row 21 shows the message. The file bytes must be unchanged either way.
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / c.name, c.bytes);
    Outcome o = RunOn(dir, "");
    EXPECT_EQ(o.code, kKeysRanOutStatus);
    if (c.category == 0) {
      EXPECT_EQ(o.rows[24], NothingFound('C')) << c.name;
    } else {
      EXPECT_EQ(o.rows[21], kMessages[c.category]) << c.name;
    }
    EXPECT_EQ(ReadFile(dir / c.name), c.bytes) << c.name;
  }
}

TEST(Trovalen, DeclinedFilesStayAsTheyWere) {
  TempDir dir;
  Bytes infected = InfectReboot(MakeCom(3000, 30));
  WriteFile(dir / "SUB/HIDDEN.COM", infected);
  TestMachine probe(dir.path().string());
  // A separate probe machine sets attribute 03h on the file before the test runs start.
  ASSERT_EQ(DosSetAttributes(probe.m, "C:\\SUB\\HIDDEN.COM", 0x03), DosError::kNone);
  // Declined, and stopped at the question (keys running out, as Ctrl-C would stop it).
  for (const char* keys : {"nn ", ""}) {
    TestMachine t(dir.path().string(), keys);
    Outcome o = RunIn(t, {"/S-"});
    // With keys, the run declines and ends with status 0; without keys it stops at the question.
    // Both must leave the bytes and the 03h attributes as they were.
    EXPECT_EQ(o.code, *keys == '\0' ? kKeysRanOutStatus : 0);
    EXPECT_EQ(ReadFile(dir / "SUB/HIDDEN.COM"), infected);
    EXPECT_EQ(DosGetAttributes(t.m, "C:\\SUB\\HIDDEN.COM").value_or(0), 0x03) << keys;
  }

  // "nn" declines restore and erase, and the run stops at the summary, which reads NoMoreFound,
  // with rows 21 and 22 cleared.
  TestMachine at_summary(dir.path().string(), "nn");
  Outcome s = RunIn(at_summary, {"/S-"});
  EXPECT_EQ(s.rows[24], NoMoreFound('C'));
  EXPECT_EQ(s.rows[21], "");
  EXPECT_EQ(s.rows[22], "");
}

TEST(Trovalen, HiddenDirectoriesAreNotEntered) {
  TempDir dir;
  Bytes infected = InfectReboot(MakeCom(3000, 31));
  WriteFile(dir / "SECRET/A.COM", infected);
  TestMachine probe(dir.path().string());
  // With attribute 02h set on SECRET, the file inside is never reached and the summary reads
  // NothingFound.
  ASSERT_EQ(DosSetAttributes(probe.m, "C:\\SECRET", 0x02), DosError::kNone);
  Outcome o = RunOn(dir, "");
  EXPECT_EQ(o.rows[24], NothingFound('C'));
}

TEST(Trovalen, ErasuresAloneEndWithoutTheRepeatQuestion) {
  TempDir dir;
  WriteFile(dir / "A.COM", InfectReboot(MakeCom(3000, 32)));
  WriteFile(dir / "B.COM", SpoilReboot(MakeCom(3000, 33)));
  // Both files are erased and nothing is restored, so the run reaches the summary (NoMoreFound)
  // instead of a repeat question.
  Outcome o = RunOn(dir, "nyy");  // A: no, erase; B: erase; then stop at the summary
  EXPECT_EQ(o.code, kKeysRanOutStatus);
  EXPECT_EQ(o.rows[24], NoMoreFound('C'));
  EXPECT_FALSE(std::filesystem::exists(dir / "A.COM"));
  EXPECT_FALSE(std::filesystem::exists(dir / "B.COM"));
}

TEST(Trovalen, TheRepeatPassExaminesOnlyRestoredFiles) {
  TempDir dir;
  Bytes clean = MakeCom(3000, 34);
  Bytes twice = InfectReboot(InfectVacsinaCom(clean));
  Bytes other = InfectFallingLetters(MakeCom(2500, 35));
  WriteFile(dir / "A.COM", twice);
  WriteFile(dir / "B.COM", other);
  // Pass 1: A restored from the reboot virus, B declined twice; repeat: A restored from
  // VACSINA; the repeat question again, declined.
  {
    // The keys in order: y restores A, n and n decline B's restore and erase, y starts the repeat,
    // and y restores A again. The keys then run out at the second repeat question, and B is never
    // asked about twice.
    TestMachine t(dir.path().string(), "ynnyy");
    Outcome o = RunIn(t, {"/S-"});
    EXPECT_EQ(o.code, kKeysRanOutStatus);
    EXPECT_EQ(o.rows[24], kRepeatQuestion);
  }
  EXPECT_EQ(ReadFile(dir / "A.COM"), clean);
  EXPECT_EQ(ReadFile(dir / "B.COM"), other);
  // A is reinfected for the second run. Its final "n" declines the second repeat, so the run ends
  // at the closing screen with status 0.
  WriteFile(dir / "A.COM", twice);
  Outcome o = RunOn(dir, "ynnyyn");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.rows, Closing());
  EXPECT_EQ(ReadFile(dir / "A.COM"), clean);
}

TEST(Trovalen, AskYesNoIgnoresOtherKeysAndExtendedKeys) {
  TempDir dir;
  Bytes infected = InfectReboot(MakeCom(3000, 36));
  WriteFile(dir / "A.COM", infected);
  // F6 and other keys answer nothing; "n" then stops at the erase question.
  Outcome o = RunOn(dir, "x1\x1b[17~\rn");
  EXPECT_EQ(o.code, kKeysRanOutStatus);
  EXPECT_EQ(o.rows[22], kEraseQuestion.substr(0, kEraseQuestion.size() - 1));
  EXPECT_EQ(ReadFile(dir / "A.COM"), infected);
}

TEST(Trovalen, RefusedCuresChangeNothing) {
  TempDir dir;
  Bytes slow = InfectSlowdownCom(MakeCom(100, 37));
  slow.resize(1810);  // 1809 to 1812 bytes: nothing to move
  Bytes vacsina = InfectVacsinaCom(MakeCom(3000, 38));
  SetLe16(vacsina, vacsina.size() - 8, 2);  // a length below the 3 bytes written
  Bytes exe = InfectSlowdownExe(MakeExe(3000, 39));
  SetLe16(exe, exe.size() - 1791, 0xF000);  // a length beyond the file
  // After "y" each file gets the refusal on row 23 and then the erase question, with its bytes
  // untouched. The second run, "yn ", declines the erase and exits with status 0, still without
  // changing the file.
  for (auto [name, bytes] :
       {std::pair{"SLOW.COM", slow}, std::pair{"VAC.COM", vacsina}, std::pair{"SLOW.EXE", exe}}) {
    TempDir d;
    WriteFile(d / name, bytes);
    Outcome o = RunOn(d, "y");
    EXPECT_EQ(o.code, kKeysRanOutStatus);
    EXPECT_EQ(o.rows[22], kEraseQuestion.substr(0, kEraseQuestion.size() - 1)) << name;
    EXPECT_EQ(o.rows[23], Cp866("Файл не изменен: его длина не сходится с данными вируса."));
    EXPECT_EQ(ReadFile(d / name), bytes) << name;
    Outcome after = RunOn(d, "yn ");
    EXPECT_EQ(after.code, 0);
    EXPECT_EQ(ReadFile(d / name), bytes) << name;
  }
}

TEST(Trovalen, OptionsChooseWhatIsWalked) {
  TempDir dir, a;
  Bytes infected = InfectReboot(MakeCom(3000, 40));
  WriteFile(dir / "SUB/DEEP/C.COM", infected);
  WriteFile(a / "X/A.COM", infected);
  struct Case {
    std::vector<std::string> args;
    std::string start;
    std::string progress;  // row 20 at the first question, or empty when nothing is found
    std::string summary;
  } cases[] = {
      {{"A:", "/S-"}, "C:\\", "A:\\X\\A.COM", ""},
      {{"a", "/s-"}, "C:\\", "a:\\X\\A.COM", ""},
      {{"/S-", "A:"}, "C:\\", "C:\\SUB\\DEEP\\C.COM", ""},
      {{"/L", "/S-"}, "C:\\SUB", "", NothingFound('C')},
      {{"/S-", "/l"}, "C:\\SUB\\DEEP", "C:\\SUB\\DEEP\\C.COM", ""},
      {{"", "/S-"}, "C:\\SUB", "C:\\SUB\\DEEP\\C.COM", ""},
      {{"/C", "/S-"}, "C:\\", "C:\\SUB\\DEEP\\C.COM", ""},
  };
  // Each case runs twice from the same start directory. The observed outcomes: "A:" or "a" given
  // first walks drive A; "A:" after /S- still walks C; /L first from C:\SUB finds nothing; /l
  // second from C:\SUB\DEEP finds C.COM. The second run has keys enough to decline everything.
  for (const Case& c : cases) {
    TestMachine t(dir.path().string());
    MountDrive(t.m, 'A', MakeDirectoryDrive(a.path().string(), false));
    ASSERT_EQ(DosChangeDirectory(t.m, c.start), DosError::kNone);
    Outcome o = RunIn(t, c.args);
    EXPECT_EQ(o.code, kKeysRanOutStatus);
    if (c.progress.empty()) {
      EXPECT_EQ(o.rows[24], c.summary) << c.args[0];
    } else {
      EXPECT_EQ(o.rows[20], c.progress) << c.args[0];
    }
    // Back where it started after the closing screen.
    TestMachine d(dir.path().string(), "nn nn nn nn nn ");
    MountDrive(d.m, 'A', MakeDirectoryDrive(a.path().string(), false));
    ASSERT_EQ(DosChangeDirectory(d.m, c.start), DosError::kNone);
    EXPECT_EQ(RunIn(d, c.args).code, 0);
    // Drive numbers count from 0 for A, so 2 is C. The run must end on drive C in the directory it
    // started from.
    EXPECT_EQ(d.m.current_drive, 2);
    EXPECT_EQ("C:\\" + DosGetCurrentDirectory(d.m, 0).value_or("?"), c.start);
  }
}

TEST(Trovalen, TheConfigurationFile) {
  TempDir dir;
  Bytes infected = InfectReboot(MakeCom(3000, 41));
  WriteFile(dir / "DOS/A.COM", infected);
  WriteFile(dir / "DOS/SUB/B.COM", infected);
  WriteFile(dir / "TOOLS/T.COM", infected);
  WriteFile(dir / "HERE.COM", infected);
  struct Case {
    std::string text;
    std::vector<std::string> progress;  // the files asked about, in order
  } cases[] = {
      {"c:\\dos\\\r\n", {"C:\\DOS\\A.COM"}},
      {"C:\\TOOLS\\\nC:\\DOS\\\r", {"C:\\TOOLS\\T.COM", "C:\\DOS\\A.COM"}},
      {"", {"HERE.COM"}},
      {"C:\\DOS\\\r\n\r\n", {"C:\\DOS\\A.COM", "HERE.COM"}},
      {"C:\\DOS\\\x1a"
       "C:\\TOOLS\\\r\n",
       {"C:\\DOS\\A.COM"}},
      {"C:", {"C:HERE.COM"}},
  };
  // Run i gets 2*i keys declining the earlier files, so it stops at the i-th question. The final
  // run declines them all and must show NoMoreFound. The cases observe that a lowercase line is
  // shown in capitals, that LF-only and CR-only line ends both work, that an empty file or a blank
  // line adds the current directory, that text after a 1Ah byte is ignored, and that "C:" gives
  // "C:HERE.COM".
  for (const Case& c : cases) {
    WriteText(dir / "TROVALEN.CFG", c.text);
    std::string keys;
    for (size_t i = 0; i < c.progress.size(); ++i) {
      TestMachine t(dir.path().string(), keys);
      Outcome o = RunIn(t, {"/C"});
      EXPECT_EQ(o.rows[20], c.progress[i]) << c.text;
      keys += "nn";
    }
    TestMachine t(dir.path().string(), keys);
    Outcome o = RunIn(t, {"/c"});
    EXPECT_EQ(o.rows[24], NoMoreFound('C')) << c.text;
  }
  // A line that names no directory: file not found at the first program file it matches.
  WriteFile(dir / "DOSA.COM", infected);
  WriteText(dir / "TROVALEN.CFG", "C:\\DOS\r\n");
  Outcome o = RunOn(dir, "", {"/C"});
  EXPECT_EQ(o.code, 2);
  // Without a trailing backslash the directory is joined straight to the file name, giving
  // "C:\DOSDOSA.COM". The run stops with runtime error 2 and leaves DOSA.COM as it was.
  EXPECT_EQ(o.rows[20], "C:\\DOSDOSA.COMRuntime error 002 at 0000:0F3A.");
  EXPECT_EQ(ReadFile(dir / "DOSA.COM"), infected);
}

TEST(Trovalen, ADirectoryNamedLikeAProgramStopsTheRun) {
  TempDir dir;
  std::filesystem::create_directories(dir / "X.COM");
  Outcome o = RunOn(dir, "");
  EXPECT_EQ(o.code, 5);
  // The run stops with runtime error 5 at that name. Find-first with mask 3Fh shows the entry with
  // attribute 10h, the directory bit.
  EXPECT_EQ(o.rows[20], "C:\\X.COMRuntime error 005 at 0000:0F3A.");
  TestMachine t(dir.path().string());
  FindRecord entry;
  ASSERT_EQ(DosFindFirst(t.m, "X.COM", 0x3F, entry), DosError::kNone);
  EXPECT_EQ(entry.attribute(), 0x10);
}

TEST(Trovalen, AWriteProtectedDiskStopsAtTheFirstYes) {
  Bytes infected = InfectReboot(MakeCom(3000, 42));
  {
    TempDir dir;
    WriteFile(dir / "A.COM", infected);
    TestMachine t(dir.path().string(), "y");
    MountDrive(t.m, 'C', MakeDirectoryDrive(dir.path().string(), true));
    Outcome o = RunIn(t, {"/S-"});
    EXPECT_EQ(o.code, 150);
    // The "y" is echoed as "Yes" right after the question's blank, and the runtime error follows
    // on the same row; A.COM is unchanged.
    EXPECT_EQ(o.rows[22], kRestoreQuestion + "YesRuntime error 150 at 0000:1452.");
    EXPECT_EQ(ReadFile(dir / "A.COM"), infected);
  }
  // The same stop happens on a FAT image opened write-protected, and the image must keep the
  // infected bytes.
  FatImage image("", "1440");
  image.Put("A.COM", infected);
  TempDir c;
  TestMachine t(c.path().string(), "y");
  MountImage(t, image, true);
  Outcome o = RunIn(t, {"A:", "/S-"});
  EXPECT_EQ(o.code, 150);
  EXPECT_EQ(image.Get("A.COM"), infected);
}

TEST(Trovalen, CuresOnAnImageLeaveItClean) {
  FatImage image("", "1440");
  Bytes com = MakeCom(20000, 50), exe = MakeExe(9000, 51);
  image.MakeDirectory("SUB");
  image.Put("SUB/SLOW.COM", InfectSlowdownCom(com));
  image.Put("VAC.EXE", InfectVacsinaExe(exe, false));
  image.Put("FALL.COM", InfectFallingLetters(com));
  TempDir c;
  // The keys restore all three files and then decline the repeat. The image must hold the clean
  // bytes and pass the file-system check.
  TestMachine t(c.path().string(), "yyyn");
  MountImage(t, image);
  EXPECT_EQ(RunIn(t, {"A:", "/S-"}).code, 0);
  EXPECT_EQ(image.Get("SUB/SLOW.COM"), com);
  EXPECT_EQ(image.Get("VAC.EXE"), exe);
  EXPECT_EQ(image.Get("FALL.COM"), com);
  EXPECT_TRUE(image.Clean()) << image.Fsck();
}

TEST(Trovalen, MoreThanThirtyRestoresKeepTheFirstThirty) {
  TempDir dir;
  Bytes clean = MakeCom(1000, 60);
  for (int i = 0; i < 32; ++i)
    WriteFile(dir / ("F" + std::to_string(10 + i) + ".COM"), InfectVacsinaCom(InfectReboot(clean)));
  // Pass 1 restores 32 files from VACSINA; the repeat re-checks only the first 30, which now
  // show the reboot virus (each declined twice).
  std::string keys(32, 'y');
  // The key count is 32 + 1 + 60 = 93. If the repeat examined all 32 files, the keys would run out
  // before the summary and row 24 would not read NoMoreFound.
  keys += "y" + std::string(30, 'n') + std::string(30, 'n');
  TestMachine t(dir.path().string(), keys);
  Outcome o = RunIn(t, {"/S-"});
  EXPECT_EQ(o.code, kKeysRanOutStatus);
  EXPECT_EQ(o.rows[24], NoMoreFound('C'));
}

}  // namespace
