/*
 * Routes every log line to one process-wide sink, standard error unless replaced, with one mutex
 * serialising writeLine and setSink. CapturingSink keeps lines in memory for inspection, and
 * ScopedCapture installs one for its lifetime, then restores the sink it replaced.
 */
#include "platform/log/log_sink.h"

#include <unistd.h>

#include <cerrno>

namespace quorvi::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Sink>& currentSink() {
  // Created on first use, so a line logged during static initialisation still finds a sink.
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

}  // namespace

void StderrSink::write(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // One write() per line keeps lines from different processes whole.
  const char* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // EINTR retries the same write; any other error drops the rest of the line without reporting
    // it.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void CapturingSink::write(std::string_view line) {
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

// A null argument installs a fresh stderr sink. The swap hands back the previous sink, which
// ScopedCapture keeps so it can restore it.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sinkMutex());
  if (!sink) sink = std::make_shared<StderrSink>();
  std::swap(currentSink(), sink);
  return sink;
}

void writeLine(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  currentSink()->write(line);
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CapturingSink>()), previous_(setSink(sink_)) {}

ScopedCapture::~ScopedCapture() { setSink(previous_); }

}  // namespace quorvi::log
