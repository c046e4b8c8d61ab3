// Generates a benchmark tree of 20,000 files (or as many as asked) in about 170 folders of 50 to
// 200 files each, nested up to 6 deep: .COM files of 100 bytes to 64 KB and .EXE files of 600
// bytes to 200 KB (log-uniform), and one file in twenty a .TXT or .DAT file. About 1% are
// synthetic infected copies: the finders' tree holds the 1800 and 2885 layouts and another 1%
// laid out as the viruses that TROVALEN undoes; the cleaners' tree ("cleaners") the sUMsDos and
// Omega/Indent layouts, with a pristine copy of each infected file in FOLDER.infected, so a
// benchmark can lay them down again. The folders are the same for both (fewer than SUMSCLN's
// 200 directory slots).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/infect.h"

namespace {

// The folders, each a path below the root, and how many files each holds: a random tree where
// a folder's parent is any earlier folder less than 6 deep, 50 to 200 files in each.
struct Folders {
  std::vector<std::filesystem::path> paths;
  std::vector<int> files;
};

Folders MakeFolders(int files, std::mt19937& random) {
  Folders f;
  int count = std::max(1, files / 118);
  std::vector<int> depth;
  f.paths.push_back("");
  depth.push_back(0);
  for (int i = 1; i < count; ++i) {
    int parent;
    do parent = std::uniform_int_distribution<int>(0, i - 1)(random);
    while (depth[parent] >= 6);
    f.paths.push_back(f.paths[parent] / ("D" + std::to_string(i)));
    depth.push_back(depth[parent] + 1);
  }
  std::uniform_int_distribution<int> per_folder(50, 200);
  int total = 0;
  for (int i = 0; i < count; ++i) total += f.files.emplace_back(per_folder(random));
  // Brought to the number of files asked for, one file at a time, within 50 to 200 a folder
  // where the number allows it.
  int low = std::min(50, files / count), high = std::max(200, (files + count - 1) / count);
  for (int i = 0; total != files; i = (i + 1) % count) {
    if (total > files && f.files[i] > low) --f.files[i], --total;
    if (total < files && f.files[i] < high) ++f.files[i], ++total;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool cleaners = argc == 4 && std::string(argv[3]) == "cleaners";
  if (argc != 3 && !cleaners) {
    std::fprintf(stderr, "usage: make_tree FOLDER FILES [cleaners]\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  std::filesystem::path pristine = root.string() + ".infected";
  int files = std::atoi(argv[2]);
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(pristine);
  std::mt19937 random(2889);
  Folders folders = MakeFolders(files, random);
  std::uniform_real_distribution<double> com_size(std::log(100.0), std::log(64000.0));
  std::uniform_real_distribution<double> exe_size(std::log(600.0), std::log(200000.0));
  size_t folder = 0;
  int left_in_folder = folders.files[0];
  for (int i = 0; i < files; ++i) {
    while (left_in_folder == 0) left_in_folder = folders.files[++folder];
    --left_in_folder;
    bool exe = i % 2 == 1;
    uint32_t size = static_cast<uint32_t>(std::exp(exe ? exe_size(random) : com_size(random)));
    Bytes bytes = exe ? MakeExe(size, i) : MakeCom(size, i);
    // One in twenty is not a program (none of them a place an infection is planted).
    const char* extension = i % 20 == 19 ? (i % 40 == 19 ? ".TXT" : ".DAT") : exe ? ".EXE" : ".COM";
    std::filesystem::path name = folders.paths[folder] / ("F" + std::to_string(i) + extension);
    if (cleaners && (i % 200 == 7 || i % 200 == 56)) {
      // Odd numbers may be .exe files (sUMsDos), even ones are .com files (sUMsDos or Omega).
      bytes = exe ? InfectSumsExe(bytes) : i / 200 % 2 ? InfectOmega(bytes) : InfectSumsCom(bytes);
      WriteBytes(pristine / name, bytes);
    } else if (!cleaners && (i % 200 == 57 || i % 200 == 158)) {
      // TROVALEN's layouts (.exe and .com alike).
      int kind = i / 200 % 4;
      if (!exe && kind == 0)
        bytes = InfectFallingLetters(bytes);
      else if (!exe && kind == 1)
        bytes = InfectReboot(bytes);
      else if (!exe && kind == 2)
        bytes = InfectSlowdownCom(bytes);
      else if (!exe)
        bytes = InfectVacsinaCom(bytes);
      else if (kind % 2 == 0)
        bytes = InfectSlowdownExe(bytes);
      else
        bytes = InfectVacsinaExe(bytes, size > 1700 && kind == 3);
    } else if (!cleaners && i % 100 == 7) {
      int kind = i / 100 % 3;
      if (kind == 0) {
        bytes = exe ? Infect1800Exe(bytes, i % 200) : Infect1800Com(bytes);
      } else if (size >= 32) {
        bytes = Infect2885(bytes, exe);
      }
    }
    WriteBytes(root / name, bytes);
  }
  return 0;
}
