// Generates the benchmark tree: nested folders of .com and .exe files from 100 bytes to
// 200 KB (log-uniform), about 1% of them synthetic copies infected by the 1800 or 2885 virus
// and 1% laid out as the viruses that TROVALEN undoes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/infect.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_tree FOLDER FILES\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  int files = std::atoi(argv[2]);
  std::filesystem::remove_all(root);
  std::mt19937 random(2889);
  std::uniform_real_distribution<double> log_size(std::log(100.0), std::log(200000.0));
  for (int i = 0; i < files; ++i) {
    // 20 folders of 10 subfolders of 5 leaves, files spread over all levels.
    std::filesystem::path dir = root / ("D" + std::to_string(i % 20));
    if (i % 3 != 0) dir /= "S" + std::to_string(i / 20 % 10);
    if (i % 3 == 2) dir /= "L" + std::to_string(i / 200 % 5);
    std::filesystem::create_directories(dir);
    uint32_t size = static_cast<uint32_t>(std::exp(log_size(random)));
    bool exe = i % 2 == 1 && size >= 64;
    Bytes bytes = exe ? MakeExe(size, i) : MakeCom(size, i);
    if (i % 200 == 57 || i % 200 == 158) {
      // TROVALEN's layouts, another 1% of the files (.exe and .com alike).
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
    }
    if (i % 100 == 7) {
      int kind = i / 100 % 3;
      if (kind == 0)
        bytes = exe ? Infect1800Exe(bytes, i % 200) : Infect1800Com(bytes);
      else if (size >= 32)
        bytes = Infect2885(bytes, exe);
    }
    std::ofstream out(dir / ("F" + std::to_string(i) + (exe ? ".EXE" : ".COM")), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
