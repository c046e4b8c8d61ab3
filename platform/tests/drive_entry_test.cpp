// Each drive's lookup of one entry (the folder drive's search of its sorted listing, the
// plain search of a listing on an image) through the drive and through the DOS services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/dos.h"
#include "platform/dos_paths.h"
#include "tests/support/fat_image.h"
#include "tests/support/test_support.h"

namespace {

// A drive's entry of a path, as "NAME:attributes:size" or "error N".
std::string EntryText(const DosResult<DirEntry>& e) {
  char text[48];
  if (!e)
    snprintf(text, sizeof text, "error %d", static_cast<int>(e.error()));
  else
    snprintf(text, sizeof text, "%s:%02X:%u", e->name.c_str(), e->attributes, e->size);
  return text;
}

// The same files on a folder drive and on a disk image: each drive's own lookup of an entry
// (the folder drive's search of its sorted listing) answers as the plain search of the
// folder's listing does, names in any case, a volume label never taken for a file.
TEST(Drives, AnEntryIsLookedUpAsTheListingHoldsIt) {
  TempDir d;
  WriteText(d / "f.com", "abc");
  chmod((d / "f.com").c_str(), 0444);
  WriteText(d / "lower.com", "abcd");
  WriteText(d / "a long name.txt", "ab");
  WriteText(d / "MYDISK", "xyz");
  std::filesystem::create_directory(d / "SUB");
  WriteText(d / "SUB/X.COM", "12345");

  FatImage image("-n MYDISK", "360");
  image.Put("F.COM", {'a', 'b', 'c'});
  image.Attributes("+r", "F.COM");
  image.Put("lower.com", {'a', 'b', 'c', 'd'});
  image.Put("a long name.txt", {'a', 'b'});
  image.Put("MYDISK", {'x', 'y', 'z'});
  image.MakeDirectory("SUB");
  image.Put("SUB/X.COM", {'1', '2', '3', '4', '5'});
  FatImage label_only("-n MYDISK", "360");

  const std::string not_found =
      "error " + std::to_string(static_cast<int>(DosError::kFileNotFound));
  const std::string no_path = "error " + std::to_string(static_cast<int>(DosError::kPathNotFound));
  const struct {
    DosPath path;
    std::string entry;
  } kCases[] = {
      {{"F.COM"}, "F.COM:21:3"},
      {{"f.com"}, "F.COM:21:3"},
      {{"F.cOm"}, "F.COM:21:3"},
      {{"LOWER.COM"}, "LOWER.COM:20:4"},
      {{"ALONGN~1.TXT"}, "ALONGN~1.TXT:20:2"},
      {{"MYDISK"}, "MYDISK:20:3"},  // the file, not the image's label of the same name
      {{"SUB"}, "SUB:10:0"},
      {{"SUB", "X.COM"}, "X.COM:20:5"},
      {{"SUB", "x.com"}, "X.COM:20:5"},
      {{"NONE.COM"}, not_found},
      {{"SUB", "NONE.COM"}, not_found},
      {{"NOSUB", "X.COM"}, no_path},
      {{"F.COM", "X.COM"}, no_path},
  };
  std::unique_ptr<Drive> drives[] = {MakeDirectoryDrive(d.path().string(), false),
                                     MakeImageDrive(image.path, false)};
  for (auto& drive : drives) {
    for (const auto& c : kCases) {
      std::string shown = Join(c.path);
      EXPECT_EQ(EntryText(drive->Entry(c.path)), c.entry) << shown;
      // The plain search of the listing, which a drive's own lookup stands in for.
      EXPECT_EQ(EntryText(drive->Drive::Entry(c.path)), c.entry) << shown;
    }
  }
  // A label with no file of its name is not found.
  auto labelled = MakeImageDrive(label_only.path, false);
  EXPECT_EQ(EntryText(labelled->Entry({"MYDISK"})), not_found);
}

// The drive answers a run of lookups of one entry from the one it found last: every change
// between them shows in the next answer.
TEST(FolderDrive, TheEntryLookedUpLastFollowsEveryChange) {
  TempDir d;
  WriteText(d / "F.COM", "abc");
  TestMachine t(d.path().string());
  Drive& drive = *t.m.drives[2];
  auto entry = [&](const char* name) { return EntryText(drive.Entry({name})); };
  const std::string not_found =
      "error " + std::to_string(static_cast<int>(DosError::kFileNotFound));

  EXPECT_EQ(entry("F.COM"), "F.COM:20:3");
  EXPECT_EQ(DosSetAttributes(t.m, "F.COM", kAttrHidden), DosError::kNone);
  EXPECT_EQ(entry("F.COM"), "F.COM:02:3");
  EXPECT_EQ(*DosGetAttributes(t.m, "F.COM"), kAttrHidden);
  auto h = DosOpen(t.m, "F.COM", OpenMode::kReadWrite);
  ASSERT_TRUE(h);
  DosSeek(t.m, *h, 0, SeekOrigin::kEnd);
  EXPECT_EQ(*DosWrite(t.m, *h, "defg"), 4);
  DosClose(t.m, *h);
  EXPECT_EQ(entry("F.COM"), "F.COM:02:7");
  EXPECT_EQ(DosDelete(t.m, "F.COM"), DosError::kNone);
  EXPECT_EQ(entry("F.COM"), not_found);
  EXPECT_EQ(DosGetAttributes(t.m, "F.COM").error(), DosError::kFileNotFound);
  h = DosCreate(t.m, "F.COM", 0);
  ASSERT_TRUE(h);
  DosClose(t.m, *h);
  EXPECT_EQ(entry("F.COM"), "F.COM:20:0");
  EXPECT_EQ(DosRename(t.m, "F.COM", "G.COM"), DosError::kNone);
  EXPECT_EQ(entry("F.COM"), not_found);
  EXPECT_EQ(entry("G.COM"), "G.COM:20:0");
}

}  // namespace
