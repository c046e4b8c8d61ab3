// The table of checks over program tails: which files each check applies to, one finding per
// virus, and the 2885 ranges of the two programs.
#include "collection/checks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/infect.h"
#include "tests/support/virus2889.h"

namespace {

// The findings for a whole file, given the tail the scanner reads, as "name:cure" words.
std::string Findings(const char* name, const Bytes& file) {
  size_t n = std::min<size_t>(file.size(), kScanTail);
  std::string out;
  for (const ProgramFileCheck* c :
       CheckProgramTail(name, static_cast<uint32_t>(file.size()),
                        std::span<const uint8_t>(file.data() + file.size() - n, n)))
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
  };
  for (const Case& c : cases) EXPECT_EQ(Findings(c.name, c.file), c.expected) << c.name;
  EXPECT_TRUE(IsProgramName("a/b/X.Exe"));
  EXPECT_FALSE(IsProgramName("disk.img"));
  EXPECT_FALSE(IsProgramName(".com"));
}

}  // namespace
