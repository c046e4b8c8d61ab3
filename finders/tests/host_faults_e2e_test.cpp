// The built finders started the careless ways a host starts programs: closed standard
// descriptors, an output pipe closed early, hostile bytes in names on an image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/fat_image.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

std::string Bin(const std::string& program) { return BinDir() + "/" + program; }

// With standard input, output or error closed, no console byte reaches the image and the
// image is never read as keys: the repair is the same as with all three open.
TEST(HostFaults, ClosedStandardDescriptorsNeverMeetTheImage) {
  const Bytes com = MakeCom(5000, 7);
  for (const char* closing : {">&-", "<&-", ">&- <&- 2>&-"}) {
    SCOPED_TRACE(closing);
    FatImage image("", "1440");
    image.Put("PLAY.COM", Infect1800Com(com));
    std::string out;
    int code = RunShell("DOS_DRIVES='A=" + image.path + "' " + Bin("pim1800") + " /K A: " + closing,
                        "", out);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(image.Get("PLAY.COM"), com);
    EXPECT_TRUE(image.Clean()) << image.Fsck();
    Bytes disk = ReadFile(image.path);
    std::string text(disk.begin(), disk.end());
    EXPECT_EQ(text.find("Virus Pim"), std::string::npos);
  }
}

// A reader that goes away after ten bytes: every file is still repaired.
TEST(HostFaults, AClosedOutputPipeNeverStopsTheRepair) {
  TempDir a;
  const Bytes com = MakeCom(6000, 9);
  for (int i = 0; i < 40; ++i)
    WriteFile(a / ("P" + std::to_string(i) + ".COM"), Infect1800Com(com));
  std::string out;
  int code = RunShell("DOS_DRIVES='A=" + a.path().string() + "' DOS_START='A:\\' " +
                          Bin("pim1800") + " /K A: | head -c 10; echo \" $?\"",
                      "", out);
  EXPECT_EQ(code, 0);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(ReadFile(a / ("P" + std::to_string(i) + ".COM")), com) << i;
}

// ESC [ 8 m in a name on an image is shown as the PC shows it, never sent to the terminal.
TEST(HostFaults, ControlBytesInNamesShowAsTheirPictures) {
  FatImage image("", "360");
  image.Put("AXXXXB.COM", Infect2885(MakeCom(4000), false));
  Bytes disk = ReadFile(image.path);
  // The root directory starts at sector 5 of a 360 KB floppy; the file is its first entry.
  ASSERT_EQ(disk[5 * 512], 'A');
  disk[5 * 512 + 1] = 0x1B, disk[5 * 512 + 2] = '[', disk[5 * 512 + 3] = '8',
                 disk[5 * 512 + 4] = 'm';
  WriteFile(image.path, disk);
  TempDir work;
  std::string out;
  RunShell("DOS_DRIVES='C=" + work.path().string() + ";A=ro:" + image.path + "' DOS_START='C:\\' " +
               Bin("det2885") + " A:",
           "", out);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // DOS names hold no control bytes: the file is listed, and cannot be opened.
  EXPECT_NE(out.find("Cannot open A:\\A\u2190[8mB.COM\r\n"), std::string::npos) << out;
}

// A folder of more entries than 16 bits count, so many names that plenty share any short
// hash: the walk ends and checks each file once.
TEST(HostFaults, AFolderOfSeventyThousandEntries) {
  TempDir a;
  // Empty files made by the plainest calls there are: 70,000 of them take a while.
  int folder = open(a.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (int i = 0; i < 70000; ++i) {
    char name[16];
    snprintf(name, sizeof name, "F%06d.COM", i);
    int fd = openat(folder, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  close(folder);
  WriteFile(a / "F069999.COM", Infect1800Com(MakeCom(3000)));
  std::string out;
  int code =
      RunShell("DOS_DRIVES='C=" + a.path().string() + "' " + Bin("pim1800") + " /K", "", out);
  // The program counts in a 16-bit word: 70,000 files show as 70,000 - 65,536.
  EXPECT_NE(out.find("\r\n\r\n4464 files checked - 1 file(s) corrected.\r\n"), std::string::npos)
      << out.substr(0, 300);
  EXPECT_EQ(code, 0);
}

// A sparse file of 5 GiB, whose bytes at 4 GiB - 3000 hold a body: DOS cannot describe the
// file, so it is not listed, not examined and never cut.
TEST(HostFaults, AFileOfFourGibibytesOrMoreIsNotListed) {
  TempDir a;
  const Bytes infected = Infect2885(MakeCom(4000), false);
  WriteFile(a / "SMALL.COM", infected);
  {
    int fd = open((a / "BIG.COM").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, infected.data(), infected.size(), (off_t{1} << 32) - 3000 - 1000),
              static_cast<ssize_t>(infected.size()));
    ASSERT_EQ(ftruncate(fd, off_t{5} << 30), 0);
    close(fd);
  }
  std::string out;
  int code =
      RunShell("DOS_DRIVES='C=" + a.path().string() + "' " + Bin("pim2885") + " /K", "", out);
  EXPECT_NE(out.find("1 files checked - 1 file(s) corrected."), std::string::npos) << out;
  EXPECT_EQ(out.find("big.com"), std::string::npos) << out;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::filesystem::file_size(a / "BIG.COM"), uintmax_t{5} << 30);
}

// DOS_PRINTER naming a pipe that nobody reads: the report to the printer fails as a printer
// that is not ready, and the run ends as usual.
TEST(HostFaults, APrinterPipeWithoutReaderNeverHangs) {
  TempDir a, work;
  WriteFile(a / "X.COM", Infect2885(MakeCom(4000), false));
  ASSERT_EQ(mkfifo((work / "lpt").c_str(), 0644), 0);
  std::string out;
  // The report cannot be created on the write-protected drive: it goes to the printer.
  int code = RunShell("DOS_DRIVES='A=ro:" + a.path().string() + "' DOS_PRINTER=" + (work / "lpt") +
                          " " + Bin("det2885") + " A:",
                      "y", out);
  EXPECT_NE(out.find("direct it to printer? y"), std::string::npos) << out;
  EXPECT_NE(out.find("1 files checked - 1 file(s) infected"), std::string::npos) << out;
  EXPECT_EQ(code, 0);
}

// Files with other names outside the drive (hard links): the report and the repair make files
// of their own; the outside names keep what they held.
TEST(HostFaults, HardLinkedFilesNeverChangeTheirOtherNames) {
  TempDir a, outside;
  const Bytes com = MakeCom(5000, 4), infected = Infect1800Com(com);
  WriteText(outside / "passwd", "keep me\n");
  WriteFile(outside / "program", infected);
  ASSERT_EQ(link((outside / "passwd").c_str(), (a / "INFECTED.REP").c_str()), 0);
  ASSERT_EQ(link((outside / "program").c_str(), (a / "X.COM").c_str()), 0);
  std::string env = "DOS_DRIVES='C=" + a.path().string() + "' ";
  std::string out;
  EXPECT_EQ(RunShell(env + Bin("pim1800"), "", out), 1);
  EXPECT_EQ(ReadText(outside / "passwd"), "keep me\n");
  EXPECT_NE(ReadText(a / "INFECTED.REP").find("x.com"), std::string::npos)
      << ReadText(a / "INFECTED.REP");
  EXPECT_EQ(RunShell(env + Bin("pim1800") + " /K", "", out), 0);
  EXPECT_NE(out.find("1 file(s) corrected."), std::string::npos) << out;
  EXPECT_EQ(ReadFile(a / "X.COM"), com);
  EXPECT_EQ(ReadFile(outside / "program"), infected);
}

// What cannot be read is never a silent clean bill: the program's own output is as it was,
// one line on standard error names the place and why, and the status is 74.
TEST(HostFaults, UnreadableDrivesAndFoldersAreNamedOnStandardError) {
  FatImage image("", "360");
  image.MakeDirectory("SUB");  // cluster 2; the root's first entry
  image.Put("A.COM", MakeCom(3000));
  const Bytes good = ReadFile(image.path);
  Bytes short_image(good.begin(), good.end() - 1);
  WriteFile(image.dir / "short.img", short_image);
  Bytes far_sub = good;
  far_sub[5 * 512 + 26] = 0xD0, far_sub[5 * 512 + 27] = 0x07;  // cluster 2000: beyond the disk
  WriteFile(image.dir / "far.img", far_sub);
  struct Case {
    std::string image, at_start, at_end;
  };
  const Case cases[] = {
      {image.dir / "typo.img", "typo.img does not exist; drive A: has no disk",
       "A:\\ could not be read: drive not ready"},
      {image.dir / "short.img", "short.img holds no FAT12/FAT16 volume; drive A: has no disk",
       "A:\\ could not be read: drive not ready"},
      {image.dir / "far.img", "", "A:\\SUB could not be read: damaged (general failure)"},
  };
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    std::string out;
    int code = RunShell("DOS_DRIVES='C=" + work.path().string() + ";A=" + c.image +
                            "' DOS_START='C:\\' " + Bin("pim1800") + " A: 2>" + (work / "err"),
                        "", out);
    EXPECT_EQ(out, "\r\n1800 Virus Pim, Version 1.15\r\nPOST...\rPOST OK.\r\n\r\nYour disk OK\r\n");
    EXPECT_EQ(code, 74);
    std::string err = ReadText(work / "err");
    if (!c.at_start.empty()) {
      EXPECT_NE(err.find(c.at_start), std::string::npos) << err;
    }
    EXPECT_NE(err.find(c.at_end + "\n"), std::string::npos) << err;
  }
  // A clean image read to the end: nothing on standard error, status 0.
  std::string out;
  EXPECT_EQ(RunShell("DOS_DRIVES='C=" + work.path().string() + ";A=" + image.path +
                         "' DOS_START='C:\\' " + Bin("pim1800") + " A: 2>" + (work / "err"),
                     "", out),
            0);
  EXPECT_EQ(ReadText(work / "err"), "");
}

}  // namespace
