// The floor a finder or cleaner is measured against: walk the tree with readdir, and for each
// .com/.exe file ask its size with fstatat from its folder's descriptor, pass over a file
// shorter than TAIL bytes, else open it, read its last TAIL bytes with one pread, search them
// for the 1800 signature and close it; nothing else, on one thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const unsigned char kSignature[] = {0xE8, 0x00, 0x00, 0x5E, 0x81, 0xEE, 0x6B, 0x00, 0xFC};
size_t tail;
std::vector<unsigned char> buffer;
int files = 0, found = 0;

bool ProgramName(const char* name) {
  size_t n = std::strlen(name);
  if (n < 4 || name[n - 4] != '.') return false;
  const char* ext = name + n - 3;
  return strcasecmp(ext, "com") == 0 || strcasecmp(ext, "exe") == 0;
}

void Walk(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  while (struct dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || std::strcmp(d->d_name, "..") == 0))
      continue;
    if (d->d_type == DT_DIR) {
      int sub = openat(dir_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) Walk(sub);
      continue;
    }
    if (d->d_type != DT_REG || !ProgramName(d->d_name)) continue;
    ++files;
    struct stat st {};
    if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<size_t>(st.st_size) < tail)
      continue;
    int fd = openat(dir_fd, d->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = pread(fd, buffer.data(), tail, st.st_size - static_cast<off_t>(tail));
    if (n > 0 && memmem(buffer.data(), static_cast<size_t>(n), kSignature, sizeof kSignature))
      ++found;
    close(fd);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor FOLDER TAIL\n");
    return 2;
  }
  tail = std::strtoul(argv[2], nullptr, 10);
  buffer.resize(tail);
  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    std::perror(argv[1]);
    return 2;
  }
  Walk(root);
  std::printf("%d files, %d found\n", files, found);
  return 0;
}
