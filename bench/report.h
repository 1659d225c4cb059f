#pragma once
// Collects the measurements of every run and turns them into the printed table,
// the ratios, the latency table, the longest pauses, the goal check and the CSV
// file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorvi::bench {

// The per-operation latency of one latency pass (latency.h), in nanoseconds.
struct LatencySample {
  std::uint64_t p50 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t p999 = 0;
  std::uint64_t max = 0;
  std::uint64_t clock_overhead = 0;
};

// The slowest operation of one kind in one latency pass (latency.h).
struct PauseSample {
  std::string kind;  // growth, flush or plain
  std::size_t count = 0;
  std::uint64_t total_ns = 0;  // all operations of this kind together
  std::uint64_t max_ns = 0;
  std::uint64_t flush_ns = 0;
  std::uint64_t flush_calls = 0;
  std::uint64_t growth_ns = 0;
  std::uint64_t growth_calls = 0;
  std::uint64_t faults = 0;
};

class Report {
 public:
  // `engines` and `workloads` fix the order of columns and rows.
  Report(std::vector<std::string> engines, std::vector<std::string> workloads);

  // One measurement of one run.
  void addResult(const std::string& engine, const std::string& workload, std::size_t ops, double seconds);
  void addMemory(const std::string& engine, std::size_t peak_resident_bytes, double heap_bytes_per_key);
  void addLatency(const std::string& engine, const std::string& workload, const LatencySample& sample,
                  std::vector<PauseSample> pauses);

  // Parses the lines a child printed ("result", "memory", "latency" and
  // "pause") for `engine`.
  void addChildOutput(const std::string& engine, const std::string& output);

  // Median ops/s of an engine on a workload; 0 when it did not run.
  [[nodiscard]] double medianOpsPerSecond(const std::string& engine, const std::string& workload) const;

  // Medians over the runs of each latency figure; nothing when not measured.
  [[nodiscard]] const LatencySample* medianLatency(const std::string& engine, const std::string& workload) const;

  // The table of medians with the ratios to the best peer and to the floor,
  // the latency table, the longest pauses, memory, then the goals.
  void print(std::ostream& out, std::size_t key_length) const;

  // engine,workload,ops,seconds,ops_per_s,p50_ns,p99_ns,p999_ns,max_ns: one
  // row per engine and workload with the medians of the runs (the latency
  // columns empty where not measured).
  void writeCsv(const std::string& path) const;

 private:
  struct Samples {
    std::size_t ops = 0;
    std::vector<double> seconds;
  };
  struct Latencies {
    std::vector<LatencySample> runs;
    std::vector<std::vector<PauseSample>> pauses;  // per run
    LatencySample median;
  };
  [[nodiscard]] const Samples* find(const std::string& engine, const std::string& workload) const;
  [[nodiscard]] std::pair<std::string, double> bestPeer(const std::string& workload) const;
  [[nodiscard]] std::pair<std::string, double> floorFor(const std::string& workload) const;
  [[nodiscard]] double medianHeapPerKey(const std::string& engine) const;
  void printLatency(std::ostream& out, const std::vector<std::string>& shown) const;
  void printPauses(std::ostream& out) const;
  void printGoals(std::ostream& out) const;

  std::vector<std::string> engines_;
  std::vector<std::string> workloads_;
  std::map<std::pair<std::string, std::string>, Samples> samples_;
  std::map<std::pair<std::string, std::string>, Latencies> latencies_;
  std::map<std::string, std::vector<std::pair<std::size_t, double>>> memory_;
};

// The median of a non-empty set of values (the mean of the middle two for an even count).
[[nodiscard]] double median(std::vector<double> values);

}  // namespace quorvi::bench
