// The folder drive's listing alone: every folder of a tree read from the host on one thread,
// with the kernel's batches (io_uring) and with plain calls, in alternating pairs. Prints the
// median wall and CPU time of each (the kernel's workers for the batches count to the CPU)
// and their ratio.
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
#include "platform/folder/listing_batches.h"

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
  ListTree(root, attributes);  // warms the cache and the thread's ring
  std::vector<double> ratios, wall[2], cpu[2];
  size_t entries = 0;
  for (int i = 0; i < pairs; ++i) {
    for (int plain = 0; plain < 2; ++plain) {
      folder::UseListingBatches(plain == 0);
      Pass pass = ListTree(root, attributes);
      wall[plain].push_back(pass.wall);
      cpu[plain].push_back(pass.cpu);
      entries = pass.entries;
    }
    ratios.push_back(wall[0].back() / wall[1].back());
  }
  std::printf(
      "listing %zu entries: batches / plain %.2f (%.2f to %.2f, %d pairs)   wall %.1f ms, "
      "plain %.1f ms   cpu %.1f ms, plain %.1f ms\n",
      entries, Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), pairs, Median(wall[0]) * 1e3,
      Median(wall[1]) * 1e3, Median(cpu[0]) * 1e3, Median(cpu[1]) * 1e3);
  return 0;
}
