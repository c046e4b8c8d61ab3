// Stamps a program file with its own size: the decimal text after OWN_SIZE_MARKER becomes
// the file's size in bytes, zero-padded, so the file keeps its size.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/program.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: patch_own_size PROGRAM\n");
    return 2;
  }
  std::string bytes;
  {
    std::ifstream in(argv[1], std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string marker = OWN_SIZE_MARKER;
  char size[16];
  std::snprintf(size, sizeof size, "%010zu", bytes.size());
  int stamped = 0;
  for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
    size_t digits = at + marker.size();
    if (digits + 10 > bytes.size()) break;
    bool all_digits = true;
    for (size_t i = 0; i < 10; ++i)
      all_digits = all_digits && std::isdigit(static_cast<unsigned char>(bytes[digits + i]));
    if (!all_digits) continue;
    bytes.replace(digits, 10, size);
    ++stamped;
  }
  if (stamped == 0) {
    std::fprintf(stderr, "patch_own_size: no size field in %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
