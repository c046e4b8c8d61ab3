// The folder drive's listing alone: every folder of a tree read from the host on one thread,
// with plain calls, with plain calls as on kernels without getxattrat (before 6.13) and with
// the kernel's batches (io_uring), in turn. Prints each way's median wall and CPU time (the
// kernel's workers for the batches count to the CPU) and the median of its time ÷ the plain
// time of the same round.
//
//   listing_bench TREE [ROUNDS]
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
    std::fprintf(stderr, "usage: listing_bench TREE [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  int root_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  folder::Root root(root_fd);
  folder::Attributes attributes(root);
  ListTree(root, attributes);  // warms the cache and the thread's ring
  enum Way { kPlain, kNoGetXattrAt, kBatches, kWays };
  const char* names[kWays] = {"plain", "plain without getxattrat", "batches"};
  std::vector<double> ratios[kWays], wall[kWays], cpu[kWays];
  size_t entries = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int way = kPlain; way < kWays; ++way) {
      folder::UseGetXattrAt(way != kNoGetXattrAt);
      folder::UseListingBatches(way == kBatches);
      Pass pass = ListTree(root, attributes);
      wall[way].push_back(pass.wall);
      cpu[way].push_back(pass.cpu);
      entries = pass.entries;
    }
    for (int way = kPlain; way < kWays; ++way)
      ratios[way].push_back(wall[way].back() / wall[kPlain].back());
  }
  std::printf("listing %zu entries, %d rounds\n", entries, rounds);
  for (int way = kPlain; way < kWays; ++way)
    std::printf("  %-25s wall %6.1f ms   cpu %6.1f ms   time / plain %.2f (%.2f to %.2f)\n",
                names[way], Median(wall[way]) * 1e3, Median(cpu[way]) * 1e3, Median(ratios[way]),
                *std::min_element(ratios[way].begin(), ratios[way].end()),
                *std::max_element(ratios[way].begin(), ratios[way].end()));
  return 0;
}
