#pragma once
// The store's log facility. Reports carry a level (0 debug, 1 info, 2 warning,
// 3 error); reports below the threshold are dropped. A report is one line:
//   [I] <file:line function> message
// handed to quorvi::log::writeLine.
//
// Thread-safety: the threshold is atomic; reporting may happen from any thread.

#include <cstdarg>

namespace quorvi::kvstore {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kNone = 4 };

// The lowest level that is reported; 4 or more reports nothing. Starts at 3.
// A threshold above the ceiling (below) is lowered to it.
void setLogThreshold(int threshold);
[[nodiscard]] int logThreshold();

// The highest threshold anyone may set, for debugging a whole process: the
// host sets it from its log level option before any store is opened, and a
// later setLogThreshold (the registry sets 3 when it is initialised) cannot
// raise the threshold past it. Lowers the current threshold when it is above.
// Starts at 4 (no ceiling).
void setLogThresholdCeiling(int ceiling);

namespace detail {
// Formats and writes one report; used through the KV_LOG_* macros.
void logReport(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
}  // namespace detail

}  // namespace quorvi::kvstore

#define KV_LOG_AT(level, ...)                                                                 \
  do {                                                                                        \
    if (static_cast<int>(level) >= ::quorvi::kvstore::logThreshold())                         \
      ::quorvi::kvstore::detail::logReport(static_cast<int>(level), __FILE__, __LINE__,       \
                                           __func__, __VA_ARGS__);                            \
  } while (0)
#define KV_LOG_DEBUG(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kDebug, __VA_ARGS__)
#define KV_LOG_INFO(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kInfo, __VA_ARGS__)
#define KV_LOG_WARNING(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kWarning, __VA_ARGS__)
#define KV_LOG_ERROR(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kError, __VA_ARGS__)
