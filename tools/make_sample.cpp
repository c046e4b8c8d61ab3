// Lays down a small sample tree for the finders: clean programs and synthetic infected
// copies of them (byte layouts only, no virus code).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/infect.h"

namespace {

void Put(const std::filesystem::path& root, const std::string& rel, const Bytes& bytes) {
  WriteBytes(root / rel, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample FOLDER\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  std::filesystem::remove_all(root);
  Put(root, "COMMAND.COM", MakeCom(25000, 1));
  Put(root, "DOS/FORMAT.COM", MakeCom(11000, 2));
  Put(root, "DOS/EDIT.EXE", MakeExe(41000, 3));
  Put(root, "GAMES/TETRIS.COM", Infect1800Com(MakeCom(9000, 4)));
  Put(root, "GAMES/CHESS.EXE", Infect1800Exe(MakeExe(70000, 5), 40));
  Put(root, "GAMES/OLD/PACMAN.EXE", MakeExe(30000, 6));
  Put(root, "UTIL/NC.EXE", Infect2885(MakeExe(60000, 7), true));
  Put(root, "UTIL/TREE.COM", MakeCom(3000, 8));
  return 0;
}
