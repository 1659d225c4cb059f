#pragma once
// Per-operation latency of a workload: a pass that times every operation with
// the processor's time-stamp counter, calibrated against the monotonic clock
// over the same pass, with the cost of reading the counter twice measured and
// subtracted.
//
// Latency passes run apart from the throughput passes (after them, on a store of
// their own), so the clock reads and the bookkeeping never weigh on an ops/s
// figure. A pass that attributes (the write workloads) also notes per operation
// the time spent in flushes and in growing the file (io_probe.h) and the page
// faults taken, outside the timed window, and reports the slowest operation's
// share of each.
//
// A pass prints
//
//   latency <workload> <ops> <p50 ns> <p99 ns> <p99.9 ns> <max ns> <clock overhead ns>
//   pause <workload> <kind> <ops of that kind> <their total ns> <max ns> <flush ns>
//         <flush calls> <growth ns> <growth calls> <page faults>
//
// with one pause line per kind of operation (growth: it grew a file; flush: it
// flushed without growing; plain: neither) that occurred, describing the slowest
// operation of that kind. Thread-safety: none; one pass per thread at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvi::bench {

// Nearest-rank percentile (0 < p <= 1) of `values`, which it partially sorts.
[[nodiscard]] std::uint64_t percentile(std::vector<std::uint64_t>& values, double p);

class LatencyPass {
 public:
  // `ops`: how many operations the pass will time. `attribute`: also note the
  // flushes, growth and page faults of every operation.
  LatencyPass(std::size_t ops, bool attribute);
  ~LatencyPass();
  LatencyPass(const LatencyPass&) = delete;
  LatencyPass& operator=(const LatencyPass&) = delete;

  // Times one operation.
  template <typename F>
  void time(F&& op) {
    before();
    const std::uint64_t start = startStamp();
    op();
    const std::uint64_t end = endStamp();
    after(end - start);
  }

  // Prints the latency line and, when attributing, the pause lines.
  void print(std::string_view workload);

 private:
  struct Attribution {
    std::uint64_t flush_ns;
    std::uint64_t growth_ns;
    std::uint32_t flush_calls;
    std::uint32_t growth_calls;
    std::uint64_t faults;
  };
  static std::uint64_t startStamp();
  static std::uint64_t endStamp();
  void before();
  void after(std::uint64_t ticks);

  bool attribute_;
  std::vector<std::uint64_t> ticks_;
  std::vector<Attribution> attribution_;
  Attribution last_{};
  std::uint64_t overhead_ticks_ = 0;
  std::uint64_t start_ns_ = 0;
  std::uint64_t start_stamp_ = 0;
};

}  // namespace quorvi::bench
