#include "kvstore/kv_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log/log_sink.h"

namespace quorvi::kvstore {
namespace {

std::atomic<int> gThreshold{static_cast<int>(LogLevel::kError)};
std::atomic<int> gCeiling{static_cast<int>(LogLevel::kNone)};

char levelLetter(int level) {
  switch (level) {
    case 0: return 'D';
    case 1: return 'I';
    case 2: return 'W';
    case 3: return 'E';
    default: return 'N';
  }
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void setLogThreshold(int threshold) {
  gThreshold.store(std::min(threshold, gCeiling.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

void setLogThresholdCeiling(int ceiling) {
  gCeiling.store(ceiling, std::memory_order_relaxed);
  int current = gThreshold.load(std::memory_order_relaxed);
  while (current > ceiling && !gThreshold.compare_exchange_weak(current, ceiling, std::memory_order_relaxed)) {
  }
}

int logThreshold() { return gThreshold.load(std::memory_order_relaxed); }

namespace detail {

void logReport(int level, const char* file, int line, const char* function, const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  std::string text;
  if (n >= static_cast<int>(sizeof(message))) {
    text.resize(static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(n));
  } else if (n > 0) {
    text.assign(message, static_cast<std::size_t>(n));
  }
  std::string out;
  out.reserve(text.size() + 64);
  out.push_back('[');
  out.push_back(levelLetter(level));
  out.append("] <");
  out.append(baseName(file));
  out.push_back(':');
  out.append(std::to_string(line));
  out.push_back(' ');
  out.append(function);
  out.append("> ");
  out.append(text);
  quorvi::log::writeLine(out);
}

}  // namespace detail
}  // namespace quorvi::kvstore
