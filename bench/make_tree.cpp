// Generates a benchmark tree of .com and .exe files from 100 bytes to 200 KB (log-uniform),
// about 1% of them synthetic infected copies. The finders' shape: 1,221 nested folders, the
// 1800 and 2885 layouts and another 1% laid out as the viruses that TROVALEN undoes. The cleaners'
// shape ("cleaners"): 166 folders, within the cleaners' directory slots, and the sUMsDos and
// Omega/Indent layouts; a pristine copy of each infected file goes to FOLDER.infected, so a
// benchmark can lay them down again.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/infect.h"

namespace {

// 20 folders of 10 subfolders of 5 leaves, files spread over all levels.
std::filesystem::path FinderFolder(int i) {
  std::filesystem::path dir = "D" + std::to_string(i % 20);
  if (i % 3 != 0) dir /= "S" + std::to_string(i / 20 % 10);
  if (i % 3 == 2) dir /= "L" + std::to_string(i / 200 % 5);
  return dir;
}

// 15 folders of 10 subfolders: with the root 166 directories, fewer than SUMSCLN's 200.
std::filesystem::path CleanerFolder(int i) {
  std::filesystem::path dir = "D" + std::to_string(i % 15);
  if (i % 4 != 0) dir /= "S" + std::to_string(i / 15 % 10);
  return dir;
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
  std::uniform_real_distribution<double> log_size(std::log(100.0), std::log(200000.0));
  for (int i = 0; i < files; ++i) {
    uint32_t size = static_cast<uint32_t>(std::exp(log_size(random)));
    bool exe = i % 2 == 1 && size >= 64;
    Bytes bytes = exe ? MakeExe(size, i) : MakeCom(size, i);
    std::filesystem::path name = (cleaners ? CleanerFolder(i) : FinderFolder(i)) /
                                 ("F" + std::to_string(i) + (exe ? ".EXE" : ".COM"));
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
