/*
 * Checks that SelectDriveLetter folds lower case and ignores every character that names no mounted
 * drive, and that FileExists needs a name that opens for writing.
 */
#include <gtest/gtest.h>

#include "common/runner/runner.h"
#include "platform/dos.h"
#include "tests/support/test_support.h"

namespace {

TEST(DriveHelpers, SelectDriveLetterTakesEitherCaseAndIgnoresTheRest) {
  TempDir a, c;
  struct Case {
    char letter;
    char current;
  } cases[] = {{'c', 'C'}, {'C', 'C'}, {'a', 'A'}, {'1', 'A'},   {'[', 'A'},
               {'{', 'A'}, {'@', 'A'}, {'Q', 'A'}, {'\xC3', 'A'}};
  TestMachine t(c.path().string());
  MountDrive(t.m, 'A', MakeDirectoryDrive(a.path().string(), false));
  SelectDriveLetter(t.m, 'A');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.letter);
    SelectDriveLetter(t.m, k.letter);
    EXPECT_EQ(CurrentDriveLetter(t.m), k.current);
    // A is selected again after every case, so each case starts from A.
    SelectDriveLetter(t.m, 'A');
  }
}

TEST(DriveHelpers, FileExistsOnlyForAFileThatOpensForWriting) {
  TempDir c;
  WriteFile(c / "HERE.TXT", {1, 2, 3});
  WriteFile(c / "LOCKED.TXT", {1});
  TestMachine t(c.path().string());
  ASSERT_EQ(DosSetAttributes(t.m, "LOCKED.TXT", kAttrReadOnly), DosError::kNone);
  EXPECT_TRUE(FileExists(t.m, "HERE.TXT"));
  EXPECT_TRUE(FileExists(t.m, "here.txt"));
  // A file made read-only fails the read-write open, so it counts as missing.
  EXPECT_FALSE(FileExists(t.m, "LOCKED.TXT"));
  EXPECT_FALSE(FileExists(t.m, "GONE.TXT"));
  EXPECT_FALSE(FileExists(t.m, ""));
}

}  // namespace
