// The memory that all jobs together may hold for archive members kept whole (images and
// archives inside archives): a job waits until its share is free.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t bytes) : free_(bytes), total_(bytes) {}
  // Takes `bytes` (at most the whole budget) once they are free; 0 when `*stop` was set
  // while waiting, else what was taken.
  uint64_t Take(uint64_t bytes, const std::atomic<bool>* stop) {
    bytes = std::min(bytes, total_);
    std::unique_lock lock(mutex_);
    while (free_ < bytes) {
      if (stop != nullptr && *stop) return 0;
      freed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    free_ -= bytes;
    return bytes;
  }
  void Give(uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      free_ += bytes;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t free_, total_;
};

// A share of a budget, given back when it goes out of scope.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(MemoryBudget* budget, uint64_t bytes, const std::atomic<bool>* stop)
      : budget_(budget), bytes_(budget != nullptr ? budget->Take(bytes, stop) : bytes) {}
  ~BudgetShare() {
    if (budget_ != nullptr && bytes_ != 0) budget_->Give(bytes_);
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  bool held() const { return bytes_ != 0; }

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};
