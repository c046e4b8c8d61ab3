// The DOS names of a folder's host names, as a table of folders.
#include <gtest/gtest.h>

#include "platform/folder/short_names.h"

namespace {

// One folder's host names and, index by index, the DOS name each should get; hosts go in byte
// order because aliases are numbered in that order.
struct ShortNamesCase {
  const char* what;
  std::vector<std::string> hosts;  // in byte order
  std::vector<std::string> dos;
};

// Fills the format with i from 0 to count - 1, so "longname%03d.txt" with 3 gives longname000.txt,
// longname001.txt and longname002.txt.
std::vector<std::string> Numbered(const char* format, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, format, i);
    names.push_back(name);
  }
  return names;
}

TEST(FolderShortNames, TableOfFolders) {
  const ShortNamesCase cases[] = {
      {"an empty folder", {}, {}},
      {"a valid name is upper-cased", {"readme.txt"}, {"README.TXT"}},
      {"the first case variant keeps the name",
       {"README.TXT", "readme.txt"},
       {"README.TXT", "README~1.TXT"}},
      {"an alias skips a real name that holds its number",
       {"LONGNA~1.TXT", "longname1.txt"},
       {"LONGNA~1.TXT", "LONGNA~2.TXT"}},
      {"real names are named before aliases, wherever they sort",
       {"AAAAAAAAA.TXT", "AAAAAA~1.TXT"},
       {"AAAAAA~2.TXT", "AAAAAA~1.TXT"}},
      {"aliases are numbered in byte order",
       {"longname1.txt", "longname2.txt"},
       {"LONGNA~1.TXT", "LONGNA~2.TXT"}},
      {"spaces go, the extension is cut at three", {"a b.text"}, {"AB~1.TEX"}},
      {"a leading dot is no extension", {".profile"}, {"PROFIL~1"}},
      {"one _ a UTF-8 character", {"caf\xC3\xA9.txt"}, {"CAF_~1.TXT"}},
      {"the last dot starts the extension", {"archive.tar.gz"}, {"ARCHIV~1.GZ"}},
      {"no name left: _", {"...x"}, {"_~1.X"}},
      {"a name without an extension", {"noext_longname"}, {"NOEXT_~1"}},
  };
  // The whole vector is compared, so both the names and their positions must match.
  for (const ShortNamesCase& c : cases) EXPECT_EQ(folder::ShortNames(c.hosts), c.dos) << c.what;
}

TEST(FolderShortNames, LongerNumbersShortenTheStem) {
  std::vector<std::string> dos = folder::ShortNames(Numbered("longname%03d.txt", 100));
  ASSERT_EQ(dos.size(), 100u);
  EXPECT_EQ(dos[0], "LONGNA~1.TXT");
  EXPECT_EQ(dos[8], "LONGNA~9.TXT");
  // The tenth alias needs the two-digit ~10, so the stem drops to five characters to keep the name
  // part at eight.
  EXPECT_EQ(dos[9], "LONGN~10.TXT");
  EXPECT_EQ(dos[98], "LONGN~99.TXT");
  // ~100 takes four characters and leaves a four-character stem.
  EXPECT_EQ(dos[99], "LONG~100.TXT");
}

}  // namespace
