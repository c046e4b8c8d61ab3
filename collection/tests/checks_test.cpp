// The table of checks over program tails: which files each check applies to, one finding per
// virus, and the 2885 ranges of the two programs.
#include "collection/checks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/infect.h"
#include "tests/support/virus2889.h"

namespace {

// What the scanner reads of a whole file (a stamp other than DAVO's unless given).
ProgramFile Sample(const Bytes& file, uint16_t time = 0x6000, uint16_t date = 0x5821) {
  auto size = static_cast<uint32_t>(file.size());
  return {.size = size,
          .time = time,
          .date = date,
          .head = std::span(file).first(std::min(size, kScanHead)),
          .tail = std::span(file).last(std::min(size, kScanTail))};
}

// The findings for a whole file, given what the scanner reads, as "name:cure" words.
std::string Findings(const char* name, const Bytes& file, bool davo = false) {
  std::string out;
  for (const ProgramFileCheck* c :
       CheckProgramFile(name, davo ? Sample(file, 0xFFFF, 0x0000) : Sample(file)))
    out += std::string(out.empty() ? "" : " ") + c->finding + ":" + c->cure.shown;
  return out;
}

TEST(CollectionChecks, TableOfFilesAndWhatIsFound) {
  const Bytes com = MakeCom(7000, 3), exe = MakeExe(30000, 4), clean2889 = MakeCleanExe(9000, 5);
  // A short program whose 2885 body starts 125 bytes into its 2990-byte tail: beyond
  // PIM2885's range (120), within DET2885's (130).
  const Bytes det_only = Infect2885(MakeCom(125, 6), false, 2865);
  ASSERT_EQ(det_only.size(), 2990u);
  struct Case {
    const char* name;
    Bytes file;
    const char* expected;
  } cases[] = {
      {"PLAY.COM", com, ""},
      {"PLAY.COM", Infect1800Com(com), "1800:PIM1800 /K"},
      {"play.com", Infect1800Com(com), "1800:PIM1800 /K"},
      {"\\GAMES\\TOOL.EXE", Infect1800Exe(exe, 7), "1800:PIM1800 /K"},
      {"PLAY.TXT", Infect1800Com(com), ""},
      {"PLAY.COMX", Infect1800Com(com), ""},
      {"PLAY.COM", Infect2885(com, false), "2885:PIM2885 /K"},
      {"TOOL.EXE", Infect2885(exe, true), "2885:PIM2885 /K"},
      {"SHORT.COM", det_only, "2885:"},
      {"RUN.EXE", Infect2889(clean2889), "2889:CHK2889"},
      {"RUN.COM", Infect2889(clean2889), ""},
      {"RUN.EXE", clean2889, ""},
      {"PLAY.COM", InfectSumsCom(com), "sUMsDos:SUMSCLN"},
      {"TOOL.EXE", InfectSumsExe(exe), "sUMsDos:SUMSCLN"},
      {"PLAY.COM", InfectOmega(com), "Omega:OMEGACLN"},
      {"PLAY.EXE", InfectOmega(com), ""},
      {"TINY.COM", InfectOmega(MakeCom(3, 7)), "Omega:OMEGACLN"},
      {"FALL.COM", InfectFallingLetters(com), "falling:TROVALEN"},
      {"FALL.EXE", InfectFallingLetters(com), ""},
      {"BOOT.COM", InfectReboot(com), "reboot:TROVALEN"},
      {"BIOS.COM", SpoilReboot(com), "reboot-spoilt:TROVALEN (erase only)"},
      {"HALF.COM", DavoLeftReboot(com), ""},                      // DAVO's marks are in the stamp
      {"SLOW.COM", InfectSlowdownCom(com), "slowdown:TROVALEN"},  // its mark in the head
      {"SLOW.EXE", InfectSlowdownExe(exe), "slowdown:TROVALEN"},
      {"VAC.COM", InfectVacsinaCom(com), "vacsina:TROVALEN"},
      {"VAC.EXE", InfectVacsinaExe(exe, false), "vacsina:TROVALEN"},
      {"VACTAIL.EXE", InfectVacsinaExe(exe, true), "vacsina:TROVALEN"},
  };
  for (const Case& c : cases) EXPECT_EQ(Findings(c.name, c.file), c.expected) << c.name;
  EXPECT_EQ(Findings("HALF.COM", DavoLeftReboot(com), true), "davo-body:TROVALEN");
  EXPECT_EQ(Findings("SPOILT.COM", DavoSpoiled(com), true), "davo-spoilt:TROVALEN (erase only)");
  EXPECT_EQ(Findings("SPOILT.COM", DavoSpoiled(com)), "");
  EXPECT_TRUE(IsProgramName("a/b/X.Exe"));
  EXPECT_FALSE(IsProgramName("disk.img"));
  EXPECT_FALSE(IsProgramName(".com"));
}

}  // namespace
