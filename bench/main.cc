// quorvi-bench: every workload on the stores under test, the peer engines and
// the floors, side by side. See docs/performance.md for the method.
//
// Exit status (tools/exit_codes.h): 0 every workload ran, 1 a workload failed or
// the report could not be written (standard output included), 2 bad arguments.
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/dataset.h"
#include "bench/engine.h"
#include "bench/host_startup.h"
#include "bench/report.h"
#include "bench/sizes.h"
#include "bench/string_workload.h"
#include "bench/workloads.h"
#include "tools/checked_output.h"
#include "tools/cli_support.h"

namespace quorvi::bench {
namespace {

namespace fs = std::filesystem;

// The workload names that --workloads accepts, and the full selection when none is given; the
// report's rows are kRows instead.
const std::vector<std::string> kWorkloads = {"W1", "W2", "W3", "W4", "W5", "W6", "W7", "W8", "W9"};
// Rows of the table: W7 shows as quorvi-enc's W1, W3 and W4; W8 as two rows.
const std::vector<std::string> kRows = {"W1", "W2", "W3", "W4", "W5", "W6", "W8-set", "W8-get", "W9"};

// Starts per engine and round in W9 (each a fresh process in a fresh container).
constexpr int kHostStarts = 5;
// With --quick each engine and round still starts the host more than once, but fewer times.
constexpr int kHostStartsQuick = 2;

// Child descriptors of the W6 pipes (high numbers, so that they never equal the
// parent's own and survive the exec).
constexpr int kChildInFd = 20;
// sharedPair maps each W6 child's own pipe ends onto these two numbers and passes them on with
// --in-fd and --out-fd, so both children use the same pair.
constexpr int kChildOutFd = 21;

// Filled from the command line in runTool; empty workloads or engines mean every one, and runs
// defaults to three rounds.
struct Options {
  int runs = 3;
  std::string csv;
  std::vector<std::string> workloads;
  std::vector<std::string> engines;
  bool quick = false;
  // Empty means runParent makes a fresh temporary directory and removes it at the end unless keep
  // is set.
  std::string dir;
  bool keep = false;
  bool no_latency = false;
};

// Parsed from the hidden child subcommand that childArgs builds; in_fd and out_fd stay -1 except
// for the two W6 tasks.
struct ChildOptions {
  std::string task;
  std::string engine;
  std::string dir;
  bool quick = false;
  bool no_latency = false;
  int in_fd = -1;
  int out_fd = -1;
};

// The first three fields of /proc/loadavg; if the file cannot be read, all three stay empty and
// the result is two spaces.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// "<cpu model>, <n> cpus, Linux <release>": where the figures were measured.
std::string machine() {
  // Each "model name" line counts as one cpu; the model is taken from the first such line, after
  // its colon and the following space.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model;
  int cpus = 0;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      ++cpus;
      if (model.empty()) model = line.substr(line.find(':') + 2);
    }
  }
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string kernel;
  std::getline(release, kernel);
  return model + ", " + std::to_string(cpus) + " cpus, Linux " + kernel;
}

// Local time as "YYYY-MM-DD HH:MM:SS", 19 characters, well inside the 32-byte buffer.
std::string now() {
  const std::time_t t = std::time(nullptr);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
  return buffer;
}

// The whole of a child process: runs one task of one engine and returns 0. Its measurements reach
// the parent as standard output lines that Report::addChildOutput parses, and an unknown task
// throws, which runTool turns into a failed exit status.
int runChild(const ChildOptions& o) {
  const Sizes sizes = o.quick ? Sizes::quick() : Sizes::full();
  const bool latency = !o.no_latency;
  // W8 goes through the string engine interface instead of makeEngine, so it is handled before any
  // key-value engine is built.
  if (o.task == "strings") {
    runStringWorkload(o.engine, o.dir, sizes, latency);
    return 0;
  }
  auto engine = makeEngine(o.engine);
  if (o.task == "insert-read") {
    runInsertAndRead(*engine, o.dir, sizes, latency);
  } else if (o.task == "reopen") {
    runReopen(*engine, o.dir, sizes);
  } else if (o.task == "overwrite") {
    runOverwrite(*engine, o.dir, sizes, latency);
  } else if (o.task == "large") {
    runLargeValues(*engine, o.dir, sizes, latency);
  } else if (o.task == "shared-writer") {
    runSharedWriter(*engine, o.dir, sizes, o.in_fd, o.out_fd);
  } else if (o.task == "shared-reader") {
    runSharedReader(*engine, o.dir, sizes, o.in_fd, o.out_fd);
  } else {
    throw std::invalid_argument("unknown task '" + o.task + "'");
  }
  return 0;
}

// Builds the command line of a child of this same program and copies --quick and --no-latency, so
// the child's sizes and latency passes match the parent's. For example, ("reopen", "lmdb", d)
// gives child --task reopen --engine lmdb --dir d.
std::vector<std::string> childArgs(const std::string& task, const std::string& engine, const fs::path& dir,
                                   const Options& options) {
  std::vector<std::string> args = {"child", "--task", task, "--engine", engine, "--dir", dir.string()};
  if (options.quick) args.emplace_back("--quick");
  if (options.no_latency) args.emplace_back("--no-latency");
  return args;
}

// Engines that take part only in W8 (the string storage's floors and peers).
bool stringOnly(const std::string& engine) {
  // runParent appends these names to the engine list itself, since allEngineNames does not hold
  // them.
  return engine == "manifest-floor" || engine == "manifest-floor-fsync" || engine == "sqlite-full";
}

// Runs one engine's selected workloads per call, each in child processes, and feeds their output
// into the shared report. failures_ adds up over all engines and rounds and decides the exit
// status; the references it holds must outlive it.
class Runner {
 public:
  Runner(const Options& options, Report& report) : options_(options), report_(report) {}

  bool selected(const std::string& workload) const {
    return std::find(options_.workloads.begin(), options_.workloads.end(), workload) != options_.workloads.end();
  }

  // Runs one engine's workloads of one round; a failure is reported and counted,
  // and the other workloads still run.
  void runEngine(const std::string& engine, const fs::path& dir) {
    // quorvi-enc runs W1, W3 and W4 only when W7 is selected, and no other workload; selecting W1,
    // W3 or W4 directly does not affect it.
    const bool enc = engine == "quorvi-enc";
    // script-floor and the string-only engines have no key-value engine behind makeEngine, so they
    // stay out of W1 to W6.
    const bool kv_engine = !stringOnly(engine) && engine != "script-floor";
    // quorvi-enc takes part only in W7, which is W1, W3 and W4 on the encrypted store.
    const bool w134 = enc ? selected("W7") : (selected("W1") || selected("W3") || selected("W4"));
    if (kv_engine && w134) {
      // One insert-read child yields both W1 and W3, and it leaves in w1 the store that the reopen
      // below loads.
      attempt(engine, "W1/W3", [&] { oneChild("insert-read", engine, dir / "w1"); });
      // The flushed floor stands only for the writes that flush (W2, W5).
      if ((selected("W4") || enc) && engine != "hashmap" && engine != "mmap-floor-flushed") {
        // Must follow insert-read because it reopens that store; hashmap keeps nothing on disk, so
        // there is nothing to reopen.
        attempt(engine, "W4", [&] { oneChild("reopen", engine, dir / "w1"); });
      }
    }
    // quorvi-enc's only workload is W7, so it never runs W2 or W5.
    if (kv_engine && !enc && selected("W2")) {
      attempt(engine, "W2", [&] { oneChild("overwrite", engine, dir / "w2"); });
    }
    if (kv_engine && !enc && selected("W5")) {
      attempt(engine, "W5", [&] { oneChild("large", engine, dir / "w5"); });
    }
    // W6: the multi-process engines, and the mapped log with the store's process lock as their floor.
    const bool shared = engine == "quorvi" || engine == "lmdb" || engine == "sqlite" || engine == "mmap-floor";
    if (selected("W6") && shared) {
      attempt(engine, "W6", [&] { sharedPair(engine, dir / "w6"); });
    }
    // Under W8 the name quorvi stands for the string storage; an engine is also skipped when its
    // string engine is not part of the build.
    if (selected("W8") && (engine == "quorvi" || engine == "sqlite" || stringOnly(engine)) &&
        stringEngineAvailable(engine)) {
      attempt(engine, "W8", [&] { oneChild("strings", engine, dir / "w8"); });
    }
    if (selected("W9") && (engine == "quorvi" || engine == "script-floor")) {
      // With no host paths W9 is skipped here without a message, and runParent prints the reason
      // below the table.
      if (const auto paths = hostPaths()) {
        attempt(engine, "W9", [&] {
          // Its output uses the same line format as a child's, so the report reads it the same
          // way.
          report_.addChildOutput(engine, runHostStarts(*paths, engine, dir / "w9",
                                                       options_.quick ? kHostStartsQuick : kHostStarts));
        });
      }
    }
    // Removal errors are ignored. Each engine and round has its own directory, so removing it
    // touches nothing else.
    std::error_code ec;
    if (!options_.keep) fs::remove_all(dir, ec);
  }

  [[nodiscard]] int failures() const { return failures_; }

 private:
  // Prints the label on standard error as progress, then runs f. A std::exception from f is
  // counted and printed, so the other workloads and rounds still run; anything not derived from
  // std::exception passes through.
  template <typename F>
  void attempt(const std::string& engine, const char* what, F&& f) {
    std::fprintf(stderr, " %s", what);
    try {
      f();
    } catch (const std::exception& e) {
      ++failures_;
      std::fprintf(stderr, "\nquorvi-bench: %s %s failed: %s\n", engine.c_str(), what, e.what());
    }
  }

  // When finish throws, nothing is added to the report and attempt counts the failure.
  void oneChild(const std::string& task, const std::string& engine, const fs::path& dir) {
    ChildProcess child(childArgs(task, engine, dir, options_));
    report_.addChildOutput(engine, child.finish());
  }

  // to_reader carries messages from the writer to the reader, and to_writer carries them back.
  // Each child gets the read end of its own pipe as kChildInFd and the write end of the other pipe
  // as kChildOutFd.
  void sharedPair(const std::string& engine, const fs::path& dir) {
    Pipe to_reader;
    Pipe to_writer;
    auto writer_args = childArgs("shared-writer", engine, dir, options_);
    auto reader_args = childArgs("shared-reader", engine, dir, options_);
    for (auto* args : {&writer_args, &reader_args}) {
      args->insert(args->end(),
                   {"--in-fd", std::to_string(kChildInFd), "--out-fd", std::to_string(kChildOutFd)});
    }
    ChildProcess reader(reader_args, {{to_reader.read_fd, kChildInFd}, {to_writer.write_fd, kChildOutFd}});
    ChildProcess writer(writer_args, {{to_writer.read_fd, kChildInFd}, {to_reader.write_fd, kChildOutFd}});
    // Only the children hold the pipes now, so each sees the end of the stream
    // when the other one exits.
    to_reader.closeRead();
    to_reader.closeWrite();
    to_writer.closeRead();
    to_writer.closeWrite();
    // Only the writer's output is recorded; waiting for the reader as well means both processes
    // have ended before the result goes into the report.
    const std::string writer_output = writer.finish();
    (void)reader.finish();
    report_.addChildOutput(engine, writer_output);
  }

  const Options& options_;
  Report& report_;
  int failures_ = 0;
};

// Checks the names, prepares the base directory, runs every engine for every round, then prints
// the report and writes the CSV. Returns kExitUsage for an unknown name, and 1 when a workload
// failed or the temporary directory could not be made.
int runParent(Options options) {
  if (options.workloads.empty()) options.workloads = kWorkloads;
  for (const auto& w : options.workloads) {
    if (std::find(kWorkloads.begin(), kWorkloads.end(), w) == kWorkloads.end()) {
      std::cerr << "quorvi-bench: unknown workload '" << w << "' (W1 to W9)\n";
      return tools::kExitUsage;
    }
  }
  std::vector<std::string> all = allEngineNames();
  // Inserted right after sqlite so that the two appear next to each other in the report's columns.
  all.insert(std::find(all.begin(), all.end(), "sqlite") + 1, "sqlite-full");
  all.emplace_back("manifest-floor");
  all.emplace_back("manifest-floor-fsync");
  all.emplace_back("script-floor");
  std::vector<std::string> engines;
  // An explicit --engines list keeps its given order; any name not in all stops the run with the
  // usage status before anything runs.
  for (const auto& e : options.engines.empty() ? all : options.engines) {
    if (std::find(all.begin(), all.end(), e) == all.end()) {
      std::cerr << "quorvi-bench: unknown engine '" << e << "' (see --help)\n";
      return tools::kExitUsage;
    }
    // Availability is checked by kind: string-only engines against the string build, script-floor
    // by whether the host is found, and the rest against the engine build.
    const bool available = stringOnly(e)         ? stringEngineAvailable(e)
                           : e == "script-floor" ? hostPaths().has_value()
                                                 : engineAvailable(e);
    if (!available) {
      // A missing engine drops out of the default list without a message, but is named when the
      // user asked for it.
      if (!options.engines.empty()) std::cerr << "quorvi-bench: engine '" << e << "' is not available in this build; skipped\n";
      continue;
    }
    engines.push_back(e);
  }

  fs::path base;
  if (options.dir.empty()) {
    // mkdtemp rewrites the trailing XXXXXX in place, so it gets the string's own writable buffer,
    // and pattern then holds the created path.
    std::string pattern = (fs::temp_directory_path() / "quorvi-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("quorvi-bench: mkdtemp");
      return 1;
    }
    base = pattern;
  } else {
    base = options.dir;
    // A given directory is created if needed and is not removed at the end; runEngine still
    // removes each engine's subdirectory unless --keep is given.
    fs::create_directories(base);
  }

  std::cout << "quorvi-bench " << now() << ", " << options.runs << " run(s)" << (options.quick ? ", quick sizes" : "")
            << ", load average " << loadAverage() << "\n"
            << "machine: " << machine() << "\n";
  // Flushed so that the header comes out before the progress lines that go to standard error
  // during the runs.
  std::cout.flush();

  // The rows are kRows, not kWorkloads: W8 has separate set and get rows, and W7 has no row of its
  // own.
  Report report(engines, kRows);
  Runner runner(options, report);
  const auto start = std::chrono::steady_clock::now();
  for (int run = 1; run <= options.runs; ++run) {
    for (const auto& e : engines) {
      std::fprintf(stderr, "run %d/%d %-14s", run, options.runs, e.c_str());
      // Each engine and round gets its own directory, for example base/run2/lmdb, and the rounds
      // go engine after engine.
      runner.runEngine(e, base / ("run" + std::to_string(run)) / e);
      std::fprintf(stderr, "\n");
    }
  }
  // Covers only the runs, not the printing of the report.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only a directory this run created is removed; a --dir directory stays.
  if (!options.keep && options.dir.empty()) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  report.print(std::cout, kKeyLength);
  if (std::find(options.workloads.begin(), options.workloads.end(), "W9") != options.workloads.end() &&
      !hostPaths()) {
    std::cout << "\nW9 (host start-up on the example app): not measured: " << hostMissingReason() << "\n";
  }
  std::cout << "\nfinished " << now() << " after " << static_cast<int>(elapsed) << " s, load average "
            << loadAverage() << "\n";
  // writeCsv throws when the file cannot be written, and runTool reports that with kExitFailed.
  if (!options.csv.empty()) report.writeCsv(options.csv);
  if (runner.failures() > 0) {
    std::cerr << "quorvi-bench: " << runner.failures() << " workload(s) failed\n";
    return 1;
  }
  return 0;
}

// --runs: a whole number from 1 to kMaxRuns.
constexpr int kMaxRuns = 1000;
// from_chars must consume the whole text: "3" passes, while "3x", "0", "-1" and "1001" get the
// message below; an empty message means CLI11 accepts the value.
const CLI::Validator kRunsCheck(
    [](std::string& text) -> std::string {
      int runs = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), runs);
      if (error != std::errc() || end != text.data() + text.size() || runs < 1 || runs > kMaxRuns) {
        return "takes a whole number from 1 to " + std::to_string(kMaxRuns) + ", not '" + text + "'";
      }
      return {};
    },
    "1.." + std::to_string(kMaxRuns));

int runTool(int argc, char** argv) {
  CLI::App app{"The key-value store and the string storage against peer engines and floors.", "quorvi-bench"};
  Options options;
  app.add_option("--runs", options.runs, "rounds of every workload on every engine; medians are reported")
      ->check(kRunsCheck);
  app.add_option("--csv", options.csv,
                 "write engine,workload,ops,seconds,ops_per_s,p50_ns,p99_ns,p999_ns,max_ns (medians) to FILE");
  // The delimiter lets "--workloads W1,W3" give two entries; --engines does the same.
  app.add_option("--workloads", options.workloads, "only these workloads (W1..W9; W7 = the encrypted store)")
      ->delimiter(',');
  app.add_option("--engines", options.engines,
                 "only these engines (quorvi, quorvi-enc, lmdb, lmdb-batch, leveldb, rocksdb, sqlite, sqlite-full, "
                 "hashmap, mmap-floor, mmap-floor-flushed, manifest-floor, manifest-floor-fsync, script-floor)")
      ->delimiter(',');
  app.add_flag("--quick", options.quick, "small sizes: a smoke run whose figures mean little");
  app.add_option("--dir", options.dir, "where the stores are created (default: a new temporary directory)");
  app.add_flag("--keep", options.keep, "keep the stores after the run");
  app.add_flag("--no-latency", options.no_latency,
               "skip the latency passes (each operation of W1, W2, W3, W5 and W8 timed, on stores of their own)");

  ChildOptions child;
  // The parent starts children with this subcommand; its options mirror what childArgs and
  // sharedPair pass.
  CLI::App* sub = app.add_subcommand("child", "runs one task of one engine (internal)");
  sub->group("");  // hidden from --help
  sub->add_option("--task", child.task)->required();
  sub->add_option("--engine", child.engine)->required();
  sub->add_option("--dir", child.dir)->required();
  sub->add_flag("--quick", child.quick);
  sub->add_flag("--no-latency", child.no_latency);
  sub->add_option("--in-fd", child.in_fd);
  sub->add_option("--out-fd", child.out_fd);

  tools::addConventions(app);
  // A returned code means stop now, either because help was printed or because parsing failed.
  if (auto code = tools::parseCommandLine(app, argc, argv)) return *code;
  try {
    // Exactly one path runs: the task of a child, or the whole parent run.
    if (sub->parsed()) return runChild(child);
    return runParent(options);
  } catch (const std::exception& e) {
    // The message says "child" when a child failed, so its standard error can be told apart from
    // the parent's.
    std::cerr << "quorvi-bench" << (sub->parsed() ? " child" : "") << ": " << e.what() << '\n';
    return tools::kExitFailed;
  }
}

}  // namespace
}  // namespace quorvi::bench

int main(int argc, char** argv) {
  // Every write to standard output is checked, up to its close: a report that
  // was cut short makes the exit status 1, with the reason on standard error.
  quorvi::tools::StandardOutputCheck output;
  return output.finish("quorvi-bench", quorvi::bench::runTool(argc, argv));
}
