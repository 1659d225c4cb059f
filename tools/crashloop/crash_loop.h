#pragma once
// The kill loop: writer processes run a seeded stream of store operations and
// acknowledge each one over a pipe after it returned; the loop kills them with
// SIGKILL after a random delay, opens the store in a fresh process and checks
// that it loads, that every acknowledged operation is in effect, that nothing
// unacknowledged shows except the one operation each writer had in flight, and
// that no value is torn (every value equals, byte for byte, one that was set).
//
// Modes:
//   single     one writer, single-process store
//   multi      two writers on one multi-process store, each with its own keys
//   survivors  four writers on one multi-process store, each with its own keys;
//              each round kills one to three of them while the others go on
//              writing and reading their own keys back (a survivor that reads
//              back anything but what it wrote ends itself with code 7), and
//              only then the rest
//   encrypted  one writer, encrypted single-process store, re-keying included
//   power      one writer whose files live through a power-loss model
//              (power_cut_env.h): what survives is each file's bytes as of its
//              last flush, under the names its folder's last flush left. Half
//              the rounds cut the power right after a flush the loop chose, the
//              others at a random moment. The store must come back at the state
//              of the last completed sync or a newer one, never garbage.
//   strings    the string storage: one writer of multiSet, multiMerge,
//              multiRemove and clear (string_crash_loop.h)
//   migration  the string storage started from each earlier layout and killed
//              while it migrates (string_crash_loop.h)
//
// The store lives on across kills: each round continues from what the last
// check found. A round whose check fails is counted as lossy, reported, and the
// store is started afresh.
//
// Not thread-safe; forks, so call it from a process without other threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::tools {

enum class CrashMode { kSingleProcess, kMultiProcess, kEncrypted, kPowerLoss, kStrings, kMigration, kSurvivors };

[[nodiscard]] const char* describe(CrashMode mode);
[[nodiscard]] std::optional<CrashMode> parseCrashMode(std::string_view text);

struct CrashLoopOptions {
  CrashMode mode = CrashMode::kSingleProcess;
  std::size_t kills = 100;
  std::uint64_t seed = 1;
  std::string directory;                 // work folder; must exist and be writable
  std::uint32_t maxDelayMicros = 20000;  // kills fall uniformly in [0, maxDelayMicros)
  std::size_t maxValue = 20000;          // largest value payload
  std::uint64_t maxCutFlush = 64;        // power mode: cuts after a flush fall on flush 1 to this one
  // Called with one line per lossy round (and nothing else).
  std::function<void(const std::string&)> onFailure;
};

struct CrashLoopReport {
  std::size_t kills = 0;
  std::size_t lossyKills = 0;           // rounds whose check failed
  std::size_t acknowledged = 0;         // operations acknowledged in all rounds (migration: keys checked)
  std::size_t inFlightApplied = 0;      // rounds where an in-flight operation was found done
  std::size_t writerCrashes = 0;        // writers that died before the kill
  std::size_t survivorOps = 0;          // survivors mode: operations acknowledged after the first kill
  std::size_t finishedBeforeKill = 0;   // migration: starts that had finished when the kill came
  std::size_t flushCuts = 0;            // power: rounds cut right after a chosen flush
  std::size_t copiesFound = 0;          // power: rounds whose disk held a write-back copy
  std::size_t copyRecoveries = 0;       // power: rounds whose check finished a write-back from that copy
  std::vector<std::string> failures;    // the first few failure descriptions
};

// Runs `options.kills` rounds. Failures of the loop itself (fork, pipe) throw
// std::runtime_error with the errno text.
[[nodiscard]] CrashLoopReport runCrashLoop(const CrashLoopOptions& options);

}  // namespace quorvi::tools
