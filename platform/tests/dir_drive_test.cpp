// Folder drives through the DOS services: names, finds, files, attributes, the jail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "platform/console.h"
#include "platform/dos.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> Find(Machine& m, const std::string& pattern, uint8_t attributes) {
  std::vector<std::string> names;
  FindRecord r;
  for (DosError e = DosFindFirst(m, pattern, attributes, r); e == DosError::kNone;
       e = DosFindNext(m, r)) {
    char attr[8];
    snprintf(attr, sizeof attr, ":%02X", r.attribute());
    names.push_back(r.name() + attr);
  }
  return names;
}

std::string GetAttrib(const std::string& path) {
  char v[64];
  ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", v, sizeof v);
  return n < 0 ? "" : std::string(v, n);
}

TEST(FolderDrive, NamesAliasesAndFindOrder) {
  TempDir d;
  for (const char* name : {"zeta.txt", "Alpha.COM", "a long name.document", "a long name.docx",
                           "README", "über.txt", "MIXED.Txt", "mixed.txt"})
    WriteText(d / name, "x");
  std::filesystem::create_directory(d / "Sub Dir");
  TestMachine t(d.path().string());
  // Byte order of host names numbers the aliases; case variants of one name: the first keeps it.
  EXPECT_EQ(Find(t.m, "*.*", 0x3F),
            (std::vector<std::string>{"ALONGN~1.DOC:20", "ALONGN~2.DOC:20", "ALPHA.COM:20",
                                      "MIXED.TXT:20", "MIXED~1.TXT:20", "README:20", "SUBDIR~1:10",
                                      "ZETA.TXT:20", "_BER~1.TXT:20"}));
  EXPECT_EQ(Find(t.m, "*.com", 0), (std::vector<std::string>{"ALPHA.COM:20"}));
  EXPECT_EQ(Find(t.m, "readme", 0), (std::vector<std::string>{"README:20"}));
  EXPECT_EQ(Find(t.m, "?????.*", 0),
            (std::vector<std::string>{"ALPHA.COM:20", "MIXED.TXT:20", "ZETA.TXT:20"}));
  // Lookups ignore case and resolve aliases back to their host names.
  auto h = DosOpen(t.m, "c:\\alongn~2.doc", OpenMode::kRead);
  ASSERT_TRUE(h);
  DosClose(t.m, *h);
  EXPECT_EQ(DosChangeDirectory(t.m, "SUBDIR~1"), DosError::kNone);
  EXPECT_EQ(*DosGetCurrentDirectory(t.m, 0), "SUBDIR~1");
  EXPECT_EQ(Find(t.m, "*.*", 0x10), (std::vector<std::string>{".:10", "..:10"}));
  // New files are created under their DOS name, in upper case.
  auto created = DosCreate(t.m, "new.com", 0);
  ASSERT_TRUE(created);
  DosClose(t.m, *created);
  EXPECT_TRUE(std::filesystem::exists(d / "Sub Dir/NEW.COM"));
  // Long names are cut as DOS cuts them.
  EXPECT_TRUE(DosOpen(t.m, "NEW.COMMAND", OpenMode::kRead));
}

TEST(FolderDrive, AttributeRulesOfFinds) {
  TempDir d;
  WriteText(d / "PLAIN.COM", "x");
  WriteText(d / "HID.COM", "x");
  WriteText(d / "SYS.COM", "x");
  WriteText(d / "RO.COM", "x");
  WriteText(d / ".profile", "x");
  std::filesystem::create_directory(d / "DIR.COM");
  setxattr((d / "HID.COM").c_str(), "user.DOSATTRIB", "0x22\0", 5, 0);  // trailing NUL accepted
  setxattr((d / "SYS.COM").c_str(), "user.DOSATTRIB", "0x4", 3, 0);     // no archive bit
  chmod((d / "RO.COM").c_str(), 0444);
  TestMachine t(d.path().string());
  EXPECT_EQ(Find(t.m, "*.COM", 0), (std::vector<std::string>{"PLAIN.COM:20", "RO.COM:21"}));
  EXPECT_EQ(Find(t.m, "*.COM", 0x02),
            (std::vector<std::string>{"HID.COM:22", "PLAIN.COM:20", "RO.COM:21"}));
  EXPECT_EQ(Find(t.m, "*.COM", 0x3F),
            (std::vector<std::string>{"DIR.COM:10", "HID.COM:22", "PLAIN.COM:20", "RO.COM:21",
                                      "SYS.COM:04"}));
  EXPECT_EQ(Find(t.m, "*.*", 0x02),
            (std::vector<std::string>{"HID.COM:22", "PLAIN.COM:20", "PROFIL~1:22", "RO.COM:21"}));
  EXPECT_EQ(Find(t.m, "*.*", 0x08), std::vector<std::string>{});  // a folder has no label
  EXPECT_EQ(Find(t.m, "NOTHERE.*", 0x3F), std::vector<std::string>{});
  FindRecord r;
  EXPECT_EQ(DosFindFirst(t.m, "\\NODIR\\*.*", 0x3F, r), DosError::kPathNotFound);
}

TEST(FolderDrive, AttributesAreKeptInPermissionsAndDosAttrib) {
  TempDir d;
  WriteText(d / "F.COM", "x");
  TestMachine t(d.path().string());
  EXPECT_EQ(*DosGetAttributes(t.m, "F.COM"), kAttrArchive);
  EXPECT_EQ(DosSetAttributes(t.m, "F.COM", kAttrReadOnly | kAttrHidden | kAttrSystem),
            DosError::kNone);
  EXPECT_EQ(*DosGetAttributes(t.m, "F.COM"), kAttrReadOnly | kAttrHidden | kAttrSystem);
  EXPECT_EQ(GetAttrib(d / "F.COM"), "0x6");
  struct stat st {};
  stat((d / "F.COM").c_str(), &st);
  EXPECT_FALSE(st.st_mode & S_IWUSR);
  // DOS rules hold whoever runs the program: no writing or deleting a read-only file.
  EXPECT_EQ(DosOpen(t.m, "F.COM", OpenMode::kReadWrite).error(), DosError::kAccessDenied);
  EXPECT_EQ(DosDelete(t.m, "F.COM"), DosError::kAccessDenied);
  EXPECT_EQ(DosCreate(t.m, "F.COM", 0).error(), DosError::kAccessDenied);
  EXPECT_EQ(DosSetAttributes(t.m, "F.COM", kAttrArchive), DosError::kNone);
  EXPECT_EQ(*DosGetAttributes(t.m, "F.COM"), kAttrArchive);
  EXPECT_EQ(GetAttrib(d / "F.COM"), "0x20");
  // A file the host will not let us label (read-only for a user other than root) keeps
  // its attributes for the run.
  chmod((d / "F.COM").c_str(), 0444);
  EXPECT_EQ(DosSetAttributes(t.m, "F.COM", kAttrReadOnly | kAttrHidden), DosError::kNone);
  EXPECT_EQ(*DosGetAttributes(t.m, "F.COM"), kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(DosSetAttributes(t.m, "F.COM", kAttrArchive), DosError::kNone);
  EXPECT_EQ(DosDelete(t.m, "F.COM"), DosError::kNone);
  EXPECT_FALSE(std::filesystem::exists(d / "F.COM"));
  EXPECT_EQ(DosSetAttributes(t.m, "F.COM", 0), DosError::kFileNotFound);
}

// Attribute changes and writes update the folder's listing in place of reading it again:
// finds, attributes and sizes must show every change at once, also while a file is open.
TEST(FolderDrive, FindsShowAttributeChangesAtOnceAndTheHostByTheNextChange) {
  TempDir d;
  WriteText(d / "A.COM", "abc");
  WriteText(d / "B.COM", "x");
  TestMachine t(d.path().string());
  EXPECT_EQ(Find(t.m, "*.COM", 0x3F), (std::vector<std::string>{"A.COM:20", "B.COM:20"}));
  // Setting what DOS already sees writes nothing on the host.
  EXPECT_EQ(DosSetAttributes(t.m, "A.COM", kAttrArchive), DosError::kNone);
  EXPECT_EQ(GetAttrib(d / "A.COM"), "");
  // DOS sees a change of the hidden, system or archive bit at once; the host gets it with the
  // next change on the drive.
  EXPECT_EQ(DosSetAttributes(t.m, "A.COM", kAttrHidden), DosError::kNone);
  EXPECT_EQ(Find(t.m, "*.COM", 0), std::vector<std::string>{"B.COM:20"});
  EXPECT_EQ(Find(t.m, "*.COM", 0x3F), (std::vector<std::string>{"A.COM:02", "B.COM:20"}));
  EXPECT_EQ(DosSetAttributes(t.m, "B.COM", kAttrReadOnly | kAttrSystem), DosError::kNone);
  EXPECT_EQ(GetAttrib(d / "A.COM"), "0x2");
  EXPECT_EQ(*DosGetAttributes(t.m, "B.COM"), kAttrReadOnly | kAttrSystem);
  EXPECT_EQ(DosSetAttributes(t.m, "B.COM", 0), DosError::kNone);
  EXPECT_EQ(Find(t.m, "B.COM", 0x3F), std::vector<std::string>{"B.COM:00"});
  struct stat st {};
  stat((d / "B.COM").c_str(), &st);
  EXPECT_TRUE(st.st_mode & S_IWUSR);

  auto h = DosOpen(t.m, "B.COM", OpenMode::kReadWrite);
  ASSERT_TRUE(h);
  ASSERT_TRUE(DosSeek(t.m, *h, 100, SeekOrigin::kStart));
  EXPECT_EQ(*DosWrite(t.m, *h, std::string_view("yz")), 2);
  FindRecord r;
  ASSERT_EQ(DosFindFirst(t.m, "B.COM", 0x3F, r), DosError::kNone);
  EXPECT_EQ(r.size(), 102u);
  ASSERT_TRUE(DosSeek(t.m, *h, 7, SeekOrigin::kStart));
  EXPECT_EQ(*DosWrite(t.m, *h, std::string_view()), 0);
  ASSERT_EQ(DosFindFirst(t.m, "B.COM", 0x3F, r), DosError::kNone);
  EXPECT_EQ(r.size(), 7u);
  DosClose(t.m, *h);
  EXPECT_EQ(std::filesystem::file_size(d / "B.COM"), 7u);
}

TEST(FolderDrive, ReadWriteSeekAndTruncate) {
  TempDir d;
  TestMachine t(d.path().string());
  auto h = DosCreate(t.m, "DATA.BIN", 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(*DosWrite(t.m, *h, std::string_view("0123456789")), 10);
  EXPECT_EQ(*DosSeek(t.m, *h, -4, SeekOrigin::kEnd), 6u);
  EXPECT_EQ(DosSeek(t.m, *h, -7, SeekOrigin::kCurrent).error(), DosError::kSeekError);
  EXPECT_EQ(*DosWrite(t.m, *h, std::span<const uint8_t>()), 0);  // zero bytes: cut here
  EXPECT_EQ(*DosSeek(t.m, *h, 0, SeekOrigin::kEnd), 6u);
  EXPECT_EQ(*DosSeek(t.m, *h, 0, SeekOrigin::kStart), 0u);
  uint8_t buf[16];
  EXPECT_EQ(*DosRead(t.m, *h, buf), 6);
  EXPECT_EQ(*DosRead(t.m, *h, buf), 0);
  EXPECT_EQ(DosClose(t.m, *h), DosError::kNone);
  EXPECT_EQ(DosClose(t.m, *h), DosError::kInvalidHandle);
  EXPECT_EQ(ReadText(d / "DATA.BIN"), "012345");
  auto r = DosOpen(t.m, "DATA.BIN", OpenMode::kRead);
  EXPECT_EQ(DosWrite(t.m, *r, std::string_view("x")).error(), DosError::kAccessDenied);
  EXPECT_EQ(DosCloseAllFiles(t.m), 1);
  EXPECT_EQ(DosOpen(t.m, "NONE.BIN", OpenMode::kRead).error(), DosError::kFileNotFound);
  EXPECT_EQ(DosOpen(t.m, "NODIR\\NONE.BIN", OpenMode::kRead).error(), DosError::kPathNotFound);
  EXPECT_EQ(DosOpen(t.m, "DATA.BIN", static_cast<OpenMode>(3)).error(), DosError::kInvalidAccess);
}

TEST(FolderDrive, WriteProtectedDriveChangesNothing) {
  TempDir d;
  WriteText(d / "F.COM", "abc");
  Machine m;
  MountDrive(m, 'A', MakeDirectoryDrive(d.path().string(), true));
  m.current_drive = 0;
  auto h = DosOpen(m, "F.COM", OpenMode::kReadWrite);  // opens, as on a protected floppy
  ASSERT_TRUE(h);
  EXPECT_EQ(DosWrite(m, *h, std::string_view("x")).error(), DosError::kWriteProtected);
  EXPECT_EQ(DosWrite(m, *h, std::span<const uint8_t>()).error(), DosError::kWriteProtected);
  DosClose(m, *h);
  EXPECT_EQ(DosCreate(m, "G.COM", 0).error(), DosError::kWriteProtected);
  EXPECT_EQ(DosDelete(m, "F.COM"), DosError::kWriteProtected);
  EXPECT_EQ(DosMakeDirectory(m, "D"), DosError::kWriteProtected);
  EXPECT_EQ(DosSetAttributes(m, "F.COM", kAttrHidden), DosError::kWriteProtected);
  EXPECT_EQ(ReadText(d / "F.COM"), "abc");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);
}

TEST(FolderDrive, TheDriveIsAJail) {
  TempDir outside;
  WriteText(outside / "SECRET.TXT", "secret");
  TempDir d;
  std::filesystem::create_directory(d / "IN");
  WriteText(d / "IN/OWN.TXT", "own");
  symlink((outside / "SECRET.TXT").c_str(), (d / "LINK.TXT").c_str());
  symlink(outside.path().c_str(), (d / "OUT").c_str());
  symlink("IN/OWN.TXT", (d / "INSIDE.TXT").c_str());
  TestMachine t(d.path().string());
  EXPECT_EQ(DosOpen(t.m, "LINK.TXT", OpenMode::kRead).error(), DosError::kFileNotFound);
  EXPECT_FALSE(DosOpen(t.m, "OUT\\SECRET.TXT", OpenMode::kRead));
  EXPECT_EQ(DosChangeDirectory(t.m, "OUT"), DosError::kPathNotFound);
  EXPECT_TRUE(DosOpen(t.m, "INSIDE.TXT", OpenMode::kRead));  // a link that stays inside works
  // ".." stops at the root, as in DOS.
  EXPECT_EQ(DosChangeDirectory(t.m, "\\IN\\..\\..\\..\\IN"), DosError::kNone);
  EXPECT_EQ(*DosGetCurrentDirectory(t.m, 0), "IN");
  auto own = DosOpen(t.m, "..\\..\\IN\\OWN.TXT", OpenMode::kRead);
  EXPECT_TRUE(own);
  EXPECT_FALSE(DosOpen(t.m, "..\\..\\" + outside.path().filename().string() + "\\SECRET.TXT",
                       OpenMode::kRead));
  EXPECT_EQ(Find(t.m, "\\*.TXT", 0x3F), (std::vector<std::string>{"INSIDE.TXT:20"}));
  // Creating through a link to outside fails too.
  EXPECT_FALSE(DosCreate(t.m, "\\OUT\\NEW.TXT", 0));
  EXPECT_FALSE(std::filesystem::exists(outside / "NEW.TXT"));
}

// A folder swapped for a link to an outside folder after it was listed: every attribute
// change then fails as "file not found", and nothing outside is read or changed.
TEST(FolderDrive, AFolderSwappedForALinkKeepsAttributeChangesInside) {
  TempDir outside, d;
  std::filesystem::create_directory(d / "SUB");
  for (int i = 0; i < 20; ++i) {
    std::string name = "F" + std::to_string(i) + ".COM";
    WriteText(d / ("SUB/" + name), "in");
    WriteText(outside / name, "out");
  }
  setxattr((outside / "F1.COM").c_str(), "user.DOSATTRIB", "0x6", 3, 0);
  TestMachine t(d.path().string());
  ASSERT_EQ(Find(t.m, "SUB\\*.COM", 0x3F).size(), 20u);
  std::filesystem::rename(d / "SUB", d / "OLD");
  std::filesystem::create_directory_symlink(outside.path(), d / "SUB");
  for (int i = 0; i < 20; ++i) {
    std::string name = "F" + std::to_string(i) + ".COM";
    for (uint8_t bits : {uint8_t{kAttrReadOnly | kAttrHidden}, uint8_t{kAttrSystem}})
      EXPECT_EQ(DosSetAttributes(t.m, "SUB\\" + name, bits), DosError::kFileNotFound) << name;
    EXPECT_EQ(GetAttrib(outside / name), i == 1 ? "0x6" : "") << name;
    EXPECT_NE(
        std::filesystem::status(outside / name).permissions() & std::filesystem::perms::owner_write,
        std::filesystem::perms::none)
        << name;
    EXPECT_EQ(GetAttrib(d / ("OLD/" + name)), "") << name;
  }
}

// Every entry of a search, by name; stops at `limit` so that a search that never ends fails.
std::vector<std::string> Search(Machine& m, const std::string& pattern, size_t limit,
                                const std::function<void(size_t)>& after = nullptr) {
  std::vector<std::string> names;
  FindRecord r;
  for (DosError e = DosFindFirst(m, pattern, 0, r); e == DosError::kNone && names.size() <= limit;
       e = DosFindNext(m, r)) {
    names.push_back(r.name());
    if (after) after(names.size());
  }
  return names;
}

void MakeFiles(const TempDir& d, int count) {
  for (int i = 0; i < count; ++i) {
    char name[16];
    snprintf(name, sizeof name, "F%06d.COM", i);
    int fd = open((d / name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

// Entries that come and go during a search make it neither repeat nor skip the others.
TEST(FolderDrive, EntriesComingAndGoingDuringASearch) {
  TempDir d;
  MakeFiles(d, 300);
  TestMachine t(d.path().string());
  auto names = Search(t.m, "*.COM", 300, [&](size_t found) {
    if (found != 200) return;  // the place: just after F000199.COM
    for (const char* name : {"A.COM", "G.COM"}) DosClose(t.m, *DosCreate(t.m, name, 0));
    EXPECT_EQ(DosDelete(t.m, "F000199.COM"), DosError::kNone);
    EXPECT_EQ(DosDelete(t.m, "F000100.COM"), DosError::kNone);
  });
  EXPECT_EQ(names.size(), 301u);  // G.COM lies after the place and is found; A.COM is not
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 301u);
  EXPECT_EQ(names.back(), "G.COM");
}

// A file swapped for a named pipe after its folder was listed: opening it neither hangs nor
// reaches the pipe; creating over it fails the same way.
TEST(FolderDrive, AFileSwappedForAPipeIsNotOpened) {
  TempDir d;
  WriteText(d / "F.COM", "program");
  TestMachine t(d.path().string());
  ASSERT_EQ(Find(t.m, "*.COM", 0), (std::vector<std::string>{"F.COM:20"}));
  std::filesystem::remove(d / "F.COM");
  ASSERT_EQ(mkfifo((d / "F.COM").c_str(), 0644), 0);
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite})
    EXPECT_EQ(DosOpen(t.m, "F.COM", mode).error(), DosError::kFileNotFound);
  EXPECT_FALSE(DosCreate(t.m, "F.COM", 0));
  EXPECT_TRUE(std::filesystem::is_fifo(d / "F.COM"));
}

// A folder swapped in after the listing is refused too, also while another file of the run is
// open for writing (its lock held).
TEST(FolderDrive, AFileSwappedForAFolderIsNotOpened) {
  TempDir d;
  WriteText(d / "F.COM", "program");
  WriteText(d / "G.COM", "other");
  TestMachine t(d.path().string());
  ASSERT_EQ(Find(t.m, "*.COM", 0), (std::vector<std::string>{"F.COM:20", "G.COM:20"}));
  std::filesystem::remove(d / "F.COM");
  std::filesystem::create_directory(d / "F.COM");
  EXPECT_EQ(DosOpen(t.m, "F.COM", OpenMode::kRead).error(), DosError::kFileNotFound);
  EXPECT_FALSE(DosOpen(t.m, "F.COM", OpenMode::kReadWrite));
  auto g = DosOpen(t.m, "G.COM", OpenMode::kReadWrite);
  ASSERT_TRUE(g);
  std::filesystem::remove(d / "F.COM");
  ASSERT_EQ(mkfifo((d / "F.COM").c_str(), 0644), 0);
  EXPECT_EQ(DosOpen(t.m, "F.COM", OpenMode::kReadWrite).error(), DosError::kFileNotFound);
  DosClose(t.m, *g);
}

// Bytes `from` to `to` of an open file, as DOS reads them.
std::string ReadAt(Machine& m, DosHandle h, uint32_t from, uint32_t count) {
  std::string got(count, '\0');
  if (!DosSeek(m, h, static_cast<int32_t>(from), SeekOrigin::kStart)) return "(seek)";
  auto n = DosRead(m, h, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (!n) return "(read)";
  got.resize(*n);
  return got;
}

std::string Pattern(size_t size, char salt) {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return s;
}

// A file that shrank, grew or was rewritten between its listing and its opening is read as
// it is: its length, its first bytes, its last ones and past its end. Small files, and files
// long enough to be read from their tail at the open.
TEST(FolderDrive, AFileChangedSinceItsListingIsReadAsItIsNow) {
  struct Case {
    size_t listed, now;
  } cases[] = {{10, 4},        {10, 16},       {10, 10},      {0, 5},         {5, 0},
               {20000, 19000}, {20000, 21000}, {20000, 8000}, {20000, 20000}, {100000, 99999}};
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.listed) + " -> " + std::to_string(c.now));
      TempDir d;
      WriteText(d / "F.DAT", Pattern(c.listed, 0));
      TestMachine t(d.path().string());
      ASSERT_EQ(Find(t.m, "*.DAT", 0).size(), 1u);
      std::string now = Pattern(c.now, 3);
      WriteText(d / "F.DAT", now);
      auto h = DosOpen(t.m, "F.DAT", mode);
      ASSERT_TRUE(h);
      EXPECT_EQ(*DosSeek(t.m, *h, 0, SeekOrigin::kEnd), c.now);
      uint32_t size = static_cast<uint32_t>(c.now);
      EXPECT_EQ(ReadAt(t.m, *h, 0, 8), now.substr(0, 8));
      uint32_t tail = std::min<uint32_t>(size, 3000);
      EXPECT_EQ(ReadAt(t.m, *h, size - tail, 3000), now.substr(size - tail));
      EXPECT_EQ(ReadAt(t.m, *h, size, 10), "");
      EXPECT_EQ(ReadAt(t.m, *h, size / 2, 60000), now.substr(size / 2, 60000));
      DosClose(t.m, *h);
    }
  }
}

// What a handle reads after a change, made through it or through another handle of the run,
// is the file as changed: writes inside and past what was read at the open, cuts, rewrites.
TEST(FolderDrive, ReadsAfterAChangeShowTheChange) {
  for (size_t size : {size_t{10}, size_t{30000}}) {
    SCOPED_TRACE(size);
    TempDir d;
    std::string bytes = Pattern(size, 0);
    WriteText(d / "F.DAT", bytes);
    TestMachine t(d.path().string());
    auto h = DosOpen(t.m, "F.DAT", OpenMode::kReadWrite);
    auto other = DosOpen(t.m, "F.DAT", OpenMode::kRead);
    ASSERT_TRUE(h && other);
    uint32_t end = static_cast<uint32_t>(size);
    EXPECT_EQ(ReadAt(t.m, *h, end - 4, 4), bytes.substr(size - 4));
    EXPECT_EQ(ReadAt(t.m, *other, end - 4, 4), bytes.substr(size - 4));
    // Over the last bytes and past the end.
    ASSERT_TRUE(DosSeek(t.m, *h, static_cast<int32_t>(end - 2), SeekOrigin::kStart));
    EXPECT_EQ(*DosWrite(t.m, *h, std::string_view("XYZW")), 4);
    bytes.replace(size - 2, 2, "XYZW");
    EXPECT_EQ(ReadAt(t.m, *h, end - 4, 10), bytes.substr(size - 4));
    EXPECT_EQ(ReadAt(t.m, *other, end - 4, 10), bytes.substr(size - 4));
    // Past the end with a gap, which reads as zeros.
    ASSERT_TRUE(DosSeek(t.m, *h, static_cast<int32_t>(end + 5), SeekOrigin::kStart));
    EXPECT_EQ(*DosWrite(t.m, *h, std::string_view("Q")), 1);
    bytes += std::string(3, '\0') + "Q";
    EXPECT_EQ(ReadAt(t.m, *h, end - 4, 20), bytes.substr(size - 4));
    EXPECT_EQ(ReadAt(t.m, *other, end - 4, 20), bytes.substr(size - 4));
    // Cut short, then rewritten in one step.
    ASSERT_TRUE(DosSeek(t.m, *h, static_cast<int32_t>(end - 6), SeekOrigin::kStart));
    EXPECT_EQ(*DosWrite(t.m, *h, std::span<const uint8_t>()), 0);
    bytes.resize(size - 6);
    EXPECT_EQ(ReadAt(t.m, *h, 0, 40000), bytes);
    EXPECT_EQ(ReadAt(t.m, *other, 0, 40000), bytes);
    const uint8_t start[] = {'M', 'Z'};
    ASSERT_EQ(DosRewriteFile(t.m, *h, start, end - 8), DosError::kNone);
    bytes = "MZ" + bytes.substr(2, size - 10);
    EXPECT_EQ(ReadAt(t.m, *h, 0, 40000), bytes);
    EXPECT_EQ(*DosSeek(t.m, *h, 0, SeekOrigin::kEnd), end - 8);
    DosClose(t.m, *h);
    DosClose(t.m, *other);
    EXPECT_EQ(ReadText(d / "F.DAT"), bytes);
  }
}

// A run that opens a file for writing while another run holds it waits, and then reads what
// that run left: here the other run replaced the file, as a cure does. Two handles of one run
// share its lock, and a second file locks beside them; that file is opened after the wait, or
// before it (its lock held, so the waiting open's stat tells the file's key before the lock).
TEST(FolderDrive, ARunWaitingForAFileReadsWhatTheOtherRunLeft) {
  for (bool other_first : {false, true}) {
    SCOPED_TRACE(other_first ? "the other file opened first" : "the other file opened after");
    TempDir d;
    WriteText(d / "F.COM", "infected");
    WriteText(d / "G.COM", "other");
    TestMachine t(d.path().string());
    ASSERT_EQ(Find(t.m, "*.COM", 0).size(), 2u);
    DosResult<DosHandle> g = DosFail(DosError::kFileNotFound);
    if (other_first) {
      g = DosOpen(t.m, "G.COM", OpenMode::kReadWrite);
      ASSERT_TRUE(g);
      EXPECT_EQ(ReadAt(t.m, *g, 0, 20), "other");
    }
    int other_run = open((d / "F.COM").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other_run, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(other_run, F_OFD_SETLK, &lock), 0);
    std::thread cure([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WriteText(d / "F.NEW", "cured");
      std::filesystem::rename(d / "F.NEW", d / "F.COM");
      close(other_run);
    });
    auto h = DosOpen(t.m, "F.COM", OpenMode::kReadWrite);
    cure.join();
    ASSERT_TRUE(h);
    EXPECT_EQ(*DosSeek(t.m, *h, 0, SeekOrigin::kEnd), 5u);
    EXPECT_EQ(ReadAt(t.m, *h, 0, 20), "cured");
    auto again = DosOpen(t.m, "F.COM", OpenMode::kReadWrite);
    if (!other_first) g = DosOpen(t.m, "G.COM", OpenMode::kReadWrite);
    ASSERT_TRUE(again && g);
    EXPECT_EQ(*DosWrite(t.m, *again, std::string_view("C")), 1);
    EXPECT_EQ(ReadAt(t.m, *h, 0, 20), "Cured");
    ASSERT_TRUE(DosSeek(t.m, *h, 1, SeekOrigin::kStart));
    EXPECT_EQ(*DosWrite(t.m, *h, std::string_view("U")), 1);
    ASSERT_TRUE(DosSeek(t.m, *g, 0, SeekOrigin::kStart));
    EXPECT_EQ(*DosWrite(t.m, *g, std::string_view("O")), 1);
    EXPECT_EQ(DosCloseAllFiles(t.m), 3);
    EXPECT_EQ(ReadText(d / "F.COM"), "CUred");
    EXPECT_EQ(ReadText(d / "G.COM"), "Other");
    // Every lock went with its handles: another run takes the files at once.
    for (const char* name : {"F.COM", "G.COM"}) {
      int fd = open((d / name).c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << name;
      close(fd);
    }
  }
}

// A file with another name (a hard link): writes, cuts and creating over it make a file of
// its own, keeping its mode and DOS attributes; the other name keeps the old bytes.
TEST(FolderDrive, WritesNeverReachAFilesOtherNames) {
  TempDir d, outside;
  WriteText(outside / "a", "0123456789");
  WriteText(outside / "b", "abcdef");
  ASSERT_EQ(link((outside / "a").c_str(), (d / "A.DAT").c_str()), 0);
  ASSERT_EQ(link((outside / "b").c_str(), (d / "B.DAT").c_str()), 0);
  TestMachine t(d.path().string());
  ASSERT_EQ(DosSetAttributes(t.m, "A.DAT", kAttrHidden), DosError::kNone);
  auto h = DosOpen(t.m, "A.DAT", OpenMode::kReadWrite);
  ASSERT_TRUE(h);
  EXPECT_EQ(*DosWrite(t.m, *h, "xy"), 2);
  EXPECT_EQ(*DosWrite(t.m, *h, ""), 0);
  DosClose(t.m, *h);
  auto c = DosCreate(t.m, "B.DAT", 0);
  ASSERT_TRUE(c);
  DosWrite(t.m, *c, "new");
  DosClose(t.m, *c);
  EXPECT_EQ(ReadText(d / "A.DAT"), "xy");
  EXPECT_EQ(GetAttrib(d / "A.DAT"), "0x2");
  EXPECT_EQ(ReadText(d / "B.DAT"), "new");
  EXPECT_EQ(ReadText(outside / "a"), "0123456789");
  EXPECT_EQ(ReadText(outside / "b"), "abcdef");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 2);
}

TEST(FolderDrive, DriveWithNoDiskIsNotReady) {
  Machine m;
  MountDrive(m, 'B', MakeEmptyDrive());
  FindRecord r;
  EXPECT_EQ(DosFindFirst(m, "B:\\*.*", 0x3F, r), DosError::kDriveNotReady);
  EXPECT_EQ(DosOpen(m, "B:X", OpenMode::kRead).error(), DosError::kDriveNotReady);
  DosSelectDisk(m, 1);
  EXPECT_EQ(DosCurrentDisk(m), 1);
  DosSelectDisk(m, 20);  // no such drive: unchanged
  EXPECT_EQ(DosCurrentDisk(m), 1);
}

TEST(FolderDrive, TimeStampsFollowTheHostInTwoSecondSteps) {
  TempDir d;
  WriteText(d / "OLD.TXT", "x");
  WriteText(d / "NEW.TXT", "x");
  struct timespec times[2] = {{0, UTIME_OMIT}, {315532799, 0}};  // 1979-12-31 23:59:59 UTC
  utimensat(AT_FDCWD, (d / "OLD.TXT").c_str(), times, 0);
  times[1].tv_sec = 1700000001;  // 2023-11-14 22:13:21 UTC
  utimensat(AT_FDCWD, (d / "NEW.TXT").c_str(), times, 0);
  setenv("TZ", "UTC", 1);
  tzset();
  TestMachine t(d.path().string());
  FindRecord r;
  ASSERT_EQ(DosFindFirst(t.m, "NEW.TXT", 0, r), DosError::kNone);
  EXPECT_EQ(r.date(), (43 << 9) | (11 << 5) | 14);
  EXPECT_EQ(r.time(), (22 << 11) | (13 << 5) | 10);
  ASSERT_EQ(DosFindFirst(t.m, "OLD.TXT", 0, r), DosError::kNone);
  EXPECT_EQ(r.date(), (0 << 9) | (1 << 5) | 1);  // clamped to 1980
}

}  // namespace

namespace {

TEST(FolderDrive, DeletingTheFoundFileSkipsNothing) {
  TempDir d;
  for (const char* name : {"A.COM", "B.COM", "C.COM"}) WriteText(d / name, "x");
  TestMachine t(d.path().string());
  std::vector<std::string> seen;
  FindRecord r;
  for (DosError e = DosFindFirst(t.m, "*.COM", 0, r); e == DosError::kNone;
       e = DosFindNext(t.m, r)) {
    seen.push_back(r.name());
    if (r.name() != "C.COM") {
      EXPECT_EQ(DosDelete(t.m, r.name()), DosError::kNone);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A.COM", "B.COM", "C.COM"}));
}

TEST(FolderDrive, SettingTheAttributesAFileHasWritesNothing) {
  TempDir d;
  WriteText(d / "A.COM", "x");
  WriteText(d / "B.COM", "x");
  {
    TestMachine t(d.path().string());
    EXPECT_EQ(DosSetAttributes(t.m, "A.COM", kAttrArchive), DosError::kNone);
    EXPECT_EQ(GetAttrib(d / "A.COM"), "");
    // Set for the work and put back before anything else changes: nothing is written.
    EXPECT_EQ(DosSetAttributes(t.m, "A.COM", 0), DosError::kNone);
    EXPECT_EQ(DosSetAttributes(t.m, "A.COM", kAttrArchive), DosError::kNone);
    EXPECT_EQ(DosSetAttributes(t.m, "B.COM", kAttrSystem), DosError::kNone);
    EXPECT_EQ(GetAttrib(d / "A.COM"), "");
    // A change still pending when the run ends is written then.
    EXPECT_EQ(GetAttrib(d / "B.COM"), "");
  }
  EXPECT_EQ(GetAttrib(d / "B.COM"), "0x4");
}

TEST(FolderDrive, APendingAttributeChangeIsWrittenBeforeTheFileChanges) {
  TempDir d;
  WriteText(d / "A.COM", "abc");
  TestMachine t(d.path().string());
  ASSERT_EQ(DosSetAttributes(t.m, "A.COM", kAttrHidden | kAttrSystem), DosError::kNone);
  auto h = DosOpen(t.m, "A.COM", OpenMode::kReadWrite);
  ASSERT_TRUE(h);
  EXPECT_EQ(GetAttrib(d / "A.COM"), "");
  EXPECT_EQ(*DosWrite(t.m, *h, std::string_view("z")), 1);
  EXPECT_EQ(GetAttrib(d / "A.COM"), "0x6");
  DosClose(t.m, *h);
}

// Many long names sharing their first characters: numbered in one pass, past ~9 and ~99.
TEST(FolderDrive, ManyLongNamesGetTheirNumbersInOrder) {
  TempDir d;
  // A real 8.3 name that an alias would otherwise take.
  WriteText(d / "LONGNA~2.TXT", "");
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "longname%03d.txt", i);
    WriteText(d / name, "");
  }
  TestMachine t(d.path().string());
  std::vector<std::string> names = Find(t.m, "*.*", 0x3F);
  ASSERT_EQ(names.size(), 151u);
  std::set<std::string> unique;
  for (const std::string& n : names) unique.insert(n.substr(0, n.find(':')));  // "NAME:attributes"
  EXPECT_EQ(unique.size(), 151u);
  for (const char* alias : {"LONGNA~1.TXT", "LONGNA~2.TXT", "LONGNA~3.TXT", "LONGNA~9.TXT",
                            "LONGN~10.TXT", "LONGN~99.TXT", "LONG~100.TXT", "LONG~151.TXT"})
    EXPECT_TRUE(unique.count(alias)) << alias;
  EXPECT_FALSE(unique.count("LONG~152.TXT"));
}

}  // namespace
