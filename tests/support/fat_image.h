// FAT disk images for tests: made by mkfs.fat, filled and read back by mtools, checked by
// fsck.fat.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/bytes.h"
#include "tests/support/test_support.h"

// Runs a host command (mtools told not to fuss over geometry); its status, output in `out`.
inline int Sh(const std::string& command, std::string& out) {
  // mkfs.fat and fsck.fat live in the system folders, not always on a user's PATH.
  return RunShell("export MTOOLS_SKIP_CHECK=1 PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " 2>&1",
                  "", out);
}
// The same, for a command that must succeed.
inline std::string Sh(const std::string& command) {
  std::string out;
  int code = Sh(command, out);
  EXPECT_EQ(code, 0) << command << "\n" << out;
  return out;
}

// A disk image made by mkfs.fat in a folder of its own.
struct FatImage {
  FatImage(const std::string& mkfs_args, const std::string& kb) : path(dir / "disk.img") {
    Sh("mkfs.fat " + mkfs_args + " -C " + path + " " + kb);
  }
  void Put(const std::string& dos_path, const Bytes& bytes) const {
    WriteFile(dir / "put.tmp", bytes);
    Sh("mcopy -o -i " + path + " " + (dir / "put.tmp") + " '::" + dos_path + "'");
  }
  Bytes Get(const std::string& dos_path) const {
    std::filesystem::remove(dir / "get.tmp");
    Sh("mcopy -n -i " + path + " '::" + dos_path + "' " + (dir / "get.tmp"));
    return ReadFile(dir / "get.tmp");
  }
  void MakeDirectory(const std::string& dos_path) const { Sh("mmd -i " + path + " ::" + dos_path); }
  void Attributes(const std::string& flags, const std::string& dos_path) const {
    Sh("mattrib -i " + path + " " + flags + " ::" + dos_path);
  }
  // Sets the time and date words of a root directory entry named as it is stored ("A       COM").
  void Stamp(const std::string& name83, uint16_t time, uint16_t date) const {
    Bytes bytes = ReadFile(path);
    auto at = std::search(bytes.begin(), bytes.end(), name83.begin(), name83.end());
    ASSERT_NE(at, bytes.end()) << name83;
    size_t entry = static_cast<size_t>(at - bytes.begin());
    PutLe16(bytes, entry + 22, time);
    PutLe16(bytes, entry + 24, date);
    WriteFile(path, bytes);
  }
  // fsck.fat's report when it finds the image clean, else "fsck.fat failed:" and the report.
  std::string Fsck() const {
    std::string out;
    int code = Sh("fsck.fat -n -v " + path, out);
    return code == 0 ? out : "fsck.fat failed:\n" + out;
  }
  bool Clean() const { return Fsck().rfind("fsck.fat failed", 0) == std::string::npos; }

  TempDir dir;
  std::string path;
};
