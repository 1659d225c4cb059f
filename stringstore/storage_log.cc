#include "stringstore/storage_log.h"

#include <atomic>
#include <string>

#include "platform/log/log_sink.h"

namespace quorvi::stringstore {
namespace {

std::atomic<LogLevel> threshold{LogLevel::kInfo};

char levelLetter(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return 'T';
    case LogLevel::kDebug: return 'D';
    case LogLevel::kInfo: return 'I';
    case LogLevel::kWarning: return 'W';
    case LogLevel::kError: return 'E';
  }
  return '?';
}

}  // namespace

LogLevel setLogThreshold(LogLevel level) { return threshold.exchange(level); }

void logReport(LogLevel level, std::string_view message, std::source_location where) {
  if (level < threshold.load()) return;
  std::string_view file = where.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line;
  line.reserve(message.size() + file.size() + 16);
  line += '[';
  line += levelLetter(level);
  line += "] <";
  line += file;
  line += ':';
  line += std::to_string(where.line());
  line += "> ";
  line += message;
  log::writeLine(line);
}

}  // namespace quorvi::stringstore
