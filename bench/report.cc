/*
 * Collects the figures that child processes print as text lines, keyed by engine and workload, and
 * turns them into the printed tables, the goal checks and the CSV. addChildOutput parses result,
 * memory, pause and latency lines and hands them to addResult, addMemory and addLatency, which
 * keep one sample per round. Every figure shown later is a median over those rounds. print shows
 * throughput with the best peer and floor ratios, then latency, pauses, memory and goals, while
 * writeCsv writes one row per engine and workload. The engine and row lists given to the
 * constructor fix the order of columns and rows.
 */
#include "bench/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench/engine.h"

namespace quorvi::bench {
namespace {

// Scales the rate for a table cell: 1,234,567 gives "1.23M", 45,600 gives "45.6k", 250 gives "250"
// and 12.5 gives "12.50". A rate of zero or below means not measured and shows as "-".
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

// The ratios printed come from dividing by a peer or floor rate that is 0 when that engine was not
// measured, which yields infinity or NaN; those, and ratios of zero or below, show as "-".
std::string formatRatio(double ratio) {
  if (ratio <= 0 || !std::isfinite(ratio)) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2fx", ratio);
  return buffer;
}

// A string as long as the width or longer gets one trailing space instead, so adjacent columns
// never run together; padLeft does the same on the left.
std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

std::string padLeft(const std::string& s, std::size_t width) {
  return s.size() >= width ? " " + s : std::string(width - s.size(), ' ') + s;
}

// Picks the unit by size: 850 gives "850ns", 4,321 gives "4.32us", 56,789 gives "56.8us" and
// 2,500,000 gives "2.50ms".
std::string formatNs(std::uint64_t ns) {
  char buffer[32];
  if (ns < 1'000) {
    std::snprintf(buffer, sizeof buffer, "%lluns", static_cast<unsigned long long>(ns));
  } else if (ns < 10'000) {
    std::snprintf(buffer, sizeof buffer, "%.2fus", static_cast<double>(ns) / 1e3);
  } else if (ns < 1'000'000) {
    std::snprintf(buffer, sizeof buffer, "%.1fus", static_cast<double>(ns) / 1e3);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2fms", static_cast<double>(ns) / 1e6);
  }
  return buffer;
}

// At least 11 characters, wider for long engine names: "mmap-floor-flushed" (18 characters) gives
// 20.
std::size_t cellWidth(const std::string& engine) { return std::max<std::size_t>(11, engine.size() + 2); }

enum class GoalKind {
  kFaster,        // subject ops/s >= target x baseline ops/s
  kTimeWithin,    // subject time <= target x baseline time (ratio shown as time)
  kTailNotWorse,  // subject p99.9 <= target x baseline p99.9
  kHeapAtMost,    // subject heap per key <= target bytes
};

// workload is a row name and subject and baseline are engine names; target is a ratio, or a number
// of bytes for kHeapAtMost, whose baseline is empty and never read.
struct Goal {
  GoalKind kind;
  const char* workload;
  const char* subject;
  const char* baseline;
  double target;
  const char* text;
};

// printGoals prints one line per entry in this order; a goal whose engines or workload did not run
// prints "not measured" instead of a verdict.
constexpr Goal kGoals[] = {
    {GoalKind::kFaster, "W1", "quorvi", "lmdb", 2.0, "W1 >= 2x lmdb (one put per txn)"},
    {GoalKind::kFaster, "W1", "quorvi", "lmdb-batch", 2.0, "W1 >= 2x lmdb-batch"},
    {GoalKind::kFaster, "W3", "quorvi", "lmdb", 2.0, "W3 >= 2x lmdb"},
    {GoalKind::kFaster, "W4", "quorvi", "lmdb", 1.5, "W4 >= 1.5x lmdb"},
    {GoalKind::kFaster, "W2", "quorvi", "mmap-floor-flushed", 0.8, "W2 >= 0.8x mmap-floor-flushed"},
    {GoalKind::kFaster, "W5", "quorvi", "mmap-floor-flushed", 0.8, "W5 >= 0.8x mmap-floor-flushed"},
    {GoalKind::kFaster, "W6", "quorvi", "lmdb", 1.0, "W6 >= lmdb (multi-process)"},
    {GoalKind::kTailNotWorse, "W1", "quorvi", "lmdb", 1.0, "W1 set p99.9 <= lmdb's"},
    {GoalKind::kTailNotWorse, "W2", "quorvi", "lmdb", 1.0, "W2 set p99.9 <= lmdb's"},
    {GoalKind::kFaster, "W1", "quorvi-enc", "quorvi", 0.8, "W7: encrypted W1 >= 0.8x quorvi"},
    {GoalKind::kFaster, "W4", "quorvi-enc", "quorvi", 0.8, "W7: encrypted W4 >= 0.8x quorvi"},
    {GoalKind::kHeapAtMost, "W4", "quorvi-enc", "", 48.0, "W7: encrypted heap per key <= 48 B"},
    {GoalKind::kFaster, "W8-get", "quorvi", "manifest-floor", 0.5, "W8 get >= 0.5x manifest-floor"},
    {GoalKind::kFaster, "W8-set", "quorvi", "manifest-floor-fsync", 0.5, "W8 set >= 0.5x manifest-floor-fsync"},
    {GoalKind::kFaster, "W8-set", "quorvi", "sqlite-full", 1.0, "W8 set >= sqlite-full"},
    {GoalKind::kTimeWithin, "W9", "quorvi", "script-floor", 1.1, "W9 <= 1.1x the engine floor (time)"},
    {GoalKind::kHeapAtMost, "W4", "quorvi", "", 24.0, "heap per key <= 24 B"},
};

// Peers that flush each set to the disk, as the string storage does: the only
// fair peers for W8 sets.
bool flushingStringPeer(const std::string& engine) { return engine == "sqlite-full"; }

// The workloads whose latency is measured and the ones whose pauses are shown.
const char* const kLatencyRows[] = {"W1", "W2", "W3", "W5", "W8-set", "W8-get"};
// Only write workloads; W3 and W8-get are reads and have no pause lines printed.
const char* const kPauseRows[] = {"W1", "W2", "W5", "W8-set"};

}  // namespace

// Takes a copy so that it can sort: {3, 1, 2} gives 2 and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
// Callers check for an empty list before calling, because an empty list throws.
double median(std::vector<double> values) {
  if (values.empty()) throw std::invalid_argument("median of no values");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Report::Report(std::vector<std::string> engines, std::vector<std::string> workloads)
    : engines_(std::move(engines)), workloads_(std::move(workloads)) {}

// ops is overwritten each round, so the last round's count stands; seconds gains one entry per
// round for the median.
void Report::addResult(const std::string& engine, const std::string& workload, std::size_t ops, double seconds) {
  Samples& s = samples_[{engine, workload}];
  s.ops = ops;
  s.seconds.push_back(seconds);
}

void Report::addMemory(const std::string& engine, std::size_t peak_resident_bytes, double heap_bytes_per_key) {
  memory_[engine].emplace_back(peak_resident_bytes, heap_bytes_per_key);
}

// Recomputes the stored median after each run, field by field and rounded to the nearest
// nanosecond, so its p50 and p99 can come from different runs. For example, p50 values of 100, 120
// and 110 give 110.
void Report::addLatency(const std::string& engine, const std::string& workload, const LatencySample& sample,
                        std::vector<PauseSample> pauses) {
  Latencies& l = latencies_[{engine, workload}];
  l.runs.push_back(sample);
  l.pauses.push_back(std::move(pauses));
  auto mid = [&](std::uint64_t LatencySample::*field) {
    std::vector<double> values;
    for (const LatencySample& r : l.runs) values.push_back(static_cast<double>(r.*field));
    return static_cast<std::uint64_t>(std::llround(median(values)));
  };
  l.median = LatencySample{mid(&LatencySample::p50), mid(&LatencySample::p99), mid(&LatencySample::p999),
                           mid(&LatencySample::max), mid(&LatencySample::clock_overhead)};
}

// Reads a child's output line by line; the first word picks the kind of measurement. A malformed
// measurement line throws, and results from earlier lines of the same output have already been
// added by then.
void Report::addChildOutput(const std::string& engine, const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  // Pause lines of a workload wait here until that workload's latency line arrives and carries
  // them into the sample.
  std::map<std::string, std::vector<PauseSample>> pending;  // pause lines come before their latency line
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "result") {
      std::string workload;
      std::size_t ops = 0;
      double seconds = 0;
      // Seconds must be positive because every rate divides by it.
      if (!(fields >> workload >> ops >> seconds) || seconds <= 0) {
        throw std::runtime_error("malformed result line from " + engine + ": " + line);
      }
      addResult(engine, workload, ops, seconds);
    } else if (kind == "memory") {
      std::size_t rss = 0;
      double per_key = 0;
      if (!(fields >> rss >> per_key)) throw std::runtime_error("malformed memory line from " + engine + ": " + line);
      addMemory(engine, rss, per_key);
    } else if (kind == "pause") {
      std::string workload;
      PauseSample p;
      if (!(fields >> workload >> p.kind >> p.count >> p.total_ns >> p.max_ns >> p.flush_ns >> p.flush_calls >> p.growth_ns >>
            p.growth_calls >> p.faults)) {
        throw std::runtime_error("malformed pause line from " + engine + ": " + line);
      }
      pending[workload].push_back(p);
    } else if (kind == "latency") {
      std::string workload;
      std::size_t ops = 0;
      LatencySample l;
      if (!(fields >> workload >> ops >> l.p50 >> l.p99 >> l.p999 >> l.max >> l.clock_overhead)) {
        throw std::runtime_error("malformed latency line from " + engine + ": " + line);
      }
      // operator[] gives an empty list when the workload printed no pauses; the erase lets a later
      // pass of the same workload start with none.
      addLatency(engine, workload, l, std::move(pending[workload]));
      pending.erase(workload);
    }
    // Anything else is a log line of an engine; it is not a measurement.
  }
}

// Null when no round produced a result, so callers treat it as not measured and median never gets
// an empty list.
const Report::Samples* Report::find(const std::string& engine, const std::string& workload) const {
  auto it = samples_.find({engine, workload});
  return it == samples_.end() || it->second.seconds.empty() ? nullptr : &it->second;
}

// For example, 1,000,000 ops with a median of 0.5 s gives 2,000,000 ops/s; 0 means not measured.
double Report::medianOpsPerSecond(const std::string& engine, const std::string& workload) const {
  const Samples* s = find(engine, workload);
  return s == nullptr ? 0.0 : static_cast<double>(s->ops) / median(s->seconds);
}

const LatencySample* Report::medianLatency(const std::string& engine, const std::string& workload) const {
  auto it = latencies_.find({engine, workload});
  return it == latencies_.end() || it->second.runs.empty() ? nullptr : &it->second.median;
}

// The fastest measured engine whose role is peer; floors and the stores under test never qualify.
// The result is {"", 0} when none was measured, and print shows that as "-".
std::pair<std::string, double> Report::bestPeer(const std::string& workload) const {
  std::pair<std::string, double> best{"", 0.0};
  for (const auto& e : engines_) {
    if (engineRole(e) != EngineRole::kPeer) continue;
    // The storage flushes every set; only a peer that does the same is its match.
    if (workload == "W8-set" && !flushingStringPeer(e)) continue;
    const double v = medianOpsPerSecond(e, workload);
    if (v > best.second) best = {e, v};
  }
  return best;
}

// Returns the first measured floor in order of preference, not the fastest one. For example, W2
// takes mmap-floor-flushed when it ran, otherwise mmap-floor.
std::pair<std::string, double> Report::floorFor(const std::string& workload) const {
  // W2 and W5 pay the format's flushes, W8 sets the storage's: the floor that
  // pays the same flushes is theirs.
  std::vector<const char*> order = {"mmap-floor", "manifest-floor", "script-floor", "hashmap"};
  if (workload == "W2" || workload == "W5") order.insert(order.begin(), "mmap-floor-flushed");
  // W8-set accepts only the fsync floor; if that floor did not run, the row shows no floor.
  if (workload == "W8-set") order = {"manifest-floor-fsync"};
  for (const char* e : order) {
    const double v = medianOpsPerSecond(e, workload);
    if (v > 0) return {e, v};
  }
  return {"", 0.0};
}

// -1 means the engine printed no memory line; printGoals treats a negative value as not measured.
double Report::medianHeapPerKey(const std::string& engine) const {
  auto it = memory_.find(engine);
  if (it == memory_.end() || it->second.empty()) return -1;
  std::vector<double> heap;
  for (const auto& [r, h] : it->second) heap.push_back(h);
  return median(heap);
}

void Report::print(std::ostream& out, std::size_t key_length) const {
  constexpr std::size_t kWorkloadWidth = 8;
  constexpr std::size_t kOpsWidth = 9;
  // Only engines with at least one throughput result get a column.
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
  for (const auto& e : shown) out << padLeft(e, cellWidth(e));
  out << "   best peer         quorvi/peer  floor                  quorvi/floor\n";
  for (const auto& w : workloads_) {
    std::size_t ops = 0;
    for (const auto& e : shown) {
      if (const Samples* s = find(e, w)) ops = s->ops;
    }
    // A row with no result on any shown engine is left out; ops is taken from the last shown
    // engine that has one.
    if (ops == 0) continue;
    out << pad(w, kWorkloadWidth) << padLeft(std::to_string(ops), kOpsWidth);
    for (const auto& e : shown) out << padLeft(formatRate(medianOpsPerSecond(e, w)), cellWidth(e));
    const auto [peer, peer_rate] = bestPeer(w);
    const auto [floor, floor_rate] = floorFor(w);
    // quorvi is always the numerator of both ratio columns, so they read "-" when quorvi or the
    // other engine was not measured.
    const double q = medianOpsPerSecond("quorvi", w);
    out << "   " << pad(peer.empty() ? "-" : peer, 18) << padLeft(formatRatio(q / peer_rate), 11) << "  "
        << pad(floor.empty() ? "-" : floor, 21) << padLeft(formatRatio(q / floor_rate), 13) << '\n';
  }
  out << "(W2, W5: the floor is mmap-floor-flushed, which flushes where the store's format does; W8-set: the\n"
         " peer and the floor are those that flush each set as the storage does, sqlite-full and\n"
         " manifest-floor-fsync)\n";

  printLatency(out, shown);
  printPauses(out);

  if (!memory_.empty()) {
    out << "\nMemory after W4 (fresh process: open, load, read every key once; medians)\n";
    out << pad("engine", 14) << padLeft("peak RSS", 12) << padLeft("heap/key", 12) << padLeft("beyond key", 12) << '\n';
    for (const auto& e : engines_) {
      auto it = memory_.find(e);
      if (it == memory_.end()) continue;
      std::vector<double> rss;
      for (const auto& [r, h] : it->second) rss.push_back(static_cast<double>(r));
      char buffer[96];
      const double h = medianHeapPerKey(e);
      // beyond key subtracts the key length from heap/key and goes negative for engines with
      // little heap of their own.
      std::snprintf(buffer, sizeof buffer, "%9.1f MiB%10.1f B%10.1f B", median(rss) / (1024.0 * 1024.0), h,
                    h - static_cast<double>(key_length));
      out << pad(e, 14) << buffer << '\n';
    }
    out << "(heap/key: heap growth over open and reads divided by the live keys; engines whose index lives\n"
           " in their mapped file show little here. beyond key: heap/key minus the key's "
        << key_length << " bytes)\n";
  }

  printGoals(out);
}

// An engine gets a column when any latency row has a sample for it; the header names the largest
// clock overhead among them.
void Report::printLatency(std::ostream& out, const std::vector<std::string>& shown) const {
  std::vector<std::string> engines;
  std::uint64_t overhead = 0;
  for (const auto& e : shown) {
    for (const char* w : kLatencyRows) {
      if (const LatencySample* l = medianLatency(e, w)) {
        // The outer loop is over engines, so an engine's hits come one after another and checking
        // back() is enough to avoid repeats.
        if (engines.empty() || engines.back() != e) engines.push_back(e);
        overhead = std::max(overhead, l->clock_overhead);
      }
    }
  }
  if (engines.empty()) return;
  out << "\nLatency per operation (medians of the runs; every operation timed in a pass of its own after the\n"
         " throughput pass; time-stamp counter, its read cost of about "
      << overhead << " ns subtracted)\n";
  out << pad("workload", 16);
  for (const auto& e : engines) out << padLeft(e, cellWidth(e));
  out << '\n';
  // Each workload row turns into four lines, one per percentile and one for the maximum.
  static constexpr std::pair<const char*, std::uint64_t LatencySample::*> kColumns[] = {
      {"p50", &LatencySample::p50}, {"p99", &LatencySample::p99}, {"p99.9", &LatencySample::p999},
      {"max", &LatencySample::max}};
  for (const char* w : kLatencyRows) {
    bool any = false;
    for (const auto& e : engines) any = any || medianLatency(e, w) != nullptr;
    if (!any) continue;
    for (const auto& [label, field] : kColumns) {
      out << pad(std::string(w) + " " + label, 16);
      for (const auto& e : engines) {
        const LatencySample* l = medianLatency(e, w);
        out << padLeft(l == nullptr ? "-" : formatNs(l->*field), cellWidth(e));
      }
      out << '\n';
    }
  }
}

void Report::printPauses(std::ostream& out) const {
  bool header = false;
  for (const char* w : kPauseRows) {
    for (const auto& e : engines_) {
      auto it = latencies_.find({e, w});
      if (it == latencies_.end() || it->second.runs.empty()) continue;
      const Latencies& l = it->second;
      // The run whose longest pause is the median of the runs'.
      std::vector<std::size_t> order(l.runs.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorts the run indexes by their maximum latency and takes order[size / 2]: maxima of 5, 9
      // and 7 pick the run with 7, and with two runs the larger one is picked.
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return l.runs[a].max < l.runs[b].max; });
      const std::vector<PauseSample>& pauses = l.pauses[order[order.size() / 2]];
      if (pauses.empty()) continue;
      if (!header) {
        out << "\nLongest pauses (writes; the latency pass of the run with the median maximum). Per kind of\n"
               " operation (growth: grew a file; flush: flushed without growing; plain: neither): how many, their\n"
               " share of the pass's time, the slowest, and of the slowest the time in flushes (msync, fsync,\n"
               " fdatasync) and in growth calls (ftruncate, fallocate, mremap), the rest, and its page faults\n";
        header = true;
      }
      // worst is the kind with the slowest single operation; total adds up all kinds' time to give
      // each kind its share of the pass.
      const PauseSample* worst = &pauses.front();
      std::uint64_t total = 0;
      for (const PauseSample& p : pauses) {
        if (p.max_ns > worst->max_ns) worst = &p;
        total += p.total_ns;
      }
      out << "  " << pad(w, 7) << pad(e, 21) << "max " << pad(formatNs(worst->max_ns), 9) << "(" << worst->kind << ")\n";
      for (const PauseSample& p : pauses) {
        const std::uint64_t io = p.flush_ns + p.growth_ns;
        // Clamped at zero, since flush and growth time can exceed the slowest operation's own
        // time.
        const std::uint64_t rest = p.max_ns > io ? p.max_ns - io : 0;
        char buffer[256];
        std::snprintf(buffer, sizeof buffer,
                      "      %-7s %7zu ops %5.1f%%, slowest %9s: flush %9s in %llu, growth %9s in %llu, rest %9s, "
                      "%llu faults\n",
                      p.kind.c_str(), p.count, total > 0 ? 100.0 * static_cast<double>(p.total_ns) / static_cast<double>(total) : 0.0,
                      formatNs(p.max_ns).c_str(), formatNs(p.flush_ns).c_str(),
                      static_cast<unsigned long long>(p.flush_calls), formatNs(p.growth_ns).c_str(),
                      static_cast<unsigned long long>(p.growth_calls), formatNs(rest).c_str(),
                      static_cast<unsigned long long>(p.faults));
        out << buffer;
      }
    }
  }
}

void Report::printGoals(std::ostream& out) const {
  out << "\nGoals (medians of this run)\n";
  for (const Goal& g : kGoals) {
    out << "  " << pad(g.text, 40);
    char buffer[160];
    switch (g.kind) {
      case GoalKind::kFaster:
      case GoalKind::kTimeWithin: {
        const double s = medianOpsPerSecond(g.subject, g.workload);
        const double b = medianOpsPerSecond(g.baseline, g.workload);
        if (s <= 0 || b <= 0) {
          out << "not measured\n";
          continue;
        }
        if (g.kind == GoalKind::kFaster) {
          const double ratio = s / b;
          std::snprintf(buffer, sizeof buffer, "%.2fx (goal >= %.2fx)  %s", ratio, g.target,
                        ratio >= g.target ? "met" : "NOT met");
        } else {
          // The time per operation is 1 / rate, so the time ratio is b / s. For example, quorvi at
          // 8 starts/s against a floor at 10 gives 1.25x, and the 1.1x goal is not met.
          const double ratio = b / s;
          std::snprintf(buffer, sizeof buffer, "%.2fx (goal <= %.2fx)  %s", ratio, g.target,
                        ratio <= g.target ? "met" : "NOT met");
        }
        break;
      }
      case GoalKind::kTailNotWorse: {
        const LatencySample* s = medianLatency(g.subject, g.workload);
        const LatencySample* b = medianLatency(g.baseline, g.workload);
        // A zero baseline would make the ratio a division by zero, so it counts as not measured.
        if (s == nullptr || b == nullptr || b->p999 == 0) {
          out << "not measured\n";
          continue;
        }
        const double ratio = static_cast<double>(s->p999) / static_cast<double>(b->p999);
        std::snprintf(buffer, sizeof buffer, "%.2fx (goal <= %.2fx)  %s  (%s against %s)", ratio, g.target,
                      ratio <= g.target ? "met" : "NOT met", formatNs(s->p999).c_str(), formatNs(b->p999).c_str());
        break;
      }
      case GoalKind::kHeapAtMost: {
        // The store's index keeps no copy of the keys (it reads them from the
        // mapped records), so all of its heap per key counts; subtracting the
        // key length would flatter it.
        const double heap = medianHeapPerKey(g.subject);
        if (heap < 0) {
          out << "not measured\n";
          continue;
        }
        std::snprintf(buffer, sizeof buffer, "%.1f B (goal <= %.0f B)  %s", heap, g.target,
                      heap <= g.target ? "met" : "NOT met");
        break;
      }
    }
    out << buffer << '\n';
  }
}

// Rows are grouped by workload, then by engine; rates use the median seconds, and the four latency
// fields stay empty when the pair has no latency sample.
void Report::writeCsv(const std::string& path) const {
  std::ofstream csv(path);
  if (!csv) throw std::runtime_error("cannot write " + path);
  csv << "engine,workload,ops,seconds,ops_per_s,p50_ns,p99_ns,p999_ns,max_ns\n";
  for (const auto& w : workloads_) {
    for (const auto& e : engines_) {
      const Samples* s = find(e, w);
      if (s == nullptr) continue;
      const double seconds = median(s->seconds);
      char buffer[256];
      std::snprintf(buffer, sizeof buffer, "%s,%s,%zu,%.6f,%.1f,", e.c_str(), w.c_str(), s->ops, seconds,
                    static_cast<double>(s->ops) / seconds);
      csv << buffer;
      if (const LatencySample* l = medianLatency(e, w)) {
        csv << l->p50 << ',' << l->p99 << ',' << l->p999 << ',' << l->max << '\n';
      } else {
        csv << ",,,\n";
      }
    }
  }
  csv.close();  // the last block reaches the file here, or fails here
  if (!csv) throw std::runtime_error("error writing " + path + ": " + std::strerror(errno));
}

}  // namespace quorvi::bench
