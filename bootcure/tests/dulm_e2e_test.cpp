// The built dulm as a user runs it: images and folders as drives, the answer from a pipe,
// the machine's memory in a DOS_MEMORY file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bootcure/tests/boot_infection.h"
#include "tests/support/fat_image.h"
#include "tests/support/test_support.h"

namespace {

std::string Dulm() { return BinDir() + "/dulm"; }

TEST(DulmEndToEnd, CuresAnImageAnsweredYes) {
  FatImage image("", "1440");
  image.Put("COMMAND.COM", Bytes(700, 0x33));
  Bytes clean = ReadFile(image.path);
  uint32_t hidden;
  Bytes infected = InfectBoot(clean, 2800, 0xFF7, hidden);
  WriteFile(image.path, infected);
  std::string out;
  int code = RunShell("DOS_DRIVES='A=" + image.path + "' " + Dulm() + " A:", "y\n", out);
  EXPECT_EQ(out,
            "dulm - VIRUS report & update\r\n\nCheck memory at 9840h:7c00h\r\n -- VIRUS not "
            "found.\r\nVIRUS cluster = 2800 mark ff7h\r\nUpdate Drive A: (Y/N)?y\r\n\r\nDone.\r\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(image.path), CuredImage(clean, hidden));
  EXPECT_TRUE(image.Clean()) << image.Fsck();

  // Write-protected: the boot write fails and nothing changes.
  WriteFile(image.path, infected);
  code = RunShell("DOS_DRIVES='A=ro:" + image.path + "' " + Dulm() + " a:", "y\n", out);
  EXPECT_NE(out.find("(Y/N)?y\r\nError : Writing boot. Code 300h\r\n"), std::string::npos) << out;
  EXPECT_EQ(code, 3);
  EXPECT_EQ(ReadFile(image.path), infected);
}

// Killed after the boot sector was written and before the FAT: the next run finds a clean
// boot sector, says so as always, and gives the virus cluster back, wherever in its cluster
// the copy lies.
TEST(DulmEndToEnd, ARunAfterAnInterruptedUpdateFinishesIt) {
  struct Case {
    const char* name;
    const char* mkfs_args;
    const char* kb;
    uint32_t cluster;
    uint16_t mark;
    uint32_t sector_in_cluster;
  };
  const Case cases[] = {
      {"12-bit FAT, the copy in the cluster's first sector", "", "1440", 2800, 0xFF7, 0},
      {"16-bit FAT, the copy in the third of four sectors", "-F 16 -s 4", "16384", 900, 0xFFF7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImage image(c.mkfs_args, c.kb);
    image.Put("COMMAND.COM", Bytes(700, 0x33));
    Bytes clean = ReadFile(image.path);
    uint32_t hidden;
    Bytes infected = InfectBoot(clean, c.cluster, c.mark, hidden, c.sector_in_cluster);
    WriteFile(image.path, infected);
    std::string out;
    RunShell("DOS_DRIVES='A=" + image.path + "' LD_PRELOAD=" + FAULT_AT_LIBRARY +
                 " ASAN_OPTIONS=verify_asan_link_order=0 FAULT_AT=2 " + Dulm() + " A:",
             "y\n", out);
    Bytes torn = ReadFile(image.path);
    ASSERT_NE(torn, infected);                   // the boot sector was written
    ASSERT_NE(torn, CuredImage(clean, hidden));  // the FAT was not
    int code = RunShell("DOS_DRIVES='A=" + image.path + "' " + Dulm() + " A:", "", out);
    EXPECT_EQ(out,
              "dulm - VIRUS report & update\r\n\nCheck memory at 9840h:7c00h\r\n -- VIRUS not "
              "found.\r\nVIRUS not found on Drive.\r\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(image.path), CuredImage(clean, hidden));
    EXPECT_TRUE(image.Clean()) << image.Fsck();
  }
}

// The DOS_MEMORY file cut short by another process while DULM waits for its answer: the run
// ends with a line on standard error and a status other than 0, and the disk is as it was.
TEST(DulmEndToEnd, AMemoryFileCutShortEndsTheRunWithALine) {
  FatImage image("", "1440");
  Bytes clean = ReadFile(image.path);
  uint32_t hidden;
  Bytes infected = InfectBoot(clean, 2800, 0xFF7, hidden);
  WriteFile(image.path, infected);
  const TempDir& d = image.dir;
  std::string out;
  // The answer is given only once the question is on the screen and the file is cut.
  ASSERT_EQ(mkfifo((d / "keys").c_str(), 0600), 0);
  RunShell("cd " + d.path().string() + "; (DOS_MEMORY=mem DOS_DRIVES='A=" + image.path + "' " +
               Dulm() + " A: <keys >out 2>err; echo $? >status) & exec 3>keys;" +
               " for i in $(seq 600); do grep -q 'Y/N' out 2>/dev/null && break; sleep 0.05; done;"
               " truncate -s 0 mem; printf 'y\\n' >&3; exec 3>&-; wait",
           "", out);
  EXPECT_NE(ReadText(d / "status"), "0\n");
  EXPECT_NE(ReadText(d / "err").find("DOS_MEMORY: the memory file was cut short during the run\n"),
            std::string::npos)
      << ReadText(d / "err");
  EXPECT_EQ(ReadFile(image.path), infected);
}

// Two runs on one DOS_MEMORY file take turns: the second waits, saying so on standard error,
// until the first has ended, and each shows its own screen.
TEST(DulmEndToEnd, TwoRunsOnOneMemoryFileTakeTurns) {
  FatImage image("", "1440");
  uint32_t hidden;
  WriteFile(image.path, InfectBoot(ReadFile(image.path), 2800, 0xFF7, hidden));
  const TempDir& d = image.dir;
  std::filesystem::create_directory(d / "c");
  std::string out;
  ASSERT_EQ(mkfifo((d / "keys").c_str(), 0600), 0);
  RunShell(
      "cd " + d.path().string() + "; (DOS_MEMORY=mem DOS_DRIVES='A=" + image.path + "' " + Dulm() +
          " A: <keys >out1 2>err1; echo $? >status1) & exec 3>keys;" +
          " for i in $(seq 600); do grep -q 'Y/N' out1 2>/dev/null && break; sleep 0.05; done;"
          " (DOS_MEMORY=mem DOS_DRIVES=C=c " +
          BinDir() + "/sumscln >out2 2>err2;" +
          " echo $? >status2) &"
          " for i in $(seq 600); do grep -q waiting err2 2>/dev/null && break; sleep 0.05; done;"
          " ls status2 >early 2>/dev/null; printf 'n\\n' >&3; exec 3>&-; wait",
      "", out);
  EXPECT_EQ(ReadText(d / "err2"), "waiting for another run to finish with mem\n");
  EXPECT_EQ(ReadText(d / "early"), "");  // it had not run while the first one held the memory
  EXPECT_EQ(ReadText(d / "status1"), "0\n");
  EXPECT_EQ(ReadText(d / "status2"), "0\n");
  EXPECT_NE(ReadText(d / "out1").find("Update Drive A: (Y/N)?n\r\n"), std::string::npos);
  std::vector<std::string> rows = SplitLines(ReadText(d / "out2"));
  ASSERT_EQ(rows.size(), 25u) << ReadText(d / "out2");
  EXPECT_EQ(rows[12], "         Clears your .COM and .EXE files of So Ugly (\"sUMsDos\") Virus.");
  EXPECT_EQ(rows[19], std::string(19, ' ') + "Job complete on");
  EXPECT_EQ(rows[20], std::string(19, ' ') + "C:");
}

TEST(DulmEndToEnd, FolderDriveIsInvalid) {
  TempDir folder;
  std::string out;
  int code = RunShell("DOS_DRIVES='A=" + folder.path().string() + "' " + Dulm() + " A:", "", out);
  EXPECT_EQ(out.substr(out.size() - 13), "Invalid Drive");
  EXPECT_EQ(code, 2);
}

TEST(DulmEndToEnd, ResidentCopyInTheMemoryFile) {
  TempDir d;
  std::string memory = d / "memory.bin";
  std::string env = "DOS_MEMORY='" + memory + "' DOS_DRIVES='C=" + d.path().string() + "' ";
  std::string out;
  RunShell(env + Dulm(), "", out);  // lays down a fresh machine
  EXPECT_NE(out.find("Check memory at 9840h:7c00h\r\n -- VIRUS not found.\r\nInvalid Drive"),
            std::string::npos)
      << out;
  Bytes fresh = ReadFile(memory);
  ASSERT_EQ(fresh.size(), 0x100000u);

  const uint32_t top = 638 * 1024;
  Bytes with_copy = fresh;
  with_copy[0x413] = 638 & 0xFF;
  with_copy[0x414] = 638 >> 8;
  std::copy(kBootSignature.begin(), kBootSignature.end(), with_copy.begin() + top + 0xD0);
  WriteFile(memory, with_copy);
  RunShell(env + Dulm(), "", out);
  EXPECT_NE(out.find("Check memory at 97c0h:7c00h\r\n -- VIRUS found ! Don't worry.\r\n"),
            std::string::npos)
      << out;
  Bytes after = ReadFile(memory);
  EXPECT_EQ(after[top + 0xDF], 0xEB);
  EXPECT_TRUE(
      std::equal(kBootSignature.begin(), kBootSignature.end() - 1, after.begin() + top + 0xD0));

  Bytes without = fresh;
  without[0x413] = 638 & 0xFF;
  without[0x414] = 638 >> 8;
  WriteFile(memory, without);
  RunShell(env + Dulm(), "", out);
  EXPECT_NE(out.find(" -- VIRUS not found.\r\nWarning : Memory size 638k ???\r\n"),
            std::string::npos)
      << out;
}

}  // namespace
