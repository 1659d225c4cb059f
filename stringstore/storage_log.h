#pragma once
// The string storage's lines in the system log.
//
// A line is the level letter in square brackets, the source location in angle
// brackets and the message:  "[E] <string_storage.cc:120> \nError: {...}".
// Lines below the threshold (default: info) are dropped.
//
// Thread-safety: every function may be called from any thread.

#include <source_location>
#include <string_view>

namespace quorvi::stringstore {

enum class LogLevel { kTrace = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4 };

// Sets the lowest level that reaches the log; returns the previous one.
LogLevel setLogThreshold(LogLevel level);

// Writes one report through quorvi::log::writeLine when `level` reaches the threshold.
void logReport(LogLevel level, std::string_view message,
               std::source_location where = std::source_location::current());

}  // namespace quorvi::stringstore
