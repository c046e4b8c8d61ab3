// DULM in-process: infected images made by mkfs.fat and laid down by the tests, cured and
// read back by fsck.fat; the memory check on the machine's own memory.
#include "bootcure/dulm.h"

#include <gtest/gtest.h>

#include <functional>

#include "bootcure/tests/boot_infection.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/program.h"
#include "tests/support/fat_image.h"
#include "tests/support/test_support.h"

namespace {

// Every run's screen starts with this when no resident copy is found at the default 640 KB top;
// each test appends what is shown for the drive.
const std::string kHeading =
    "dulm - VIRUS report & update\r\n\nCheck memory at 9840h:7c00h\r\n -- VIRUS not found.\r\n";

// The exit code and the whole screen output of one in-process run.
struct DulmRun {
  int code;
  std::string output;
};

// Runs DULM with drive A on the image, C on a scratch folder, A current.
DulmRun RunDulm(const std::string& image, std::vector<std::string> args, const std::string& keys,
                bool write_protected = false, uint8_t current_drive = 0) {
  // Each run gets a fresh scratch folder for C and a fresh machine, so no memory or drive state
  // carries from one run to the next; `keys` is the typed input.
  TempDir c;
  TestMachine t(c.path().string(), keys);
  MountDrive(t.m, 'A', MakeImageDrive(image, write_protected));
  // 0 makes A current and 2 makes C current, which is how the drive-letter test gets a folder as
  // its current drive.
  t.m.current_drive = current_drive;
  int code = RunProgram(t.m, {.entry = DulmMain}, args);
  return {code, t.output};
}

// A disk with a free cluster `gap` between used ones: files fill clusters 2.. and the one
// on `gap` is deleted again (each file takes one cluster).
Bytes DiskWithGap(FatImage& image, uint32_t gap) {
  // For gap 3 this puts F2.COM, F3.COM and F4.COM; going one past the gap keeps a used cluster
  // after it, and the fill byte c & 0xFF makes each file's data differ.
  for (uint32_t c = 2; c <= gap + 1; ++c)
    image.Put("F" + std::to_string(c) + ".COM", Bytes(300, c & 0xFF));
  // The file is deleted through mtools on the image itself, so the freed cluster sits between used
  // ones.
  Sh("mdel -i " + image.path + " ::F" + std::to_string(gap) + ".COM");
  return ReadFile(image.path);
}

TEST(Dulm, CuresEveryFatWidthAndGivesBackTheCleanDisk) {
  struct Case {
    const char* name;
    const char* mkfs_args;
    const char* kb;
    uint32_t cluster;
    uint16_t mark;
    const char* shown;
  };
  // Odd and even clusters on a 12-bit FAT cover both ways an entry shares its bytes with a
  // neighbour; 0ABCh checks that any mark is shown and cleared, not only 0FF7h.
  const Case cases[] = {
      {"12-bit FAT, odd cluster", "", "360", 3, 0xFF7, "VIRUS cluster = 3 mark ff7h\r\n"},
      {"12-bit FAT, even cluster", "", "360", 4, 0xFF7, "VIRUS cluster = 4 mark ff7h\r\n"},
      // 4083 clusters: the highest cluster lies above 0FF0h, yet the FAT is 12-bit.
      {"12-bit FAT of 4083 clusters", "-a -F 12 -s 1", "2070", 7, 0xABC,
       "VIRUS cluster = 7 mark abch\r\n"},
      {"16-bit FAT", "-F 16 -s 1", "2100", 6, 0xFFF7, "VIRUS cluster = 6 mark fff7h\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImage image(c.mkfs_args, c.kb);
    Bytes clean = DiskWithGap(image, c.cluster);
    DiskLayout l = ReadLayout(clean);
    // Each case must really get the FAT width its name claims, or the case would test the wrong
    // entry layout.
    ASSERT_EQ(l.fat12(), std::string(c.name).find("12-bit") == 0);
    uint32_t hidden;
    Bytes infected = InfectBoot(clean, c.cluster, c.mark, hidden);

    // Declined in every way: nothing written.
    for (const char* keys : {"n\n", "N\n", "\n"}) {
      WriteFile(image.path, infected);
      DulmRun run = RunDulm(image.path, {"A:"}, keys);
      EXPECT_EQ(run.output, kHeading + c.shown + "Update Drive A: (Y/N)?" +
                                std::string(keys).substr(0, keys[0] == '\n' ? 0 : 1) + "\r\n");
      EXPECT_EQ(run.code, 0);
      EXPECT_EQ(ReadFile(image.path), infected);
    }

    WriteFile(image.path, infected);
    DulmRun run = RunDulm(image.path, {"A:"}, "y\n");
    EXPECT_EQ(run.output, kHeading + c.shown + "Update Drive A: (Y/N)?y\r\n\r\nDone.\r\n");
    EXPECT_EQ(run.code, 0);
    // The cure equals the clean disk except that the saved copy stays in the freed cluster.
    EXPECT_EQ(ReadFile(image.path), CuredImage(clean, hidden));
    EXPECT_TRUE(image.Clean()) << image.Fsck();
    // The neighbours sharing the entry's bytes kept their values.
    Bytes cured = ReadFile(image.path);
    // Cluster - 1 in the first copy and cluster + 1 in the second are checked, so both FAT copies
    // and both neighbours are covered.
    EXPECT_EQ(FatEntry(cured, l, 0, c.cluster - 1), FatEntry(clean, l, 0, c.cluster - 1));
    EXPECT_EQ(FatEntry(cured, l, 1, c.cluster + 1), FatEntry(clean, l, 1, c.cluster + 1));
  }
}

TEST(Dulm, CleanDiskIsNeverWritten) {
  FatImage image("", "1440");
  image.Put("IO.SYS", Bytes(3000, 1));
  Bytes clean = ReadFile(image.path);
  // With A current, no argument, "a:", "A:" and "I" all examine A; none of them writes to a clean
  // disk.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a:"}, {"A:"}, {"I"}}) {
    DulmRun run = RunDulm(image.path, args, "");
    EXPECT_EQ(run.output, kHeading + "VIRUS not found on Drive.\r\n");
    EXPECT_EQ(run.code, 0);
  }
  EXPECT_EQ(ReadFile(image.path), clean);
}

TEST(Dulm, DriveLetterComesFromTheLowThreeBits) {
  FatImage image("", "720");
  struct Case {
    std::vector<std::string> args;
    bool examines_a;
  };
  // C, a folder, is current: it and the drives not there are refused.
  const Case cases[] = {{{}, false},     {{"a:"}, true},  {{"A"}, true},
                        {{"I:"}, true},  {{"q:"}, true},  {{"H:"}, false},
                        {{"B:"}, false}, {{"C:"}, false}, {{"a:", "c:"}, true}};
  for (const Case& c : cases) {
    DulmRun run = RunDulm(image.path, c.args, "", false, 2);
    EXPECT_EQ(run.output,
              kHeading + (c.examines_a ? "VIRUS not found on Drive.\r\n" : "Invalid Drive"))
        << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(run.code, c.examines_a ? 0 : kDulmInvalidDrive);
  }
}

TEST(Dulm, SavedSectorWithTheSignatureAndFatsThatDiffer) {
  FatImage image("", "360");
  Bytes clean = DiskWithGap(image, 5);
  DiskLayout l = ReadLayout(clean);
  uint32_t hidden;
  Bytes infected = InfectBoot(clean, 5, 0xFF7, hidden);
  // A signature in the saved sector too makes the run advise SYS but still cure.
  PutSignature(infected, size_t{hidden} * l.bytes_per_sector);  // the saved sector too
  // The FATs now differ at cluster 100 only in the second copy, which brings the warning.
  SetFatEntry(infected, l, 1, 100, 0xFFF);                      // the second copy alone
  WriteFile(image.path, infected);
  DulmRun run = RunDulm(image.path, {"A:"}, "Y\n");
  EXPECT_EQ(run.output,
            kHeading +
                "VIRUS cluster = 5 mark ff7h\r\nUse SYS after dulm.\r\n"
                "Warning : FATs not match.\r\nUpdate Drive A: (Y/N)?Y\r\n\r\nDone.\r\n");
  Bytes cured = ReadFile(image.path);
  // The saved sector is written back as it is; the first FAT copy wins.
  EXPECT_TRUE(std::equal(cured.begin(), cured.begin() + 512,
                         infected.begin() + size_t{hidden} * l.bytes_per_sector));
  // The second copy's entry for cluster 100 is 0 again because the first copy is written over
  // both.
  EXPECT_EQ(FatEntry(cured, l, 1, 100), 0);
  EXPECT_TRUE(image.Clean()) << image.Fsck();
}

TEST(Dulm, DisksTheUpdateCannotHandleAreRefusedUntouched) {
  struct Case {
    const char* name;
    const char* mkfs_args;
    const char* kb;
    std::function<void(Bytes&, const DiskLayout&)> place;  // where the hidden sector points
    const char* message;
  };
  auto point_at = [](uint32_t sector) {
    return [sector](Bytes& d, const DiskLayout&) {
      // The word holds the sector's number less one, so point_at(0x10000) stores 0FFFFh, and
      // adding one wraps to sector 0, before the data area.
      d[kHiddenSectorWord] = (sector - 1) & 0xFF;
      d[kHiddenSectorWord + 1] = (sector - 1) >> 8 & 0xFF;
    };
  };
  const Case cases[] = {
      {"hidden sector in the FAT", "", "360", point_at(1),
       "Error : Hidden boot before the data area, no update possible.\r\n"},
      {"hidden sector number wraps to 0", "", "360", point_at(0x10000),
       "Error : Hidden boot before the data area, no update possible.\r\n"},
      {"hidden sector after the last cluster", "", "360",
       [](Bytes& d, const DiskLayout& l) {
         // Written directly, not less one, so the hidden sector becomes s + 1, the first sector
         // past the last cluster.
         uint32_t s = l.first_data_sector + l.clusters * l.sectors_per_cluster - 1;
         d[kHiddenSectorWord] = s & 0xFF;
         d[kHiddenSectorWord + 1] = s >> 8;
       },
       "Error : Hidden boot beyond the last cluster, no update possible.\r\n"},
      // The second copy would lie over the root directory.
      {"one FAT copy", "-f 1", "360", point_at(600),
       "Error : FAT copies are not two, no update possible.\r\n"},
      // 64 sectors a FAT: twice that many bytes no longer fit 16 bits.
      {"FAT copies beyond 64 KB", "-F 16 -s 1", "8400", point_at(600),
       "Error : FAT too large, no update possible.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImage image(c.mkfs_args, c.kb);
    Bytes disk = ReadFile(image.path);
    DiskLayout l = ReadLayout(disk);
    PutSignature(disk, 0);
    c.place(disk, l);
    WriteFile(image.path, disk);
    DulmRun run = RunDulm(image.path, {"A:"}, "y\n");
    EXPECT_EQ(run.output, kHeading + c.message);
    EXPECT_EQ(run.code, kDulmCannotUpdate);
    // Every refusal leaves the image byte for byte as it was, though the answer was yes.
    EXPECT_EQ(ReadFile(image.path), disk);
  }
}

TEST(Dulm, WriteProtectedDiskReportsTheWriteError) {
  FatImage image("", "360");
  Bytes clean = DiskWithGap(image, 3);
  uint32_t hidden;
  Bytes infected = InfectBoot(clean, 3, 0xFF7, hidden);
  WriteFile(image.path, infected);
  DulmRun run = RunDulm(image.path, {"A:"}, "y\n", true);
  EXPECT_EQ(run.output, kHeading +
                            "VIRUS cluster = 3 mark ff7h\r\nUpdate Drive A: (Y/N)?y\r\n"
                            "Error : Writing boot. Code 300h\r\n");
  EXPECT_EQ(run.code, kDulmDiskError);
  EXPECT_EQ(ReadFile(image.path), infected);
}

TEST(Dulm, MemoryCheckFindsAndDisarmsTheResidentCopy) {
  struct Case {
    uint16_t kb;
    bool resident;
    const char* shown;
  };
  const Case cases[] = {
      {640, false, "Check memory at 9840h:7c00h\r\n -- VIRUS not found.\r\n"},
      {640, true, "Check memory at 9840h:7c00h\r\n -- VIRUS found ! Don't worry.\r\n"},
      {638, true, "Check memory at 97c0h:7c00h\r\n -- VIRUS found ! Don't worry.\r\n"},
      {638, false,
       "Check memory at 97c0h:7c00h\r\n -- VIRUS not found.\r\nWarning : Memory size 638k ???\r\n"},
      {624, false, "Check memory at 9440h:7c00h\r\n -- VIRUS not found.\r\n"},
  };
  for (const Case& c : cases) {
    TempDir folder;
    TestMachine t(folder.path().string());
    // Sets the memory size word at 0040h:0013h; the top of memory is that many KB times 1024.
    PokeWord(t.m, 0x40, 0x13, c.kb);
    uint32_t top = uint32_t{c.kb} * 1024;
    if (c.resident)
      std::copy(kBootSignature.begin(), kBootSignature.end(), t.m.memory + top + kSignatureOffset);
    int code = RunProgram(t.m, {.entry = DulmMain}, std::vector<std::string>{"C:"});
    EXPECT_EQ(t.output,
              std::string("dulm - VIRUS report & update\r\n\n") + c.shown + "Invalid Drive");
    EXPECT_EQ(code, kDulmInvalidDrive);
    // Disarming replaces only the last signature byte at 0DFh with 0EBh and leaves the byte at
    // 0DEh as it was; memory without a copy is left at zero.
    EXPECT_EQ(t.m.memory[top + 0xDF], c.resident ? 0xEB : 0x00) << c.kb;
    EXPECT_EQ(t.m.memory[top + 0xDE], c.resident ? 0x01 : 0x00);
  }
}

}  // namespace
