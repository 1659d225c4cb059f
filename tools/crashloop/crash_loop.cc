#include "tools/crashloop/crash_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "kvstore/store_naming.h"
#include "kvstore/store_registry.h"
#include "kvstore/write_back_copy.h"
#include "util/posix/unique_fd.h"
#include "tools/crashloop/child_process.h"
#include "tools/crashloop/power_cut_env.h"
#include "tools/crashloop/string_crash_loop.h"
#include "tools/crashloop/workload.h"

namespace quorvi::tools {

namespace {

namespace fs = std::filesystem;
using kvstore::StoreMode;

constexpr const char* kIdentifier = "crash.store";
constexpr const char* kInitialKey = "first-key-16byte";
constexpr std::size_t kFailuresKept = 20;

using posix::UniqueFd;

struct Writer {
  std::string prefix;
  StoreModel model;                 // after every acknowledged operation
  std::vector<StoreModel> history;  // power mode: the states since the last completed sync
  std::optional<Workload> workload; // this round's stream, in step with the acknowledgements
  UniqueFd acks;
  pid_t pid = -1;
  bool open = false;
};

// The exit code of a survivor whose own keys read back otherwise than it wrote.
constexpr int kSelfCheckFailed = 7;

// Whether `store` holds exactly `model`'s keys with `prefix`: after every
// operation the key it touched, and every 16 operations all of them.
bool ownKeysHold(kvstore::StoreInstance& store, const StoreModel& model, const Operation& op,
                 const std::string& prefix, std::uint64_t done) {
  const auto holds = [&](const std::string& key) {
    const auto found = model.values.find(key);
    const auto raw = store.getRaw(key);
    return found == model.values.end() ? !raw.has_value() : raw == found->second;
  };
  for (const std::string& key : op.keys) {
    if (!holds(key)) return false;
  }
  if (done % 16 != 0) return true;
  std::size_t own = 0;
  for (const std::string& key : store.allKeys()) {
    if (!key.starts_with(prefix)) continue;
    ++own;
    if (!holds(key)) return false;
  }
  return own == model.values.size();
}

// Power mode: the disk image the writer keeps, and the flush after which it
// cuts the power itself (0: the loop kills it at a moment of its choosing).
struct PowerCut {
  std::string image;
  std::uint64_t afterFlush = 0;
};

[[noreturn]] void runWriter(const std::string& root, StoreMode mode, const std::optional<std::string>& key,
                            Workload workload, int ackFd, const std::optional<PowerCut>& power,
                            const std::optional<StoreModel>& selfCheck) {
  try {
    std::optional<PowerCutEnv> env;
    kvstore::StoreRegistry registry;
    registry.initialize(root, 4);
    if (power) {
      env.emplace(root, power->image, power->afterFlush);
      registry.setEnv(&*env);
    }
    auto store = registry.open(kvstore::OpenOptions{kIdentifier, key, root, mode, 0});
    std::optional<StoreModel> model = selfCheck;
    for (std::uint64_t done = 1;; ++done) {
      const Operation op = workload.next();
      const bool succeeded = applyToStore(*store, op);
      if (model) {
        model->apply(op, succeeded, workload.shape().keyPrefix);
        if (!ownKeysHold(*store, *model, op, workload.shape().keyPrefix, done)) ::_exit(kSelfCheckFailed);
      }
      const char ack = succeeded ? 1 : 0;
      if (::write(ackFd, &ack, 1) != 1) ::_exit(3);
    }
  } catch (...) {
    ::_exit(4);
  }
}

// Opens the store in a fresh process and finds, for every writer, the first of
// its candidate states that the store holds. "OK r c0 c1 ..." or "FAIL why",
// where r is 1 when the first load finished a write-back from its copy.
std::string checkStore(const std::string& root, StoreMode mode, const std::vector<Writer>& writers,
                       const std::vector<std::vector<StoreModel>>& candidates) {
  return inChild([&]() -> std::string {
    std::vector<std::optional<std::string>> keys;
    for (const auto& list : candidates) {
      for (const StoreModel& c : list) {
        if (std::find(keys.begin(), keys.end(), c.encryptionKey) == keys.end()) keys.push_back(c.encryptionKey);
      }
    }
    std::string firstDifference;
    std::optional<bool> recovered;
    for (const auto& key : keys) {
      // Each trial opens the store as a new process would; a wrong key only
      // reads as empty and writes nothing.
      const ObservedStore seen = observeStore(root, kIdentifier, mode, key);
      if (!recovered) recovered = seen.writeBackCompleted;
      std::string choices;
      bool all = true;
      for (std::size_t w = 0; w < writers.size(); ++w) {
        int chosen = -1;
        for (std::size_t i = 0; i < candidates[w].size() && chosen < 0; ++i) {
          if (candidates[w][i].encryptionKey != key) continue;
          const std::string difference = differenceOf(candidates[w][i], seen, writers[w].prefix);
          if (difference.empty()) {
            chosen = static_cast<int>(i);
          } else if (firstDifference.empty()) {
            firstDifference = "writer " + writers[w].prefix + ", state " + std::to_string(i) + " of " +
                              std::to_string(candidates[w].size()) + ": " + difference;
          }
        }
        if (chosen < 0) all = false;
        choices += " " + std::to_string(chosen);
      }
      if (all) return std::string("OK ") + (*recovered ? "1" : "0") + choices;
    }
    return "FAIL " + firstDifference +
           (recovered.value_or(false) ? " (the load finished a write-back from its copy)" : "");
  });
}

}  // namespace

const char* describe(CrashMode mode) {
  switch (mode) {
    case CrashMode::kSingleProcess: return "single";
    case CrashMode::kMultiProcess: return "multi";
    case CrashMode::kEncrypted: return "encrypted";
    case CrashMode::kPowerLoss: return "power";
    case CrashMode::kStrings: return "strings";
    case CrashMode::kMigration: return "migration";
    case CrashMode::kSurvivors: return "survivors";
  }
  return "?";
}

std::optional<CrashMode> parseCrashMode(std::string_view text) {
  for (CrashMode mode : {CrashMode::kSingleProcess, CrashMode::kMultiProcess, CrashMode::kEncrypted,
                         CrashMode::kPowerLoss, CrashMode::kStrings, CrashMode::kMigration, CrashMode::kSurvivors}) {
    if (text == describe(mode)) return mode;
  }
  return std::nullopt;
}

CrashLoopReport runCrashLoop(const CrashLoopOptions& options) {
  if (options.mode == CrashMode::kStrings) return runStringWriterLoop(options);
  if (options.mode == CrashMode::kMigration) return runStringMigrationLoop(options);
  CrashLoopReport report;
  const fs::path base = fs::path(options.directory) / describe(options.mode);
  const fs::path root = base / "root";
  const fs::path image = base / "disk-image";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(root);
  const bool power = options.mode == CrashMode::kPowerLoss;
  const bool survivors = options.mode == CrashMode::kSurvivors;
  const StoreMode storeMode = options.mode == CrashMode::kMultiProcess || survivors ? StoreMode::kMultiProcess
                                                                                    : StoreMode::kSingleProcess;
  const std::optional<std::string> initialKey =
      options.mode == CrashMode::kEncrypted ? std::optional<std::string>(kInitialKey) : std::nullopt;
  const std::vector<std::string> files = {kIdentifier, kvstore::metaPathOf(kIdentifier),
                                          kvstore::writeBackPathOf(kIdentifier)};

  std::vector<Writer> writers(survivors ? 4 : options.mode == CrashMode::kMultiProcess ? 2 : 1);
  for (std::size_t w = 0; w < writers.size(); ++w) {
    writers[w].prefix = writers.size() == 1 ? "k" : std::string(1, static_cast<char>('a' + w));
    writers[w].model.encryptionKey = initialKey;
  }
  std::mt19937_64 random(mix(options.seed));

  for (std::size_t round = 0; round < options.kills; ++round) {
    // Power mode: the files as the last check left them are on disk (the
    // machine was shut down cleanly). Half the rounds the writer cuts the power
    // right after a flush the loop chose, the others the loop kills it at a
    // random moment.
    std::optional<PowerCut> cut;
    if (power) {
      captureDiskImage(root.string(), image.string());
      cut.emplace();
      cut->image = image.string();
      if (random() % 2 == 0) cut->afterFlush = 1 + random() % options.maxCutFlush;
    }
    for (std::size_t w = 0; w < writers.size(); ++w) {
      Writer& writer = writers[w];
      WorkloadShape shape;
      shape.keyPrefix = writer.prefix;
      shape.clears = writers.size() == 1;
      shape.recrypts = options.mode == CrashMode::kEncrypted;
      shape.maxValue = options.maxValue;
      writer.workload.emplace(mix(options.seed ^ mix(round * 2 + w + 1)), shape);
      writer.history.assign(1, writer.model);
      auto [readEnd, writeEnd] = makePipe();
      const pid_t pid = ::fork();
      if (pid < 0) throw systemError("fork");
      if (pid == 0) {
        readEnd.reset();
        runWriter(root.string(), storeMode, writer.model.encryptionKey, *writer.workload, writeEnd.get(),
                  cut,
                  survivors ? std::optional<StoreModel>(writer.model) : std::nullopt);
      }
      writer.pid = pid;
      writer.acks = std::move(readEnd);
      writer.open = true;
    }

    // Take in acknowledgements until the kill is due. One round in eight kills
    // early, while the writers are still opening and loading the store.
    // A writer that cuts the power itself is given a minute to reach its flush.
    const std::uint32_t limit = random() % 8 == 0 ? 300 : options.maxDelayMicros;
    const auto deadline = std::chrono::steady_clock::now() + (cut && cut->afterFlush != 0
                                                                  ? std::chrono::microseconds(60'000'000)
                                                                  : std::chrono::microseconds(random() % limit));
    auto takeAcks = [&](Writer& writer) {
      char buffer[4096];
      const ssize_t n = ::read(writer.acks.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) return;
      if (n <= 0) {
        writer.open = false;
        return;
      }
      for (ssize_t i = 0; i < n; ++i) {
        const Operation op = writer.workload->next();
        writer.model.apply(op, buffer[i] != 0, writer.prefix);
        ++report.acknowledged;
        // A sync that reported a failure made nothing durable.
        if (power && op.kind == OpKind::kSync && buffer[i] != 0) writer.history.clear();
        if (power) writer.history.push_back(writer.model);
      }
    };
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
      timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      std::vector<pollfd> fds;
      for (Writer& writer : writers) {
        if (writer.open) fds.push_back(pollfd{writer.acks.get(), POLLIN, 0});
      }
      if (fds.empty()) break;
      const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (ready < 0 && errno != EINTR) throw systemError("ppoll");
      for (Writer& writer : writers) {
        for (const pollfd& p : fds) {
          if (p.fd == writer.acks.get() && p.revents != 0) takeAcks(writer);
        }
      }
    }
    std::string crash;
    const auto killWriter = [&](Writer& writer) {
      ::kill(writer.pid, SIGKILL);
      int status = 0;
      while (::waitpid(writer.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        ++report.writerCrashes;
        crash = "writer " + writer.prefix + " ended by itself (status " + std::to_string(status) +
                (WIFEXITED(status) && WEXITSTATUS(status) == kSelfCheckFailed ? ": its own keys read back changed"
                                                                              : "") +
                ")";
      }
      while (writer.open) takeAcks(writer);
      writer.acks.reset();
      writer.pid = -1;
    };
    if (survivors) {
      // Kill one to three writers; the others go on until each has had a few
      // more operations acknowledged, taking in what the killed ones left.
      const std::uint64_t killed = 1 + random() % ((1u << writers.size()) - 2);
      for (std::size_t w = 0; w < writers.size(); ++w) {
        if ((killed >> w) & 1) killWriter(writers[w]);
      }
      const std::size_t acknowledged = report.acknowledged;
      std::vector<std::size_t> counts(writers.size(), 0);
      const auto acked = [&](Writer& writer) {
        const std::size_t was = report.acknowledged;
        takeAcks(writer);
        counts[static_cast<std::size_t>(&writer - writers.data())] += report.acknowledged - was;
      };
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        std::vector<pollfd> fds;
        for (std::size_t w = 0; w < writers.size(); ++w) {
          if (writers[w].pid > 0 && writers[w].open && counts[w] < 3) {
            fds.push_back(pollfd{writers[w].acks.get(), POLLIN, 0});
          }
        }
        if (fds.empty()) break;
        if (std::chrono::steady_clock::now() >= giveUp) {
          crash = "a survivor made no progress for 30 s after the others were killed";
          ++report.writerCrashes;
          break;
        }
        const int ready = ::poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) throw systemError("poll");
        for (Writer& writer : writers) {
          for (const pollfd& p : fds) {
            if (p.fd == writer.acks.get() && p.revents != 0) acked(writer);
          }
        }
      }
      report.survivorOps += report.acknowledged - acknowledged;
    }
    for (Writer& writer : writers) {
      if (writer.pid > 0) killWriter(writer);
    }
    ++report.kills;

    bool copyFound = false;
    if (power) {
      if (cut->afterFlush != 0 && flushesOfDiskImage(image.string()) == cut->afterFlush) ++report.flushCuts;
      restoreDiskImage(image.string(), root.string());
      copyFound = kvstore::writeBackCopyPresent(kvstore::Env::posix(), (root / kvstore::writeBackPathOf(kIdentifier)).string());
      if (copyFound) ++report.copiesFound;
    }
    // Candidates: the acknowledged state, then that state with the operation in
    // flight done (power mode: any state since the last completed sync).
    std::vector<std::vector<StoreModel>> candidates;
    std::vector<OpKind> inFlightKinds;
    for (Writer& writer : writers) {
      const Operation inFlight = writer.workload->next();
      inFlightKinds.push_back(inFlight.kind);
      StoreModel done = writer.model;
      done.apply(inFlight, true, writer.prefix);
      std::vector<StoreModel> list;
      if (power) {
        list.assign(writer.history.rbegin(), writer.history.rend());
      } else {
        list.push_back(writer.model);
      }
      list.push_back(std::move(done));
      candidates.push_back(std::move(list));
    }
    const std::string verdict = crash.empty() ? checkStore(root.string(), storeMode, writers, candidates)
                                              : "FAIL " + crash;
    if (verdict.starts_with("OK")) {
      std::size_t w = 0;
      char* p = nullptr;
      if (std::strtol(verdict.c_str() + 2, &p, 10) == 1) ++report.copyRecoveries;
      bool applied = false;
      while (w < writers.size()) {
        char* end = nullptr;
        const long chosen = std::strtol(p, &end, 10);
        p = end;
        writers[w].model = candidates[w][static_cast<std::size_t>(chosen)];
        if (static_cast<std::size_t>(chosen) + 1 == candidates[w].size() && candidates[w].size() > 1 &&
            !(candidates[w].back() == candidates[w][candidates[w].size() - 2])) {
          applied = true;
        }
        ++w;
      }
      if (applied) ++report.inFlightApplied;
      continue;
    }
    ++report.lossyKills;
    std::string line = std::string(describe(options.mode)) + " round " + std::to_string(round) + " (seed " +
                       std::to_string(options.seed) + "): " + verdict.substr(std::min<std::size_t>(5, verdict.size()));
    for (std::size_t w = 0; w < writers.size(); ++w) {
      line += std::string("; in flight for ") + writers[w].prefix + ": " + describe(inFlightKinds[w]);
    }
    if (power) {
      // The disk the check found is kept for a test or a closer look.
      const fs::path kept = base / ("lost-round-" + std::to_string(round));
      fs::copy(image, kept, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      line += "; power cut " + (cut->afterFlush != 0 ? "after flush " + std::to_string(cut->afterFlush)
                                                     : std::string("at a kill")) +
              (copyFound ? ", a write-back copy on disk" : ", no write-back copy on disk") +
              "; disk image kept in " + kept.string() + (ec ? " (copy failed: " + ec.message() + ")" : "");
    }
    if (options.onFailure) options.onFailure(line);
    if (report.failures.size() < kFailuresKept) report.failures.push_back(line);
    // Start afresh so that later rounds test something again.
    for (const std::string& name : files) {
      fs::remove(root / name, ec);
    }
    for (Writer& writer : writers) {
      writer.model = StoreModel{};
      writer.model.encryptionKey = initialKey;
    }
  }
  return report;
}

}  // namespace quorvi::tools
