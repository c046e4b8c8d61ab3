// Edge coverage for libFuzzer when the code is built with g++ (clang 14 cannot compile the
// C++23 library the toolkit uses). g++ only calls __sanitizer_cov_trace_pc on every edge;
// each call bumps a counter picked by its return address, in the section that libFuzzer
// reads as extra counters. The build weakens libFuzzer's own (refusing) trace_pc.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounters = 1 << 16;
}  // namespace

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t gcc_edge_counters[kCounters];

extern "C" {
__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& counter = gcc_edge_counters[(pc ^ (pc >> 16)) % kCounters];
  counter = static_cast<uint8_t>(counter + 1);
}
// g++ also reports float comparisons, which libFuzzer does not take.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
