#pragma once
// The string storage's log facility: its own reporting entry point and its own
// threshold, over the host's one report format and threshold rule
// (util/log/report.h). A line is the level letter in square brackets, the
// source location in angle brackets and the message:
//   "[E] <error_object.cc:120 log> \nError: {...}"
// Lines below the threshold (default: info) are dropped.
//
// Thread-safety: every function may be called from any thread.

#include <string_view>

#include "util/log/report.h"

namespace quorvi::stringstore {

// The host's levels. Trace is the lowest level, the same as debug.
enum class LogLevel : int { kDebug = 0, kTrace = kDebug, kInfo = 1, kWarning = 2, kError = 3 };

// Sets the lowest level that reaches the log; returns the previous one.
LogLevel setLogThreshold(LogLevel level);

// Writes one report through quorvi::log::writeReport when `level` reaches the threshold.
void logReport(LogLevel level, std::string_view message,
               log::SourceLocation where = log::SourceLocation::current());

}  // namespace quorvi::stringstore
