// The folder drive's listing alone: every folder of a tree read from the host on one thread,
// the attributes read with getxattrat and as on kernels without it (before 6.13: lgetxattr
// through the folder's /proc/self/fd link), in alternating pairs. Prints each way's median
// wall and CPU time and the median of the second's time ÷ the first's in the same pair.
//
//   listing_bench TREE [PAIRS]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/folder/attributes.h"
#include "platform/folder/host_listing.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Pass {
  double wall, cpu;
  size_t entries;
};

// Lists the whole tree, folder by folder.
Pass ListTree(const folder::Root& root, folder::Attributes& attributes) {
  auto start = std::chrono::steady_clock::now();
  double cpu = CpuSeconds();
  size_t entries = 0;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    std::string rel = std::move(folders.back());
    folders.pop_back();
    auto listed = folder::ReadHostFolder(root, attributes, rel);
    if (!listed) continue;
    for (const auto& e : (*listed)->entries) {
      ++entries;
      if ((e.dos.attributes & kAttrDirectory) && !e.link)
        folders.push_back(folder::Child(rel, e.host));
    }
  }
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  return {wall.count(), CpuSeconds() - cpu, entries};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: listing_bench TREE [PAIRS]\n");
    return 2;
  }
  int pairs = argc > 2 ? std::atoi(argv[2]) : 21;
  int root_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  folder::Root root(root_fd);
  folder::Attributes attributes(root);
  ListTree(root, attributes);  // warms the cache
  enum Way { kGetXattrAt, kProcLink, kWays };
  const char* names[kWays] = {"getxattrat", "lgetxattr through /proc"};
  std::vector<double> ratios, wall[kWays], cpu[kWays];
  size_t entries = 0;
  for (int i = 0; i < pairs; ++i) {
    for (int way = kGetXattrAt; way < kWays; ++way) {
      folder::UseGetXattrAt(way == kGetXattrAt);
      Pass pass = ListTree(root, attributes);
      wall[way].push_back(pass.wall);
      cpu[way].push_back(pass.cpu);
      entries = pass.entries;
    }
    ratios.push_back(wall[kProcLink].back() / wall[kGetXattrAt].back());
  }
  folder::UseGetXattrAt(true);
  std::printf("listing %zu entries, %d pairs\n", entries, pairs);
  for (int way = kGetXattrAt; way < kWays; ++way)
    std::printf("  %-24s wall %6.1f ms   cpu %6.1f ms\n", names[way], Median(wall[way]) * 1e3,
                Median(cpu[way]) * 1e3);
  std::printf("  time through /proc / getxattrat %.2f (%.2f to %.2f)\n", Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
