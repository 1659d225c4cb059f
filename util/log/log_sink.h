#pragma once
// The system log: the one place every subsystem's log lines go.
//
// Finished lines are handed to writeLine(): the stores' leveled reports formatted
// by report.h, the platform stand-ins' "[X] <component> message" lines, and the
// few fixed texts the bundle-facing modules write as they stand (writeLineAt(),
// with the level they have). The host points the log at stderr (the default);
// tests install a CapturingSink to assert on what was reported.
//
// The line threshold drops lines below a level before they reach the sink, so
// that the host's log level hides them whichever subsystem wrote them: a line
// tagged "[D] ", "[I] ", "[W] " or "[E] " has the level of its tag (0 to 3), a
// line written with writeLineAt() the level given; any other line (the fatal
// "[F] ..." line, untagged text) is always written.
//
// Thread-safety: every function here may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::log {

// A destination for finished log lines. write() is called under the log's own
// mutex, so an implementation needs no locking of its own.
class Sink {
 public:
  virtual ~Sink() = default;
  // Receives one line without its trailing newline.
  virtual void write(std::string_view line) = 0;
};

// Writes each line to stderr followed by a newline, unbuffered.
class StderrSink final : public Sink {
 public:
  void write(std::string_view line) override;
};

// Keeps every line in memory; for tests.
class CapturingSink final : public Sink {
 public:
  void write(std::string_view line) override;
  // A copy of the lines received so far.
  [[nodiscard]] std::vector<std::string> lines() const;
  // True when some line contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Replaces the process-wide sink; nullptr restores the stderr sink. Returns the
// previous sink so that a caller can put it back.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);

// Sends one finished line to the current sink, unless its tag's level is below
// the line threshold.
void writeLine(std::string_view line);

// Sends one finished line that carries no tag of its own, as a line of `level`
// (0 debug, 1 info, 2 warning, 3 error): dropped when that is below the line
// threshold, written as it stands otherwise.
void writeLineAt(int level, std::string_view line);

// The level of a line tagged "[D] " (or "[V] "), "[I] ", "[W] " or "[E] ": 0 to
// 3; -1 for any other line.
[[nodiscard]] int taggedLevel(std::string_view line);

// Sets the line threshold (starts at 0: every line is written). Returns the one
// set before, so that a caller can put it back.
int setLineThreshold(int threshold);

// Installs a CapturingSink for the lifetime of the object and restores the
// previous sink afterwards. For tests.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] const CapturingSink& sink() const { return *sink_; }
  [[nodiscard]] CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace quorvi::log
