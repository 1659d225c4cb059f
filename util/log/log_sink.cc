/*
 * Keeps one process-wide sink behind a guard and routes every finished line to it. writeLine takes
 * a line's level from its tag and writeLineAt takes it from the caller. Either one checks that
 * level against an atomic line threshold before sending the line under the guard's lock.
 * ScopedCapture swaps in a capturing sink and puts the previous one back on destruction.
 */
#include "util/log/log_sink.h"

#include <unistd.h>

#include <atomic>

#include "util/posix/file_io.h"
#include "util/sync/guarded.h"

namespace quorvi::log {
namespace {

sync::Guarded<std::shared_ptr<Sink>>& currentSink() {
  // A function-local static built on first call, so the stderr sink is in place before anything
  // else sets one.
  static sync::Guarded<std::shared_ptr<Sink>> sink(std::make_shared<StderrSink>());
  return sink;
}

std::atomic<int> gLineThreshold{0};

void send(std::string_view line) {
  // Under the lock: a sink's write() needs no locking of its own.
  currentSink().with([line](const std::shared_ptr<Sink>& sink) { sink->write(line); });
}

}  // namespace

void StderrSink::write(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // One write() per line keeps lines from different processes whole.
  (void)posix::writeFully(STDERR_FILENO, buffer);
}

void CapturingSink::write(std::string_view line) {
  // The sink's own mutex is still needed, because lines(), contains() and clear() are called
  // outside the log's lock.
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CapturingSink::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
  // Null is replaced here, so send() is never handed a null sink to dereference.
  if (!sink) sink = std::make_shared<StderrSink>();
  return currentSink().exchange(std::move(sink));
}

int taggedLevel(std::string_view line) {
  // "[W] disk full" gives 2. "[F] ...", "[W]x" or a line shorter than four bytes gives -1, which
  // writeLine never filters.
  if (line.size() < 4 || line[0] != '[' || line[2] != ']' || line[3] != ' ') return -1;
  switch (line[1]) {
    case 'D': case 'V': return 0;
    case 'I': return 1;
    case 'W': return 2;
    case 'E': return 3;
    default: return -1;
  }
}

int setLineThreshold(int threshold) { return gLineThreshold.exchange(threshold, std::memory_order_relaxed); }

void writeLine(std::string_view line) {
  const int level = taggedLevel(line);
  if (level >= 0 && level < gLineThreshold.load(std::memory_order_relaxed)) return;
  send(line);
}

void writeLineAt(int level, std::string_view line) {
  if (level < gLineThreshold.load(std::memory_order_relaxed)) return;
  send(line);
}

// sink_ is declared first, so it exists before previous_ is initialised by installing it.
ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CapturingSink>()), previous_(setSink(sink_)) {}

ScopedCapture::~ScopedCapture() { setSink(previous_); }

}  // namespace quorvi::log
