#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench/engine.h"

namespace quorvi::bench {
namespace {

std::string formatRate(double ops_per_s) {
  char buffer[32];
  if (ops_per_s <= 0) return "-";
  if (ops_per_s >= 1e6) {
    std::snprintf(buffer, sizeof buffer, "%.2fM", ops_per_s / 1e6);
  } else if (ops_per_s >= 1e3) {
    std::snprintf(buffer, sizeof buffer, "%.1fk", ops_per_s / 1e3);
  } else if (ops_per_s >= 100) {
    std::snprintf(buffer, sizeof buffer, "%.0f", ops_per_s);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f", ops_per_s);
  }
  return buffer;
}

std::string formatRatio(double ratio) {
  if (ratio <= 0 || !std::isfinite(ratio)) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2fx", ratio);
  return buffer;
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

std::string padLeft(const std::string& s, std::size_t width) {
  return s.size() >= width ? " " + s : std::string(width - s.size(), ' ') + s;
}

struct Goal {
  const char* workload;
  const char* subject;
  const char* baseline;
  double target;
  const char* text;
};

constexpr Goal kGoals[] = {
    {"W1", "quorvi", "lmdb", 2.0, "W1 >= 2x lmdb (one put per txn)"},
    {"W1", "quorvi", "lmdb-batch", 1.5, "W1 >= 1.5x lmdb-batch"},
    {"W2", "quorvi", "lmdb", 1.5, "W2 >= 1.5x lmdb"},
    {"W3", "quorvi", "lmdb", 1.2, "W3 >= 1.2x lmdb"},
    {"W4", "quorvi", "lmdb", 1.0, "W4 >= lmdb"},
    {"W5", "quorvi", "lmdb-batch", 1.0, "W5 >= lmdb-batch"},
    {"W6", "quorvi", "lmdb", 1.0, "W6 >= lmdb (multi-process)"},
    {"W1", "quorvi-enc", "quorvi", 0.6, "W7: encrypted W1 >= 0.6x quorvi"},
    {"W3", "quorvi-enc", "quorvi", 0.9, "W7: encrypted W3 >= 0.9x quorvi"},
    {"W8-set", "quorvi", "manifest-floor", 0.5, "W8 set within 2x of its floor"},
    {"W8-get", "quorvi", "manifest-floor", 0.5, "W8 get within 2x of its floor"},
    {"W9", "quorvi", "script-floor", 1.0 / 1.3, "W9 within 1.3x of the engine floor"},
};

}  // namespace

double median(std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("median of no values");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Report::Report(std::vector<std::string> engines, std::vector<std::string> workloads)
    : engines_(std::move(engines)), workloads_(std::move(workloads)) {}

void Report::addResult(const std::string& engine, const std::string& workload, std::size_t ops, double seconds) {
  Samples& s = samples_[{engine, workload}];
  s.ops = ops;
  s.seconds.push_back(seconds);
}

void Report::addMemory(const std::string& engine, std::size_t peak_resident_bytes, double heap_bytes_per_key) {
  memory_[engine].emplace_back(peak_resident_bytes, heap_bytes_per_key);
}

void Report::addChildOutput(const std::string& engine, const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "result") {
      std::string workload;
      std::size_t ops = 0;
      double seconds = 0;
      if (!(fields >> workload >> ops >> seconds) || seconds <= 0) {
        throw std::runtime_error("malformed result line from " + engine + ": " + line);
      }
      addResult(engine, workload, ops, seconds);
    } else if (kind == "memory") {
      std::size_t rss = 0;
      double per_key = 0;
      if (!(fields >> rss >> per_key)) throw std::runtime_error("malformed memory line from " + engine + ": " + line);
      addMemory(engine, rss, per_key);
    }
    // Anything else is a log line of an engine; it is not a measurement.
  }
}

const Report::Samples* Report::find(const std::string& engine, const std::string& workload) const {
  auto it = samples_.find({engine, workload});
  return it == samples_.end() || it->second.seconds.empty() ? nullptr : &it->second;
}

double Report::medianOpsPerSecond(const std::string& engine, const std::string& workload) const {
  const Samples* s = find(engine, workload);
  return s == nullptr ? 0.0 : static_cast<double>(s->ops) / median(s->seconds);
}

std::pair<std::string, double> Report::bestPeer(const std::string& workload) const {
  std::pair<std::string, double> best{"", 0.0};
  for (const auto& e : engines_) {
    if (engineRole(e) != EngineRole::kPeer) continue;
    const double v = medianOpsPerSecond(e, workload);
    if (v > best.second) best = {e, v};
  }
  return best;
}

std::pair<std::string, double> Report::floorFor(const std::string& workload) const {
  for (const char* e : {"mmap-floor", "manifest-floor", "script-floor", "hashmap"}) {
    const double v = medianOpsPerSecond(e, workload);
    if (v > 0) return {e, v};
  }
  return {"", 0.0};
}

void Report::print(std::ostream& out, std::size_t key_length) const {
  constexpr std::size_t kWorkloadWidth = 8;
  constexpr std::size_t kOpsWidth = 9;
  constexpr std::size_t kCellWidth = 11;
  std::vector<std::string> shown;
  for (const auto& e : engines_) {
    for (const auto& w : workloads_) {
      if (find(e, w) != nullptr) {
        shown.push_back(e);
        break;
      }
    }
  }

  out << "\nMedian ops/s (W6: pairs/s; W9: starts/s, quorvi = the host, script-floor = the bare runtime)\n";
  out << pad("workload", kWorkloadWidth) << padLeft("ops", kOpsWidth);
  for (const auto& e : shown) out << padLeft(e, kCellWidth);
  out << "   best peer         quorvi/peer  quorvi/floor\n";
  for (const auto& w : workloads_) {
    std::size_t ops = 0;
    for (const auto& e : shown) {
      if (const Samples* s = find(e, w)) ops = s->ops;
    }
    if (ops == 0) continue;
    out << pad(w, kWorkloadWidth) << padLeft(std::to_string(ops), kOpsWidth);
    for (const auto& e : shown) out << padLeft(formatRate(medianOpsPerSecond(e, w)), kCellWidth);
    const auto [peer, peer_rate] = bestPeer(w);
    const auto [floor, floor_rate] = floorFor(w);
    const double q = medianOpsPerSecond("quorvi", w);
    out << "   " << pad(peer.empty() ? "-" : peer, 18) << padLeft(formatRatio(q / peer_rate), 11)
        << padLeft(formatRatio(q / floor_rate), 14) << '\n';
  }

  if (!memory_.empty()) {
    out << "\nMemory after W4 (fresh process: open, load, read every key once; medians)\n";
    out << pad("engine", 14) << padLeft("peak RSS", 12) << padLeft("heap/key", 12) << padLeft("beyond key", 12) << '\n';
    for (const auto& e : engines_) {
      auto it = memory_.find(e);
      if (it == memory_.end()) continue;
      std::vector<double> rss;
      std::vector<double> heap;
      for (const auto& [r, h] : it->second) {
        rss.push_back(static_cast<double>(r));
        heap.push_back(h);
      }
      char buffer[96];
      const double h = median(heap);
      std::snprintf(buffer, sizeof buffer, "%9.1f MiB%10.1f B%10.1f B", median(rss) / (1024.0 * 1024.0), h,
                    h - static_cast<double>(key_length));
      out << pad(e, 14) << buffer << '\n';
    }
    out << "(heap/key: heap growth over open and reads divided by the live keys; engines whose index lives\n"
           " in their mapped file show little here. beyond key: heap/key minus the key's "
        << key_length << " bytes)\n";
  }

  out << "\nGoals (medians of this run)\n";
  for (const Goal& g : kGoals) {
    const double s = medianOpsPerSecond(g.subject, g.workload);
    const double b = medianOpsPerSecond(g.baseline, g.workload);
    out << "  " << pad(g.text, 36);
    if (s <= 0 || b <= 0) {
      out << "not measured\n";
      continue;
    }
    const double ratio = s / b;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2fx (goal %.2fx)  %s", ratio, g.target, ratio >= g.target ? "met" : "NOT met");
    out << buffer << '\n';
  }
  if (auto it = memory_.find("quorvi"); it != memory_.end()) {
    std::vector<double> heap;
    for (const auto& [r, h] : it->second) heap.push_back(h);
    // The store's index keeps no copy of the keys (it reads them from the
    // mapped records), so all of its heap per key counts as beyond the key;
    // subtracting the key length would flatter it.
    const double beyond = median(heap);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%.1f B (goal <= 48 B)  %s", beyond, beyond <= 48 ? "met" : "NOT met");
    out << "  " << pad("index bytes per key beyond the key", 36) << buffer << '\n';
  } else {
    out << "  " << pad("index bytes per key beyond the key", 36) << "not measured\n";
  }
}

void Report::writeCsv(const std::string& path) const {
  std::ofstream csv(path);
  if (!csv) throw std::runtime_error("cannot write " + path);
  csv << "engine,workload,ops,seconds,ops_per_s\n";
  for (const auto& w : workloads_) {
    for (const auto& e : engines_) {
      const Samples* s = find(e, w);
      if (s == nullptr) continue;
      const double seconds = median(s->seconds);
      char buffer[160];
      std::snprintf(buffer, sizeof buffer, "%s,%s,%zu,%.6f,%.1f\n", e.c_str(), w.c_str(), s->ops, seconds,
                    static_cast<double>(s->ops) / seconds);
      csv << buffer;
    }
  }
  if (!csv) throw std::runtime_error("error writing " + path);
}

}  // namespace quorvi::bench
