// The floor the collection scanner is measured against: every regular file below the given
// folders read whole, through one 1 MiB buffer that each process allocates once, by as many
// processes as the machine has cores (file i goes to process i modulo their number).
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void List(const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || std::strcmp(d->d_name, "..") == 0))
      continue;
    std::string path = folder + "/" + d->d_name;
    if (d->d_type == DT_DIR)
      List(path, files);
    else if (d->d_type == DT_REG)
      files.push_back(std::move(path));
  }
  closedir(dir);
}

// Reads its share of the files; the number of bytes read.
unsigned long long ReadShare(const std::vector<std::string>& files, size_t first, size_t step) {
  std::vector<char> buffer(1 << 20);
  unsigned long long total = 0;
  for (size_t i = first; i < files.size(); i += step) {
    int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    close(fd);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_all FOLDER...\n");
    return 2;
  }
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) List(argv[i], files);
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  size_t processes = cores > 0 ? static_cast<size_t>(cores) : 1;
  for (size_t p = 1; p < processes; ++p)
    if (fork() == 0) {
      ReadShare(files, p, processes);
      _exit(0);
    }
  ReadShare(files, 0, processes);
  for (size_t p = 1; p < processes; ++p) wait(nullptr);
  std::printf("%zu files\n", files.size());
  return 0;
}
