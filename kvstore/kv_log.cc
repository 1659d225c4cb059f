/*
 * Implements the store's threshold setters and getter and formats KV_LOG_* reports before passing
 * them to the host's writer.
 */
#include "kvstore/kv_log.h"

#include <cstdio>
#include <string>

namespace quorvi::kvstore {

void setLogThreshold(int threshold) { (void)detail::gThreshold.set(threshold); }

void setLogThresholdCeiling(int ceiling) { log::setThresholdCeiling(ceiling); }

int logThreshold() { return detail::gThreshold.get(); }

namespace detail {

// Starts at error (3), so only error reports pass until a setter lowers it.
constinit log::Threshold gThreshold{static_cast<int>(LogLevel::kError)};

void logReport(int level, const char* file, int line, const char* function, const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  std::string text;
  // vsnprintf returns the full length needed: a 600-character message gets a second pass into a
  // 601-byte string, whose terminator is then dropped. A negative n leaves the text empty.
  if (n >= static_cast<int>(sizeof(message))) {
    text.resize(static_cast<std::size_t>(n) + 1);
    // The first pass used up args, so it is started again.
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.assign(message, static_cast<std::size_t>(n));
  }
  log::writeReport(level, file, static_cast<unsigned>(line), function, text);
}

}  // namespace detail
}  // namespace quorvi::kvstore
