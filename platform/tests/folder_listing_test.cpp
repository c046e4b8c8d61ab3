// A folder drive's folders read from the host, with getxattrat and as on kernels without it
// (before 6.13): the same entries, kinds, sizes, times and attributes either way, as expected,
// and what the listing leaves out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folder/attributes.h"
#include "platform/folder/host_listing.h"
#include "tests/support/test_support.h"

namespace {

// Each entry of a listing as one line: DOS name, attributes, size, time, date, link.
std::vector<std::string> Lines(const folder::Listed& listed) {
  std::vector<std::string> lines;
  for (const auto& e : listed.entries) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %02X %u %04X %04X%s", e.dos.name.c_str(), e.dos.attributes,
                  e.dos.size, e.dos.time, e.dos.date, e.link ? " link" : "");
    lines.push_back(line);
  }
  return lines;
}

// Name, attributes and size of each line (the time stamps differ from entry to entry).
std::vector<std::string> WithoutTimes(const std::vector<std::string>& lines) {
  std::vector<std::string> cut;
  for (const std::string& line : lines) {
    size_t end = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
    cut.push_back(line.substr(0, end));
  }
  return cut;
}

void SetAttrib(const std::string& path, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), folder::kDosAttribName, value.data(), value.size(), 0), 0);
}

void SetTime(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void Sparse(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

struct Folder {
  std::string rel;
  std::vector<std::string> expected;  // without times; empty: not checked line by line
};

// A drive with a folder of cases (CASES), an empty one and one of many entries (MANY).
class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(outside_ / "SECRET.TXT", "not the drive's");
    std::filesystem::create_directories(d_ / "CASES/EMPTY");
    std::filesystem::create_directories(d_ / "CASES/SUB");
    std::filesystem::create_directories(d_ / "CASES/HIDSUB");
    const std::string c = d_ / "CASES/";
    WriteText(c + "PLAIN.COM", std::string(100, 'p'));
    WriteText(c + "HIDDEN.COM", "h");
    SetAttrib(c + "HIDDEN.COM", "0x22");
    WriteText(c + "SYSTEM.COM", "ss");
    SetAttrib(c + "SYSTEM.COM", std::string("0x4\0", 4));  // a trailing NUL is accepted
    WriteText(c + "RO.COM", "rrr");
    chmod((c + "RO.COM").c_str(), 0444);
    WriteText(c + ".profile", "dot");
    SetAttrib(c + "HIDSUB", "0x12");
    symlink("PLAIN.COM", (c + "INSIDE.LNK").c_str());
    symlink((outside_ / "SECRET.TXT").c_str(), (c + "OUTSIDE.LNK").c_str());
    ASSERT_EQ(mkfifo((c + "PIPE").c_str(), 0644), 0);
    // Its attributes are read though the file cannot be opened for reading.
    WriteText(c + "LOCKED.COM", "locked");
    SetAttrib(c + "LOCKED.COM", "0x23");
    chmod((c + "LOCKED.COM").c_str(), 0);
    Sparse(c + "MAX.DAT", off_t{UINT32_MAX});  // the largest DOS can describe
    Sparse(c + "HUGE.DAT", off_t{5} << 30);    // beyond: not listed
    time_t when = 1700000000;
    for (const char* name :
         {"PLAIN.COM", "HIDDEN.COM", "SYSTEM.COM", "RO.COM", "LOCKED.COM", "SUB"})
      SetTime(c + name, when += 86400 + 14);
    // Every seventh hidden.
    std::filesystem::create_directories(d_ / "MANY");
    for (int i = 0; i < 300; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "MANY/F%03d.EXE", i);
      WriteText(d_ / name, std::string(static_cast<size_t>(i), 'x'));
      if (i % 7 == 0) SetAttrib(d_ / name, "0x22");
      SetTime(d_ / name, 1600000000 + i * 3600);
    }
  }

  // The folder `rel` as the drive lists it (no lines when it cannot be read).
  std::vector<std::string> List(const std::string& rel) {
    folder::Root root(open(d_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    folder::Attributes attributes(root);
    auto read = folder::ReadHostFolder(root, attributes, rel);
    return read ? Lines(**read) : std::vector<std::string>{};
  }

  TempDir d_, outside_;
};

TEST_F(FolderListing, WithOrWithoutGetXattrAtListsAsExpected) {
  const std::vector<Folder> folders = {
      {"CASES",
       {"HIDDEN.COM 22 1", "HIDSUB 12 0", "INSIDE.LNK 20 100", "LOCKED.COM 23 6",
        "MAX.DAT 20 4294967295", "PLAIN.COM 20 100", "PROFIL~1 22 3", "RO.COM 21 3", "SUB 10 0",
        "SYSTEM.COM 04 2", "EMPTY 10 0"}},
      {"CASES/EMPTY", {}},
      {"MANY", {}},
      {"", {"CASES 10 0", "MANY 10 0"}},
  };
  // The attributes read with getxattrat, and as on kernels without it.
  enum Way { kPlain, kNoGetXattrAt, kWays };
  for (const Folder& f : folders) {
    std::vector<std::string> listed[kWays];
    for (int way = kPlain; way < kWays; ++way) {
      folder::UseGetXattrAt(way != kNoGetXattrAt);
      listed[way] = List(f.rel);
      folder::UseGetXattrAt(true);
    }
    EXPECT_EQ(listed[kNoGetXattrAt], listed[kPlain]) << f.rel;
    if (f.rel == "MANY") {
      ASSERT_EQ(listed[kPlain].size(), 300u);
      EXPECT_EQ(WithoutTimes(listed[kPlain])[7], "F007.EXE 22 7");
      EXPECT_EQ(WithoutTimes(listed[kPlain])[299], "F299.EXE 20 299");
      EXPECT_NE(listed[kPlain][299].substr(16), listed[kPlain][298].substr(16));  // their own times
    }
    if (f.expected.empty()) {
      if (f.rel != "MANY") {
        EXPECT_TRUE(listed[kPlain].empty()) << f.rel;
      }
      continue;
    }
    std::vector<std::string> expected = f.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(WithoutTimes(listed[kPlain]), expected) << f.rel;
  }
}

}  // namespace
