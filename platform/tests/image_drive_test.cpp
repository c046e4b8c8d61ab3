// Disk images as drives: images made by mkfs.fat and mtools, used through the DOS services,
// then checked by fsck.fat and read back by mtools.
#include "platform/image_drive.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>

#include "platform/dos.h"
#include "tests/support/fat_image.h"
#include "tests/support/test_support.h"

namespace {

// Byte i is i * 7 + seed + i / 512, cut to 8 bits. Since 512 * 7 = 3584 is a multiple of 256,
// every 512-byte sector would repeat the first without the i >> 9 term. With it, seed 3 gives 3 at
// byte 0 and 4 at byte 512, so data taken from the wrong sector shows.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return b;
}

// A machine whose drive A is the image (and current), drive C a scratch folder.
struct ImageMachine {
  // Drive A is mounted and made current, so paths without a drive letter, such as "X.COM" after a
  // change of directory, resolve on the image.
  ImageMachine(const std::string& image, bool write_protected) : t(c.path().string()) {
    MountDrive(t.m, 'A', MakeImageDrive(image, write_protected));
    t.m.current_drive = 0;
  }
  Machine& m() { return t.m; }
  // Must stay declared before t: members are built in declaration order, and t's constructor reads
  // c.path().
  TempDir c;
  TestMachine t;
};

// Collects names from DosFindFirst and DosFindNext in the order they come. The first error of any
// kind ends the list, so no match and a failing search both give an empty list.
std::vector<std::string> Find(Machine& m, const std::string& pattern, uint8_t attributes) {
  std::vector<std::string> names;
  FindRecord r;
  for (DosError e = DosFindFirst(m, pattern, attributes, r); e == DosError::kNone;
       e = DosFindNext(m, r))
    names.push_back(r.name());
  return names;
}

// Reads in 700-byte pieces, which straddle the 512-byte sector boundaries, and stops on a zero
// count or a failed read. A file that cannot be opened gives no bytes, the same as an empty file.
Bytes ReadAll(Machine& m, const std::string& path) {
  auto h = DosOpen(m, path, OpenMode::kRead);
  if (!h) return {};
  Bytes all;
  uint8_t buf[700];
  while (auto n = DosRead(m, *h, buf)) {
    if (*n == 0) break;
    all.insert(all.end(), buf, buf + *n);
  }
  DosClose(m, *h);
  return all;
}

// One create with attribute 0 and one write, returning the create's or the write's error. A write
// that comes back short still counts as success here.
DosError WriteAll(Machine& m, const std::string& path, const Bytes& bytes) {
  auto h = DosCreate(m, path, 0);
  if (!h) return h.error();
  auto n = DosWrite(m, *h, bytes);
  DosClose(m, *h);
  return n ? DosError::kNone : n.error();
}

// Returns the number in the first capture group of the first match. It gives 0xFFFFFFFF when the
// report has no such line, and that value meets the expected one as an ordinary mismatch.
uint32_t FsckNumber(const std::string& report, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(report, match, std::regex(pattern))) return 0xFFFFFFFF;
  return static_cast<uint32_t>(std::stoul(match[1]));
}

TEST(ImageDrive, EveryFormatMountsAsFsckReadsIt) {
  struct Case {
    const char* name;
    const char* mkfs_args;
    const char* kb;
  };
  const Case cases[] = {
      {"160 KB floppy", "", "160"},
      {"180 KB floppy", "", "180"},
      {"320 KB floppy", "", "320"},
      {"360 KB floppy", "", "360"},
      {"720 KB floppy", "", "720"},
      {"1.2 MB floppy", "", "1200"},
      {"1.44 MB floppy", "", "1440"},
      {"2.88 MB floppy", "", "2880"},
      {"FAT12, 4083 clusters", "-a -F 12 -s 1", "2070"},
      {"FAT16, 4 KB clusters", "-F 16 -s 8", "65536"},
      {"FAT16, 2 KB sectors", "-F 16 -S 2048 -s 1", "32768"},
      {"FAT16, nearly 2 GB", "-F 16 -s 64", "2088960"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FatImage image(c.mkfs_args, c.kb);
    Bytes data = Pattern(70000, 3);
    image.Put("PROG.EXE", data);
    std::string fsck = image.Fsck();
    ImageMachine im(image.path, false);
    // Drive 1 is A for the parameter block; the test further down passes 0 for the current drive.
    auto dpb = DosGetDriveParameterBlock(im.m(), 1);
    ASSERT_TRUE(dpb);
    uint32_t clusters = FsckNumber(fsck, R"((\d+) data clusters)");
    // Data clusters are numbered from 2, so n of them end at cluster n + 1; 100 data clusters give
    // a highest cluster of 101.
    EXPECT_EQ(dpb->highest_cluster, clusters + 1);
    EXPECT_EQ(dpb->bytes_per_sector, FsckNumber(fsck, R"((\d+) bytes per logical sector)"));
    EXPECT_EQ(dpb->first_data_sector,
              FsckNumber(fsck, R"(Data area starts at byte \d+ \(sector (\d+)\))"));
    EXPECT_EQ(dpb->reserved_sectors,
              FsckNumber(fsck, R"(First FAT starts at byte \d+ \(sector (\d+)\))"));
    EXPECT_EQ(dpb->sectors_per_fat, FsckNumber(fsck, R"(\(= (\d+) sectors\))"));
    // A volume with fewer than 4085 data clusters is FAT12, otherwise FAT16. The "4083 clusters"
    // image sits just below that line.
    EXPECT_EQ(clusters < 4085 ? 12u : 16u, FsckNumber(fsck, R"(FATs, (\d+) bit entries)"));
    EXPECT_EQ(ReadAll(im.m(), "A:\\PROG.EXE"), data);
    // A write at the far end of the file goes to the right clusters of the right FAT width.
    Bytes more = Pattern(9000, 5);
    ASSERT_EQ(WriteAll(im.m(), "A:\\MORE.DAT", more), DosError::kNone);
    // rfind at position 0 is a starts-with test: a failed check's report begins "fsck.fat failed".
    EXPECT_EQ(image.Fsck().rfind("fsck.fat failed", 0), std::string::npos) << image.Fsck();
    EXPECT_EQ(image.Get("MORE.DAT"), more);
  }
}

TEST(ImageDrive, HardDiskImageMountsItsFirstFatPartition) {
  FatImage part("-F 16 -s 2", "8192");
  Bytes data = Pattern(5000, 9);
  part.Put("IN.COM", data);
  Bytes partition = ReadFile(part.path);
  // MBR: a non-FAT partition first, then the FAT16 one at sector 2048.
  Bytes disk(2048 * 512, 0);
  // Fills MBR entry i. Entries start at 0x1BE and are 16 bytes each, with the type at +4 and the
  // little-endian start sector and length at +8 and +12.
  auto entry = [&](int i, uint8_t type, uint32_t start, uint32_t length) {
    size_t at = 0x1BE + 16 * i;
    disk[at + 4] = type;
    for (int k = 0; k < 4; ++k) {
      disk[at + 8 + k] = start >> (8 * k) & 0xFF;
      disk[at + 12 + k] = length >> (8 * k) & 0xFF;
    }
  };
  // The first entry's type 0x83 is not FAT, so the drive has to pass over it and take the second
  // entry.
  entry(0, 0x83, 1, 100);
  entry(1, 0x06, 2048, static_cast<uint32_t>(partition.size() / 512));
  disk[510] = 0x55, disk[511] = 0xAA;
  // disk already holds 2048 sectors, so the partition begins exactly at the sector the second
  // entry names.
  disk.insert(disk.end(), partition.begin(), partition.end());
  TempDir d;
  WriteFile(d / "hd.img", disk);

  ImageMachine im(d / "hd.img", false);
  EXPECT_EQ(ReadAll(im.m(), "A:\\IN.COM"), data);
  Bytes sector(512);
  // Absolute sector 0 of drive A is the partition's own boot sector, not the MBR.
  EXPECT_EQ(DosAbsoluteRead(im.m(), 0, 1, 0, sector), 0);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), partition.begin()));
  Bytes out = Pattern(3000, 1);
  ASSERT_EQ(WriteAll(im.m(), "A:\\OUT.COM", out), DosError::kNone);
  Bytes after = ReadFile(d / "hd.img");
  // Nothing before sector 2048 may change: the MBR and the gap are compared byte for byte.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 2048 * 512, disk.begin()));
  // The partition alone is written back over part's image, so that fsck.fat and mtools check it as
  // a plain volume.
  WriteFile(part.path, Bytes(after.begin() + 2048 * 512, after.end()));
  EXPECT_EQ(part.Fsck().rfind("fsck.fat failed", 0), std::string::npos) << part.Fsck();
  EXPECT_EQ(part.Get("OUT.COM"), out);
}

TEST(ImageDrive, FindsFollowDiskOrderAndTheAttributeRules) {
  FatImage image("-n MYDISK", "360");
  image.Put("ZETA.COM", Pattern(10, 1));
  image.Put("GONE.COM", Pattern(10, 1));
  image.Put("ALPHA.COM", Pattern(10, 1));
  image.Put("SECRET.SYS", Pattern(10, 1));
  image.Put("a long name.txt", Pattern(10, 1));
  image.MakeDirectory("SUB");
  image.MakeDirectory("HIDDIR");
  image.Put("SUB/X.COM", Pattern(10, 1));
  Sh("mattrib -i " + image.path + " +h +s ::SECRET.SYS");
  Sh("mattrib -i " + image.path + " +h ::HIDDIR");
  Sh("mdel -i " + image.path + " ::GONE.COM");
  ImageMachine im(image.path, false);
  Machine& m = im.m();

  using Names = std::vector<std::string>;
  // Names come in directory order, not sorted; GONE.COM's deleted slot between ZETA and ALPHA
  // gives no name. Attribute 0 admits normal files only.
  EXPECT_EQ(Find(m, "A:\\*.*", 0), (Names{"ZETA.COM", "ALPHA.COM", "ALONGN~1.TXT"}));
  EXPECT_EQ(Find(m, "A:\\*.*", kAttrHidden | kAttrSystem | kAttrDirectory),
            (Names{"ZETA.COM", "ALPHA.COM", "SECRET.SYS", "ALONGN~1.TXT", "SUB", "HIDDIR"}));
  EXPECT_EQ(Find(m, "A:\\*.*", kAttrDirectory),
            (Names{"ZETA.COM", "ALPHA.COM", "ALONGN~1.TXT", "SUB"}));
  // With the volume bit alone, only the label comes back.
  EXPECT_EQ(Find(m, "A:\\*.*", kAttrVolume), (Names{"MYDISK"}));
  // A subdirectory lists its "." and ".." entries first.
  EXPECT_EQ(Find(m, "A:\\SUB\\*.*", kAttrDirectory), (Names{".", "..", "X.COM"}));
  // 0x3F admits every kind of entry, yet only names matching *.COM come back, and the deleted
  // GONE.COM stays out.
  EXPECT_EQ(Find(m, "A:\\*.COM", 0x3F), (Names{"ZETA.COM", "ALPHA.COM"}));
  EXPECT_EQ(*DosGetAttributes(m, "A:\\SECRET.SYS"), kAttrHidden | kAttrSystem | kAttrArchive);
  EXPECT_EQ(DosChangeDirectory(m, "A:\\SUB"), DosError::kNone);
  EXPECT_EQ(*DosGetCurrentDirectory(m, 1), "SUB");
  EXPECT_EQ(ReadAll(m, "X.COM"), Pattern(10, 1));
  // A file is not a directory to change into.
  EXPECT_EQ(DosChangeDirectory(m, "A:\\ZETA.COM"), DosError::kPathNotFound);
  // The volume label is an entry of the root but cannot be opened as a file.
  EXPECT_FALSE(DosOpen(m, "A:\\MYDISK", OpenMode::kRead));
}

TEST(ImageDrive, LowerCaseBytesInAnEntryMatchAsUpperCase) {
  FatImage image("", "360");
  image.Put("LOW.TXT", Pattern(10, 1));
  // Some systems store 8.3 names with lower-case bytes: lay one down by hand.
  Bytes raw = ReadFile(image.path);
  std::string text(raw.begin(), raw.end());
  // Finds the 8.3 name as stored: eight space-padded name bytes, then three extension bytes, with
  // no dot.
  size_t at = text.find("LOW     TXT");
  ASSERT_NE(at, std::string::npos);
  for (size_t i = 0; i < 11; ++i)
    if (raw[at + i] >= 'A' && raw[at + i] <= 'Z') raw[at + i] += 0x20;
  WriteFile(image.path, raw);
  ImageMachine im(image.path, false);
  Machine& m = im.m();
  EXPECT_EQ(ReadAll(m, "A:\\LOW.TXT"), Pattern(10, 1));
  ASSERT_TRUE(DosGetAttributes(m, "A:\\LOW.TXT"));
  EXPECT_EQ(DosSetAttributes(m, "A:\\LOW.TXT", kAttrHidden), DosError::kNone);
  EXPECT_EQ(*DosGetAttributes(m, "A:\\low.txt"), kAttrHidden);
}

TEST(ImageDrive, FileServicesLeaveACleanImage) {
  FatImage image("", "360");  // two sectors a cluster, 112 root entries
  Bytes big = Pattern(20000, 2);
  image.Put("BIG.DAT", big);
  image.Put("ZAP.COM", Pattern(3000, 4));
  image.Put("OLD.TXT", Pattern(1500, 6));
  Sh("mmd -i " + image.path + " ::EMPTY");
  ImageMachine im(image.path, false);
  Machine& m = im.m();

  // Write, seek past the end and write again: the gap reads as zeros.
  uint16_t before_time, before_date;
  {
    // The time is taken before the file is written, so the file's stamp can be no earlier.
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // Packs the time as DOS does: hours << 11 | minutes << 5 | seconds / 2. For example, 14:30:10
    // gives 28672 + 960 + 5 = 29637. tm_year counts from 1900, so tm_year - 80 is years since
    // 1980.
    before_time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    before_date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  }
  auto h = DosCreate(m, "A:\\FILE.BIN", 0);
  ASSERT_TRUE(h);
  Bytes head = Pattern(3000, 8);
  EXPECT_EQ(*DosWrite(m, *h, head), 3000);
  // Seeking leaves a 7000-byte gap from byte 3000 to byte 10000, which must read back as zeros.
  EXPECT_EQ(*DosSeek(m, *h, 10000, SeekOrigin::kStart), 10000u);
  EXPECT_EQ(*DosWrite(m, *h, "tail!"), 5);
  auto stamp = DosGetFileTime(m, *h);
  EXPECT_EQ(DosClose(m, *h), DosError::kNone);
  Bytes file = head;
  file.resize(10000, 0);
  for (char c : std::string("tail!")) file.push_back(static_cast<uint8_t>(c));
  // Stamped with the host's local time, as DOS stamps a file written to.
  ASSERT_TRUE(stamp);
  // With the date in the high half and the time in the low half, the packed value orders by date
  // first.
  EXPECT_GE(uint32_t{stamp->date} << 16 | stamp->time, uint32_t{before_date} << 16 | before_time);
  // One day of slack covers a run that passes midnight.
  EXPECT_LE(stamp->date, before_date + 1);

  // Truncation by a write of nothing frees the clusters past the end.
  h = DosOpen(m, "A:\\BIG.DAT", OpenMode::kReadWrite);
  ASSERT_TRUE(h);
  DosSeek(m, *h, 1000, SeekOrigin::kStart);
  // A write of nothing at position 1000 cuts the file to 1000 bytes.
  EXPECT_EQ(*DosWrite(m, *h, Bytes{}), 0);
  // Time 0x6000 is 12 << 11, which is noon. Date 0x2821 is 20 << 9 | 1 << 5 | 1, which is 1
  // January 2000; mdir shows that date at the end.
  DosSetFileTime(m, *h, {0x6000, 0x2821});
  DosClose(m, *h);

  // A subdirectory grows past its first cluster (32 entries).
  ASSERT_EQ(DosMakeDirectory(m, "A:\\SUB"), DosError::kNone);
  // Two 512-byte sectors hold 32 entries of 32 bytes. ".", ".." and 40 files make 42 entries, so
  // SUB needs a second cluster.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(WriteAll(m, "A:\\SUB\\F" + std::to_string(i) + ".TXT", Pattern(600, i)),
              DosError::kNone);
  EXPECT_EQ(Find(m, "A:\\SUB\\*.TXT", 0).size(), 40u);

  EXPECT_EQ(DosDelete(m, "A:\\ZAP.COM"), DosError::kNone);
  // Moves the file into another directory as well as renaming it.
  EXPECT_EQ(DosRename(m, "A:\\OLD.TXT", "A:\\SUB\\NEW.TXT"), DosError::kNone);
  EXPECT_EQ(DosSetAttributes(m, "A:\\FILE.BIN", kAttrHidden | kAttrReadOnly), DosError::kNone);
  // FILE.BIN is now read-only, so opening it for writing and deleting it are both refused.
  EXPECT_EQ(DosOpen(m, "A:\\FILE.BIN", OpenMode::kReadWrite).error(), DosError::kAccessDenied);
  EXPECT_EQ(DosDelete(m, "A:\\FILE.BIN"), DosError::kAccessDenied);
  // SUB still holds files and cannot be removed, while EMPTY can.
  EXPECT_EQ(DosRemoveDirectory(m, "A:\\SUB"), DosError::kAccessDenied);
  EXPECT_EQ(DosRemoveDirectory(m, "A:\\EMPTY"), DosError::kNone);
  // Creating over an existing file truncates it.
  ASSERT_EQ(WriteAll(m, "A:\\SUB\\F3.TXT", Pattern(10, 3)), DosError::kNone);

  std::string fsck = image.Fsck();
  EXPECT_EQ(fsck.rfind("fsck.fat failed", 0), std::string::npos) << fsck;
  // Both FAT copies are the same.
  Bytes raw = ReadFile(image.path);
  // Compares the first FAT, at byte 512, with the second, at byte 1536, over two sectors each.
  EXPECT_TRUE(
      std::equal(raw.begin() + 512, raw.begin() + 512 + 2 * 512, raw.begin() + 512 + 2 * 512));
  EXPECT_EQ(image.Get("FILE.BIN"), file);
  // Only the first 1000 bytes survive the truncation.
  EXPECT_EQ(image.Get("BIG.DAT"), Bytes(big.begin(), big.begin() + 1000));
  EXPECT_EQ(image.Get("SUB/NEW.TXT"), Pattern(1500, 6));
  EXPECT_EQ(image.Get("SUB/F39.TXT"), Pattern(600, 39));
  EXPECT_EQ(image.Get("SUB/F3.TXT"), Pattern(10, 3));
  std::string dir = Sh("mdir -i " + image.path + " ::");
  EXPECT_EQ(dir.find("ZAP"), std::string::npos);
  EXPECT_EQ(dir.find("EMPTY"), std::string::npos);
  // Set to exactly the bits given: no archive bit.
  EXPECT_TRUE(std::regex_search(Sh("mattrib -i " + image.path + " ::FILE.BIN"),
                                std::regex(R"(^ +HR +::/FILE.BIN)")));
  EXPECT_NE(Sh("mdir -i " + image.path + " ::BIG.DAT").find("2000-01-01"), std::string::npos);
}

TEST(ImageDrive, FullRootAndFullDiskRefuseCleanly) {
  FatImage image("-r 64 -s 1", "160");  // 64 root entries, 313 clusters of 512 bytes
  ImageMachine im(image.path, false);
  Machine& m = im.m();
  // 64 files fill the 64 root entries, so the next create is refused with access denied.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(WriteAll(m, "A:\\F" + std::to_string(i) + ".COM", Pattern(10, i)), DosError::kNone);
  auto more = DosCreate(m, "A:\\ONEMORE.COM", 0);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), DosError::kAccessDenied);
  // Deleting F0 frees one root entry and its single cluster, leaving 63 clusters in use.
  ASSERT_EQ(DosDelete(m, "A:\\F0.COM"), DosError::kNone);
  // The disk fills up: the write gives what fitted.
  auto h = DosCreate(m, "A:\\BIG.DAT", 0);
  ASSERT_TRUE(h);
  // Four writes ask for 240000 bytes, more than the 250 * 512 = 128000 that are free. After two
  // writes of 60000, the third returns 8000 and the fourth 0, yet each call still succeeds.
  Bytes big = Pattern(60000, 1);
  uint32_t written = 0;
  for (int i = 0; i < 4; ++i) {
    auto n = DosWrite(m, *h, big);
    ASSERT_TRUE(n);
    written += *n;
  }
  DosClose(m, *h);
  EXPECT_EQ(written, (313u - 63u) * 512u);
  EXPECT_TRUE(image.Clean()) << image.Fsck();
  Bytes back = image.Get("BIG.DAT");
  ASSERT_EQ(back.size(), written);
  // The writes repeated one pattern, so byte i of the file is byte i % 60000 of the pattern.
  for (uint32_t i = 0; i < written; ++i) ASSERT_EQ(back[i], big[i % big.size()]) << i;
}

TEST(ImageDrive, WriteProtectedImageNeverChanges) {
  FatImage image("", "720");
  image.Put("PROG.COM", Pattern(4000, 1));
  Bytes before = ReadFile(image.path);
  ImageMachine im(image.path, true);
  Machine& m = im.m();
  auto h = DosOpen(m, "A:\\PROG.COM", OpenMode::kReadWrite);
  ASSERT_TRUE(h);  // as on a write-protected floppy
  // A write of nothing is refused as well, since it would truncate the file.
  EXPECT_EQ(DosWrite(m, *h, "x").error(), DosError::kWriteProtected);
  EXPECT_EQ(DosWrite(m, *h, Bytes{}).error(), DosError::kWriteProtected);
  EXPECT_EQ(DosSetFileTime(m, *h, {1, 0x21}), DosError::kWriteProtected);
  DosClose(m, *h);
  EXPECT_EQ(DosCreate(m, "A:\\NEW.COM", 0).error(), DosError::kWriteProtected);
  EXPECT_EQ(DosDelete(m, "A:\\PROG.COM"), DosError::kWriteProtected);
  EXPECT_EQ(DosMakeDirectory(m, "A:\\D"), DosError::kWriteProtected);
  EXPECT_EQ(DosRename(m, "A:\\PROG.COM", "A:\\P.COM"), DosError::kWriteProtected);
  EXPECT_EQ(DosSetAttributes(m, "A:\\PROG.COM", kAttrHidden), DosError::kWriteProtected);
  Bytes sector(512);
  EXPECT_EQ(DosAbsoluteRead(m, 0, 1, 0, sector), 0);
  // The absolute read succeeds while the absolute write fails with 0x0300.
  EXPECT_EQ(DosAbsoluteWrite(m, 0, 1, 0, sector), 0x0300);
  EXPECT_EQ(ReadAll(m, "A:\\PROG.COM"), Pattern(4000, 1));
  EXPECT_EQ(ReadFile(image.path), before);
}

TEST(ImageDrive, AbsoluteSectorsAndParameterBlockOnImagesOnly) {
  FatImage image("", "1440");
  Bytes data = Pattern(1024, 5);
  image.Put("ONE.COM", data);  // cluster 2, the first data sector (33)
  Bytes raw = ReadFile(image.path);
  ImageMachine im(image.path, false);
  Machine& m = im.m();
  Bytes sectors(2 * 512);
  // Reads two sectors from sector 33; the first holds ONE.COM's first 512 bytes.
  EXPECT_EQ(DosAbsoluteRead(m, 0, 2, 33, sectors), 0);
  EXPECT_EQ(Bytes(sectors.begin(), sectors.begin() + 512), Bytes(data.begin(), data.begin() + 512));
  EXPECT_EQ(DosAbsoluteRead(m, 0, 1, 0, sectors), 0);
  EXPECT_TRUE(std::equal(sectors.begin(), sectors.begin() + 512, raw.begin()));
  // A 1.44 MB image has sectors 0 to 2879, so two sectors starting at 2879 run past the end.
  EXPECT_NE(DosAbsoluteRead(m, 0, 2, 2879, sectors), 0);  // past the last sector
  // An absolute write is what the file services see next.
  std::fill(sectors.begin(), sectors.end(), 0x41);
  // Writes one sector of 0x41 over ONE.COM's first sector; the file read right after must see it.
  EXPECT_EQ(DosAbsoluteWrite(m, 0, 1, 33, sectors), 0);
  Bytes changed = data;
  std::fill(changed.begin(), changed.begin() + 512, 0x41);
  EXPECT_EQ(ReadAll(m, "A:\\ONE.COM"), changed);

  // Drive 0 is the current drive, A.
  auto dpb = DosGetDriveParameterBlock(m, 0);
  ASSERT_TRUE(dpb);
  EXPECT_EQ(dpb->drive, 0);
  // A shift of 0 and a highest sector of 0 both mean one sector per cluster.
  EXPECT_EQ(dpb->cluster_shift, 0);
  EXPECT_EQ(dpb->highest_sector_in_cluster, 0);
  EXPECT_EQ(dpb->fat_count, 2);
  EXPECT_EQ(dpb->root_entries, 224);
  EXPECT_EQ(dpb->first_directory_sector, 19);
  EXPECT_EQ(dpb->media, 0xF0);

  // Drive C is a folder: refused as DOS refuses a network drive.
  EXPECT_FALSE(DosGetDriveParameterBlock(m, 3));
  // Absolute sector calls number drives from 0, so 2 is C here, while the parameter block takes 3
  // for C.
  EXPECT_NE(DosAbsoluteRead(m, 2, 1, 0, sectors), 0);
  EXPECT_NE(DosAbsoluteWrite(m, 2, 1, 0, sectors), 0);
}

// FAT12 entry `cluster` of the first FAT of a 360 KB floppy (FAT at byte 512).
void SetFat12(Bytes& disk, uint32_t cluster, uint16_t value) {
  // A FAT12 entry is 12 bits, so entry n starts at byte n * 3 / 2 of the FAT. For example, cluster
  // 3 is at 512 + 3 + 1 = 516.
  size_t p = 512 + cluster + cluster / 2;
  uint16_t w = disk[p] | disk[p + 1] << 8;
  // An odd cluster takes the high 12 bits of the little-endian word and keeps the low nibble,
  // which belongs to the entry before it. An even cluster takes the low 12 bits and keeps the top
  // nibble.
  w = cluster & 1 ? static_cast<uint16_t>((w & 0x000F) | value << 4)
                  : static_cast<uint16_t>((w & 0xF000) | value);
  disk[p] = w & 0xFF;
  disk[p + 1] = w >> 8;
}

TEST(ImageDrive, DamagedImagesFailWithoutHarm) {
  FatImage image("", "360");
  image.Put("A.COM", Pattern(3000, 1));   // clusters 2, 3, 4
  Sh("mmd -i " + image.path + " ::SUB");  // cluster 5
  image.Put("SUB/B.COM", Pattern(100, 2));
  const Bytes good = ReadFile(image.path);
  auto put16 = [](Bytes& d, size_t at, uint16_t v) {
    d[at] = v & 0xFF;
    d[at + 1] = v >> 8;
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool mounts;
  };
  // The boot-sector offsets are the standard ones: 0x0B bytes per sector, 0x0D sectors per
  // cluster, 0x10 FAT count, 0x11 root entries, 0x13 total sectors and 0x16 sectors per FAT.
  // mounts tells whether the drive should still come up.
  const Case cases[] = {
      {"no bytes per sector", [&](Bytes& d) { put16(d, 0x0B, 0); }, false},
      {"three sectors a cluster", [](Bytes& d) { d[0x0D] = 3; }, false},
      {"more sectors than the image", [&](Bytes& d) { put16(d, 0x13, 1440); }, false},
      {"FAT too small for its clusters", [&](Bytes& d) { put16(d, 0x16, 1); }, false},
      {"no FAT copies", [](Bytes& d) { d[0x10] = 0; }, false},
      {"FAT32-style boot sector", [&](Bytes& d) { put16(d, 0x11, 0); }, false},
      {"empty image", [](Bytes& d) { d.clear(); }, false},
      {"looping chain", [](Bytes& d) { SetFat12(d, 3, 2); }, true},
      {"chain out of the volume", [](Bytes& d) { SetFat12(d, 3, 0xF00); }, true},
      {"chain into a free cluster", [](Bytes& d) { SetFat12(d, 3, 0); }, true},
      {"directory outside the volume",
       [&](Bytes& d) {
         // The root starts at sector 1 + 2 * 2 = 5 on a 360 KB floppy: A.COM, then SUB.
         put16(d, 5 * 512 + 32 + 26, 2000);
       },
       true},
      {"directory chain loops", [](Bytes& d) { SetFat12(d, 5, 5); }, true},
      // SUB (cluster 5, sector 12 + 3 * 2) holds ".", "..", B.COM; a fourth entry, a copy of
      // "." under another name, leads back to SUB itself.
      {"directory entry back at its own directory",
       [](Bytes& d) {
         // Copies SUB's "." entry from slot 0 of sector 18 into slot 3 and names it LOOP, so LOOP
         // points at SUB's own cluster.
         std::copy_n(&d[18 * 512], 32, &d[18 * 512 + 3 * 32]);
         std::copy_n("LOOP       ", 11, &d[18 * 512 + 3 * 32]);
       },
       true},
      {"directory cluster marked free", [](Bytes& d) { SetFat12(d, 5, 0); }, true},
      {"file chain runs into the directory's cluster", [](Bytes& d) { SetFat12(d, 4, 5); }, true},
      {"file's cluster marked free", [](Bytes& d) { SetFat12(d, 4, 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = good;
    c.damage(damaged);
    WriteFile(image.path, damaged);
    ImageMachine im(image.path, false);
    Machine& m = im.m();
    FindRecord r;
    if (!c.mounts) {
      // An image that does not mount reports drive not ready to file services, refuses absolute
      // writes with 0x8002 and has no parameter block.
      EXPECT_EQ(DosFindFirst(m, "A:\\*.*", 0x3F, r), DosError::kDriveNotReady);
      Bytes sector(512);
      EXPECT_EQ(DosAbsoluteWrite(m, 0, 1, 0, sector), 0x8002);
      EXPECT_FALSE(DosGetDriveParameterBlock(m, 1));
    } else {
      // Walk and read everything; the damage shows up as failing services.
      Find(m, "A:\\*.*", 0x3F);
      Find(m, "A:\\SUB\\*.*", 0x3F);
      // An entry leading back to its own directory lists nothing rather than going round forever.
      EXPECT_TRUE(Find(m, "A:\\SUB\\LOOP\\*.*", 0x3F).empty());
      ReadAll(m, "A:\\A.COM");
      ReadAll(m, "A:\\SUB\\B.COM");
      // On a damaged volume each service that would change the disk is refused.
      EXPECT_NE(WriteAll(m, "A:\\NEW.COM", Pattern(5000, 1)), DosError::kNone);
      EXPECT_NE(DosMakeDirectory(m, "A:\\D"), DosError::kNone);
      EXPECT_NE(DosDelete(m, "A:\\A.COM"), DosError::kNone);
    }
    // In every case, mounted or not, the image file stays exactly as damaged.
    EXPECT_EQ(ReadFile(image.path), damaged);
  }
}

}  // namespace
