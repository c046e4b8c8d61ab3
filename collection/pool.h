// The one pool of threads that collection-scan runs its work on: units of a scan, copies
// of a repair, and the pieces a unit hands out while it runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Pieces of work that units hand out while they run (the member images of an archive), run by
// whichever thread of the pool comes free first, the handing unit's own among them. Each
// piece belongs to a group, whose owner waits for all of its pieces.
class Helpers {
 public:
  struct Group {
    size_t pending = 0;  // under the helpers' lock
  };

  void Add(Group& group, std::function<void()> piece) {
    {
      std::lock_guard lock(mutex_);
      ++group.pending;
      pieces_.emplace_back(&group, std::move(piece));
    }
    changed_.notify_one();
  }
  // Runs waiting pieces (anyone's) until every piece of `group` has run.
  void Wait(Group& group) {
    std::unique_lock lock(mutex_);
    while (group.pending > 0)
      if (!RunOne(lock)) changed_.wait(lock);
  }
  // A unit starts or ends: pieces may come while any runs.
  void Begin() {
    std::lock_guard lock(mutex_);
    ++units_;
  }
  void End() {
    {
      std::lock_guard lock(mutex_);
      --units_;
    }
    changed_.notify_all();
  }
  // Runs one waiting piece, if any; false when none waits.
  bool RunOne() {
    std::unique_lock lock(mutex_);
    return RunOne(lock);
  }
  // Runs pieces until no unit runs and none waits.
  void Drain() {
    std::unique_lock lock(mutex_);
    while (units_ > 0 || !pieces_.empty())
      if (!RunOne(lock)) changed_.wait(lock);
  }

 private:
  bool RunOne(std::unique_lock<std::mutex>& lock) {
    if (pieces_.empty()) return false;
    auto [group, piece] = std::move(pieces_.front());
    pieces_.pop_front();
    lock.unlock();
    piece();
    lock.lock();
    --group->pending;
    changed_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Group*, std::function<void()>>> pieces_;
  size_t units_ = 0;
};

// Runs `work(i)` for i in [0, count) on up to `jobs` threads, handing out the next i as a
// thread comes free; no new i is handed out once `*stop` is set. With `helpers`, a thread runs
// the pieces handed out before it takes the next i, and once every i is handed out, helps
// until the last unit has ended.
template <typename Work>
void RunParallel(size_t count, unsigned jobs, Work work, const std::atomic<bool>* stop = nullptr,
                 Helpers* helpers = nullptr) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (;;) {
      if (helpers != nullptr && helpers->RunOne()) continue;
      if (helpers != nullptr) helpers->Begin();
      size_t i;
      bool more = (stop == nullptr || !*stop) && (i = next++) < count;
      if (more) work(i);
      if (helpers != nullptr) helpers->End();
      if (!more) break;
    }
    if (helpers != nullptr) helpers->Drain();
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
