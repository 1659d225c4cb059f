#pragma once
// Leveled reports: the one line format and threshold rule of every subsystem
// that logs with a level and a source location (the key-value store and the
// string storage).
//
// Levels are 0 debug, 1 info, 2 warning, 3 error. A report is one line of the
// system log (writeLine in log_sink.h):
//   [E] <record_decoder.cc:120 decodeAll> message
// the level letter in square brackets ("D", "I", "W", "E" for levels 0 to 3,
// "N" for any other number), then the source file's base name, the line and
// the function in angle brackets, then the message as given.
//
// Each subsystem keeps its own Threshold (the stores start at different ones);
// reports below it are dropped, and a threshold of 4 or more reports nothing.
// Above every threshold sits one process-wide ceiling, set by the host from its
// log level option: no threshold is in force above it, so lowering it shows
// debugging lines from every subsystem at once.
//
// Thread-safety: every function may be called from any thread.

#include <atomic>
#include <string>
#include <string_view>

#include "util/log/source_location.h"

namespace quorvi::log {

enum class Level : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// A threshold that reports nothing.
inline constexpr int kSilent = 4;

// The letter of `level` in a report line: D, I, W, E, or N for any other number.
[[nodiscard]] char levelLetter(int level);

// The bare name of a function from SourceLocation::function_name(), which
// may be a whole signature ("void quorvi::ns::Type::name(int)" becomes "name").
[[nodiscard]] std::string_view shortFunctionName(std::string_view signature);

// The report line, without its trailing newline. `file` may be a whole path:
// only its base name is written.
[[nodiscard]] std::string formatReport(int level, std::string_view file, unsigned line,
                                       std::string_view function, std::string_view message);

// Formats a report and hands it to the system log, whatever the thresholds;
// callers check Threshold::reports() first.
void writeReport(int level, std::string_view file, unsigned line, std::string_view function,
                 std::string_view message);
// The same for a report made at `where`.
void writeReport(int level, std::string_view message, const SourceLocation& where);

// Writes `text` to the system log as it stands, with no tag and no location:
// the fixed texts a module writes word for word ("Installing global..."). It
// counts as a line of `level`, so the host's log level hides it as it hides a
// report of that level (log_sink.h, line threshold); no subsystem threshold
// applies.
void writeText(Level level, std::string_view text);

// Sets the process-wide ceiling (starts at kSilent: no ceiling). Every
// threshold in force is at most the ceiling from then on.
void setThresholdCeiling(int ceiling);
[[nodiscard]] int thresholdCeiling();

// One subsystem's threshold: the lowest level it reports.
class Threshold {
 public:
  constexpr explicit Threshold(int initial) : value_(initial) {}
  Threshold(const Threshold&) = delete;
  Threshold& operator=(const Threshold&) = delete;

  // Sets the threshold; returns the one set before (as set, before the ceiling).
  int set(int threshold) { return value_.exchange(threshold, std::memory_order_relaxed); }
  // The threshold in force: the one set, lowered to the ceiling.
  [[nodiscard]] int get() const {
    const int own = value_.load(std::memory_order_relaxed);
    const int ceiling = thresholdCeiling();
    return own < ceiling ? own : ceiling;
  }
  // True when a report at `level` passes.
  [[nodiscard]] bool reports(int level) const { return level >= get(); }

 private:
  std::atomic<int> value_;
};

}  // namespace quorvi::log
