// The one pool of threads that collection-scan runs its work on: units of a scan, copies
// of a repair.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// Runs `work(i)` for i in [0, count) on up to `jobs` threads, handing out the next i as a
// thread comes free; no new i is handed out once `*stop` is set.
template <typename Work>
void RunParallel(size_t count, unsigned jobs, Work work, const std::atomic<bool>* stop = nullptr) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (stop == nullptr || !*stop) && (i = next++) < count;) work(i);
  };
  size_t threads = std::min<size_t>(std::max(1u, jobs), count);
  if (threads <= 1) {
    run();
    return;
  }
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(run);
  for (std::thread& t : pool) t.join();
}
