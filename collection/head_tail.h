// The bytes of a program file that the checks read, gathered once for every source: its
// first kScanHead and last kScanTail bytes, read at offsets (a host file, a file in an
// image) or kept from a stream (an archive member).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "collection/checks.h"

class HeadTail {
 public:
  // From a source read at offsets: `read(offset, into)` is true when it filled `into`.
  template <typename Reader>
  bool ReadAt(uint32_t size, Reader read) {
    size_ = size;
    uint32_t n = std::min(size, kScanTail);
    tail_.resize(n);
    if (!read(size - n, std::span(tail_))) return false;
    if (size <= kScanTail) {
      std::copy_n(tail_.begin(), std::min(size, kScanHead), head_.begin());
      return true;
    }
    return read(0, std::span(head_));
  }
  // From a stream, block by block.
  void Feed(std::span<const uint8_t> block) {
    if (size_ < kScanHead)
      std::copy_n(block.begin(), std::min<uint64_t>(kScanHead - size_, block.size()),
                  head_.begin() + size_);
    size_ += block.size();
    tail_.insert(tail_.end(), block.begin(), block.end());
    if (tail_.size() > 4 * kScanTail) tail_.erase(tail_.begin(), tail_.end() - kScanTail);
  }
  uint64_t size() const { return size_; }
  // What the checks see; the size must fit 32 bits.
  ProgramFile File(uint16_t time, uint16_t date) const {
    size_t head_n = std::min<uint64_t>(size_, kScanHead),
           tail_n = std::min<size_t>(tail_.size(), kScanTail);
    return {.size = static_cast<uint32_t>(size_),
            .time = time,
            .date = date,
            .head = std::span(head_).first(head_n),
            .tail = std::span(tail_).last(tail_n)};
  }

 private:
  uint64_t size_ = 0;
  std::array<uint8_t, kScanHead> head_{};
  std::vector<uint8_t> tail_;
};
