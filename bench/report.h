#pragma once
// Collects the measurements of every run and turns them into the printed table,
// the ratios, the goal check and the CSV file.

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorvi::bench {

class Report {
 public:
  // `engines` and `workloads` fix the order of columns and rows.
  Report(std::vector<std::string> engines, std::vector<std::string> workloads);

  // One measurement of one run.
  void addResult(const std::string& engine, const std::string& workload, std::size_t ops, double seconds);
  void addMemory(const std::string& engine, std::size_t peak_resident_bytes, double heap_bytes_per_key);

  // Parses the lines a child printed ("result ..." and "memory ...") for `engine`.
  void addChildOutput(const std::string& engine, const std::string& output);

  // Median ops/s of an engine on a workload; 0 when it did not run.
  [[nodiscard]] double medianOpsPerSecond(const std::string& engine, const std::string& workload) const;

  // The table of medians with the ratios to the best peer and to the floor,
  // then memory, then the goals.
  void print(std::ostream& out, std::size_t key_length) const;

  // engine,workload,ops,seconds,ops_per_s: one row per engine and workload with
  // the median seconds of the runs.
  void writeCsv(const std::string& path) const;

 private:
  struct Samples {
    std::size_t ops = 0;
    std::vector<double> seconds;
  };
  [[nodiscard]] const Samples* find(const std::string& engine, const std::string& workload) const;
  [[nodiscard]] std::pair<std::string, double> bestPeer(const std::string& workload) const;
  [[nodiscard]] std::pair<std::string, double> floorFor(const std::string& workload) const;

  std::vector<std::string> engines_;
  std::vector<std::string> workloads_;
  std::map<std::pair<std::string, std::string>, Samples> samples_;
  std::map<std::string, std::vector<std::pair<std::size_t, double>>> memory_;
};

// The median of a non-empty set of values (the mean of the middle two for an even count).
[[nodiscard]] double median(std::vector<double> values);

}  // namespace quorvi::bench
