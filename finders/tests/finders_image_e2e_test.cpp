// The built finders on disk images: the same scenario as on a folder gives the same output,
// repairs leave an image that fsck.fat finds clean and mtools reads back byte for byte.
#include <gtest/gtest.h>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

std::string After(const std::string& out, const std::string& mark) {
  size_t at = out.find(mark);
  return at == std::string::npos ? out : out.substr(at);
}

TEST(FindersOnImages, SameOutputAsOnAFolderWithTheSameFiles) {
  struct File {
    const char* dos_path;
    Bytes bytes;
  };
  const Bytes com = MakeCom(7000), exe = MakeExe(30000, 3);
  struct Case {
    const char* program;
    std::vector<File> files;
  };
  const Case cases[] = {
      {"pim1800",
       {{"GAMES/PLAY.COM", Infect1800Com(com)},
        {"CLEAN.COM", com},
        {"GAMES/DEEP/RUN.EXE", Infect1800Exe(exe, 33)},
        {"TOOL.EXE", exe}}},
      {"det2885",
       {{"X.COM", Infect2885(com, false)},
        {"SUB/Y.EXE", Infect2885(exe, true)},
        {"SUB/Z.COM", com}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir work, folder;
    FatImage image("", "1440");
    for (const File& f : c.files) {
      std::string path = f.dos_path;
      for (size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        std::string out;
        Sh("mmd -i " + image.path + " ::" + dir, out);  // may exist already
      }
      image.Put(f.dos_path, f.bytes);
      WriteFile(folder / f.dos_path, f.bytes);
    }
    std::string on_image, on_folder;
    std::string start = "DOS_START='C:\\' DOS_DRIVES='C=" + work.path().string();
    int image_code =
        RunShell(start + ";A=" + image.path + "' " + Bin(c.program) + " A:", "", on_image);
    std::string image_report = ReadText(work / "INFECTED.REP");
    std::filesystem::remove(work / "INFECTED.REP");
    int folder_code = RunShell(
        start + ";A=" + folder.path().string() + "' " + Bin(c.program) + " A:", "", on_folder);
    EXPECT_EQ(on_image, on_folder);
    EXPECT_EQ(image_code, folder_code);
    EXPECT_EQ(image_report, ReadText(work / "INFECTED.REP"));
    EXPECT_NE(on_image.find(" - infected"), std::string::npos) << on_image;
    EXPECT_TRUE(image.Clean()) << image.Fsck();
  }
}

TEST(FindersOnImages, HiddenFilesExaminedHiddenDirectoryNotEnteredLabelNeverChecked) {
  FatImage image("-n 'TRAP    COM'", "720");
  const Bytes com = MakeCom(5000);
  image.Put("SEEN.COM", Infect1800Com(com));
  image.Put("HID.COM", Infect1800Com(com));
  image.Attributes("+h +s", "HID.COM");
  image.MakeDirectory("HIDDIR");
  image.Put("HIDDIR/IN.COM", Infect1800Com(com));
  image.Attributes("+h", "HIDDIR");
  TempDir work;
  std::string out;
  int code = RunShell("DOS_DRIVES='C=" + work.path().string() + ";A=ro:" + image.path +
                          "' DOS_START='C:\\' " + Bin("pim1800") + " A:",
                      "", out);
  EXPECT_EQ(After(out, "POST OK."),
            "POST OK.\r\n\r\na:\\seen.com - infected\r\na:\\hid.com - infected"
            "\r\n\r\n2 files checked - 2 file(s) infected by virus CE1800R.\r\n");
  EXPECT_EQ(code, 1);
}

TEST(FindersOnImages, RepairOnAnImageGivesBackTheCleanPrograms) {
  for (const char* program : {"pim1800", "pim2885"}) {
    SCOPED_TRACE(program);
    bool p1800 = std::string(program) == "pim1800";
    const Bytes com = MakeCom(6000, 2), exe = MakeExe(40000, 4);
    auto infected_com = [&] { return p1800 ? Infect1800Com(com) : Infect2885(com, false); };
    FatImage image("", "1440");
    image.MakeDirectory("BIN");
    image.Put("BIN/PLAY.COM", infected_com());
    image.Put("RUN.EXE", p1800 ? Infect1800Exe(exe, 17) : Infect2885(exe, true));
    image.Put("HID.COM", infected_com());
    image.Attributes("+h", "HID.COM");
    std::string out;
    // Drive A is all the machine has: the write test runs on the image too.
    int code = RunShell("DOS_DRIVES='A=" + image.path + "' " + Bin(program) + " /K A:", "", out);
    EXPECT_NE(out.find("3 files checked - 3 file(s) corrected.\r\n"), std::string::npos) << out;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(image.Clean()) << image.Fsck();
    EXPECT_EQ(image.Get("BIN/PLAY.COM"), com);
    EXPECT_EQ(image.Get("RUN.EXE"), exe);
    EXPECT_EQ(image.Get("HID.COM"), com);
    EXPECT_EQ(Sh("mdir -a -b -i " + image.path + " ::"), "::/BIN/\n::/RUN.EXE\n::/HID.COM\n");

    // A write-protected image is never changed.
    image.Put("BIN/PLAY.COM", infected_com());
    Bytes before = ReadFile(image.path);
    TempDir work;
    RunShell("DOS_DRIVES='C=" + work.path().string() + ";A=ro:" + image.path +
                 "' DOS_START='C:\\' " + Bin(program) + " /K A:",
             "", out);
    EXPECT_NE(out.find("a:\\bin\\play.com"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(image.path), before);
  }
}

// Damage of the kind a walk or an allocation could be led astray by: the run ends, examines
// each real file once, and writes nothing to the image.
TEST(FindersOnImages, DamagedTreesEndTheWalkAndAreNeverWritten) {
  const Bytes infected = Infect2885(MakeCom(4000, 3), false);
  FatImage image("", "360");
  image.MakeDirectory("SUB");  // cluster 2: sectors 12 and 13 of a 360 KB floppy
  image.Put("SUB/B.COM", infected);
  image.Put("A.COM", infected);
  const Bytes good = ReadFile(image.path);
  ASSERT_EQ(good[5 * 512 + 26], 2);  // the root's first entry is SUB, at cluster 2
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
  };
  const Case cases[] = {
      // Two entries in SUB leading back to SUB: a walk that followed them would never end.
      {"directories back at their parent",
       [](Bytes& d) {
         for (int i = 3; i <= 4; ++i) {
           std::copy_n(&d[12 * 512], 32, &d[12 * 512 + i * 32]);
           std::copy_n(i == 3 ? "LOOP1      " : "LOOP2      ", 11, &d[12 * 512 + i * 32]);
         }
       }},
      // SUB's only cluster marked free: the report's cluster would overwrite it.
      {"directory cluster marked free",
       [](Bytes& d) {
         for (size_t fat : {512, 3 * 512}) d[fat + 3] = 0, d[fat + 4] &= 0xF0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = good;
    c.damage(damaged);
    WriteFile(image.path, damaged);
    std::string before = image.Fsck(), out;
    // The report would go to the image itself; it cannot be created, and no printer is wanted.
    int code = RunShell("DOS_DRIVES='A=" + image.path + "' " + Bin("det2885") + " A:", "n", out);
    EXPECT_NE(out.find("a:\\a.com - infected"), std::string::npos) << out;
    EXPECT_EQ(out.find("a:\\sub\\loop"), std::string::npos) << out;
    EXPECT_EQ(out.find("b.com"), out.rfind("b.com")) << out;  // once at most
    EXPECT_NE(out.find("Cannot create report"), std::string::npos) << out;
    EXPECT_EQ(code, 74);  // the damage met is named on standard error
    EXPECT_EQ(ReadFile(image.path), damaged);
    EXPECT_EQ(image.Fsck(), before);
  }
}

}  // namespace
