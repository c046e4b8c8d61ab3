// The floor a finder is measured against: walk the tree, read each .com/.exe file's last
// TAIL bytes and search them for the 1800 signature; nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor FOLDER TAIL\n");
    return 2;
  }
  const size_t tail = std::strtoul(argv[2], nullptr, 10);
  const unsigned char signature[] = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0x6B, 0x00, 0xFC};
  std::vector<unsigned char> buffer(tail);
  int files = 0, found = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext != ".com" && ext != ".exe") continue;
    ++files;
    int fd = open(entry.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct stat st {};
    fstat(fd, &st);
    if (static_cast<size_t>(st.st_size) > tail) {
      ssize_t n = pread(fd, buffer.data(), tail, st.st_size - tail);
      if (n > 0 && std::search(buffer.begin(), buffer.begin() + n, std::begin(signature),
                               std::end(signature)) != buffer.begin() + n)
        ++found;
    }
    close(fd);
  }
  std::printf("%d files, %d found\n", files, found);
  return 0;
}
