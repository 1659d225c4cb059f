#pragma once
// The store's log facility: the store's own reporting entry points (the
// KV_LOG_* macros with printf-style message texts) and its own threshold, over
// the host's one report format and threshold rule (util/log/report.h).
// Reports carry a level (0 debug, 1 info, 2 warning, 3 error); reports below
// the threshold are dropped. A report is one line:
//   [I] <file:line function> message
//
// Thread-safety: the threshold is atomic; reporting may happen from any thread.

#include <cstdarg>

#include "util/log/report.h"

namespace quorvi::kvstore {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kNone = 4 };

// The lowest level that is reported; 4 or more reports nothing. Starts at 3.
// The threshold in force never exceeds the process-wide ceiling (below).
void setLogThreshold(int threshold);
[[nodiscard]] int logThreshold();

// Sets the process-wide ceiling of every subsystem's threshold
// (log::setThresholdCeiling), for debugging a whole process: the host sets it
// from its log level option, and a later setLogThreshold (the registry sets 3
// when it is initialised) cannot raise the threshold in force past it.
void setLogThresholdCeiling(int ceiling);

namespace detail {
// The store's threshold; read by the KV_LOG_* macros.
extern log::Threshold gThreshold;
// Formats and writes one report; used through the KV_LOG_* macros.
void logReport(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
}  // namespace detail

}  // namespace quorvi::kvstore

#define KV_LOG_AT(level, ...)                                                                 \
  do {                                                                                        \
    if (::quorvi::kvstore::detail::gThreshold.reports(static_cast<int>(level)))               \
      ::quorvi::kvstore::detail::logReport(static_cast<int>(level), __FILE__, __LINE__,       \
                                           __func__, __VA_ARGS__);                            \
  } while (0)
#define KV_LOG_DEBUG(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kDebug, __VA_ARGS__)
#define KV_LOG_INFO(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kInfo, __VA_ARGS__)
#define KV_LOG_WARNING(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kWarning, __VA_ARGS__)
#define KV_LOG_ERROR(...) KV_LOG_AT(::quorvi::kvstore::LogLevel::kError, __VA_ARGS__)
