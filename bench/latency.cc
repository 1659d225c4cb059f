/*
 * Times single operations in counter ticks and converts them to nanoseconds only when printing.
 * The constructor measures the cost of an empty timing, switches on the thread's I/O probe when
 * attributing, and notes a paired clock and counter reading. Around each operation, `before()` and
 * `after()` read the probe totals and page faults outside the timed window and keep per-operation
 * deltas. `print()` switches the probe off, waits until at least 20 ms have passed since
 * construction, and derives nanoseconds per tick from the two spans. Without a time-stamp counter,
 * both stamps are monotonic nanoseconds and the ratio comes out close to 1.
 */
#include "bench/latency.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "bench/io_probe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define QUORVI_BENCH_TSC 1
#endif

namespace quorvi::bench {
namespace {

std::uint64_t monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t pageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  // Faults are counted for the calling thread only, matching the probe, which counts only that
  // thread's calls.
  return static_cast<std::uint64_t>(usage.ru_minflt) + static_cast<std::uint64_t>(usage.ru_majflt);
}

// The calibration needs a span long enough that the two clocks' read costs are
// lost in it.
constexpr std::uint64_t kMinCalibrationNs = 20'000'000;
// An odd count makes the median a single sample.
constexpr int kOverheadSamples = 2'001;

}  // namespace

// The rank is `ceil(p * n)`, clamped to 1..n. For example, n = 1000 and p = 0.99 give rank 990,
// the element at index 989 after `nth_element`. With n = 10 and p = 0.999, the rank is 10, the
// maximum.
std::uint64_t percentile(std::vector<std::uint64_t>& values, double p) {
  if (values.empty()) throw std::invalid_argument("percentile of no values");
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

std::uint64_t LatencyPass::startStamp() {
#ifdef QUORVI_BENCH_TSC
  // The fence keeps the read from being moved before earlier instructions.
  _mm_lfence();
  return __rdtsc();
#else
  return monotonicNs();
#endif
}

std::uint64_t LatencyPass::endStamp() {
#ifdef QUORVI_BENCH_TSC
  // rdtscp waits for the operation's instructions to finish; the fence keeps
  // what follows from starting before the read.
  unsigned aux = 0;
  const std::uint64_t t = __rdtscp(&aux);
  _mm_lfence();
  return t;
#else
  return monotonicNs();
#endif
}

LatencyPass::LatencyPass(std::size_t ops, bool attribute) : attribute_(attribute) {
  ticks_.reserve(ops);
  if (attribute_) attribution_.reserve(ops);
  std::vector<std::uint64_t> empty(kOverheadSamples);
  for (auto& t : empty) {
    const std::uint64_t start = startStamp();
    t = endStamp() - start;
  }
  // The median of the empty timings becomes the overhead subtracted from every sample.
  overhead_ticks_ = percentile(empty, 0.5);
  if (attribute_) setIoProbe(true);
  // This is the reference pair that `print()` compares with a later pair to convert ticks to
  // nanoseconds.
  start_ns_ = monotonicNs();
  start_stamp_ = startStamp();
}

LatencyPass::~LatencyPass() {
  if (attribute_) setIoProbe(false);
}

void LatencyPass::before() {
  if (!attribute_) return;
  const IoTotals io = ioTotals();
  last_ = Attribution{io.flush_ns, io.growth_ns, static_cast<std::uint32_t>(io.flush_calls),
                      static_cast<std::uint32_t>(io.growth_calls), pageFaults()};
}

void LatencyPass::after(std::uint64_t ticks) {
  // A sample below the overhead is clamped to 0 instead of wrapping around as an unsigned value.
  ticks_.push_back(ticks > overhead_ticks_ ? ticks - overhead_ticks_ : 0);
  if (!attribute_) return;
  const IoTotals io = ioTotals();
  // Each field is the delta since `before()`. The 32-bit call counts subtract modulo 2^32, so a
  // per-operation count stays right even after the totals pass that size.
  attribution_.push_back(Attribution{io.flush_ns - last_.flush_ns, io.growth_ns - last_.growth_ns,
                                     static_cast<std::uint32_t>(io.flush_calls) - last_.flush_calls,
                                     static_cast<std::uint32_t>(io.growth_calls) - last_.growth_calls,
                                     pageFaults() - last_.faults});
}

void LatencyPass::print(std::string_view workload) {
  if (attribute_) setIoProbe(false);
  if (ticks_.empty()) return;
  std::uint64_t end_ns = monotonicNs();
  std::uint64_t end_stamp = startStamp();
  // Spins until 20 ms have elapsed and the counter has moved, so the divisor is never 0. For
  // example, 30 ms over 90,000,000 ticks gives about 0.333 ns per tick.
  while (end_ns - start_ns_ < kMinCalibrationNs || end_stamp == start_stamp_) {
    end_ns = monotonicNs();
    end_stamp = startStamp();
  }
  const double ns_per_tick =
      static_cast<double>(end_ns - start_ns_) / static_cast<double>(end_stamp - start_stamp_);
  auto ns = [&](std::uint64_t ticks) { return static_cast<std::uint64_t>(std::llround(ticks * ns_per_tick)); };

  const auto w = static_cast<int>(workload.size());
  if (attribute_) {
    // The slowest operation of each kind, before the percentiles reorder the samples.
    struct Worst {
      std::size_t count = 0;
      std::size_t index = 0;
      std::uint64_t total = 0;
    };
    Worst worst[3];
    static constexpr const char* kKinds[3] = {"growth", "flush", "plain"};
    // This runs before the percentiles because `nth_element` reorders `ticks_`, which would break
    // the index pairing with `attribution_`.
    for (std::size_t i = 0; i < ticks_.size(); ++i) {
      const Attribution& a = attribution_[i];
      // An operation that both grew and flushed counts as growth.
      const int kind = a.growth_calls > 0 ? 0 : a.flush_calls > 0 ? 1 : 2;
      Worst& k = worst[kind];
      k.total += ticks_[i];
      // The first operation of a kind takes the index. A later one replaces it only when strictly
      // slower, so among ties the earliest is kept.
      if (k.count++ == 0 || ticks_[i] > ticks_[k.index]) k.index = i;
    }
    for (int kind = 0; kind < 3; ++kind) {
      if (worst[kind].count == 0) continue;
      const Attribution& a = attribution_[worst[kind].index];
      std::printf("pause %.*s %s %zu %llu %llu %llu %u %llu %u %llu\n", w, workload.data(), kKinds[kind],
                  worst[kind].count, static_cast<unsigned long long>(ns(worst[kind].total)),
                  static_cast<unsigned long long>(ns(ticks_[worst[kind].index])),
                  static_cast<unsigned long long>(a.flush_ns), a.flush_calls,
                  static_cast<unsigned long long>(a.growth_ns), a.growth_calls,
                  static_cast<unsigned long long>(a.faults));
    }
  }
  const std::uint64_t p50 = ns(percentile(ticks_, 0.5));
  const std::uint64_t p99 = ns(percentile(ticks_, 0.99));
  const std::uint64_t p999 = ns(percentile(ticks_, 0.999));
  const std::uint64_t max = ns(*std::max_element(ticks_.begin(), ticks_.end()));
  std::printf("latency %.*s %zu %llu %llu %llu %llu %llu\n", w, workload.data(), ticks_.size(),
              static_cast<unsigned long long>(p50), static_cast<unsigned long long>(p99),
              static_cast<unsigned long long>(p999), static_cast<unsigned long long>(max),
              static_cast<unsigned long long>(ns(overhead_ticks_)));
  std::fflush(stdout);
}

}  // namespace quorvi::bench
