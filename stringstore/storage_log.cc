/*
 * Filters reports through one process-wide threshold that starts at info.
 */
#include "stringstore/storage_log.h"

namespace quorvi::stringstore {
namespace {

// constinit fixes the start value at compile time, before any other static initialisation runs.
constinit log::Threshold threshold{static_cast<int>(LogLevel::kInfo)};

}  // namespace

LogLevel setLogThreshold(LogLevel level) {
  return static_cast<LogLevel>(threshold.set(static_cast<int>(level)));
}

void logReport(LogLevel level, std::string_view message, log::SourceLocation where) {
  // kTrace shares kDebug's number, so both pass or drop together.
  if (!threshold.reports(static_cast<int>(level))) return;
  log::writeReport(static_cast<int>(level), message, where);
}

}  // namespace quorvi::stringstore
