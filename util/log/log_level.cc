/*
 * Reads the requested log level from the environment and applies one level to both the line
 * threshold and the subsystem threshold ceiling.
 */
#include "util/log/log_level.h"

#include <cstdlib>
#include <string_view>

#include "util/log/log_sink.h"
#include "util/log/report.h"

namespace quorvi::log {

LevelSetting logLevelFromEnvironment() {
  const char* text = std::getenv("QUORVI_LOG_LEVEL");
  if (text == nullptr || *text == '\0') return {};
  const std::string_view value(text);
  // Only a single digit from 0 to 3 is accepted, so "10", "-1" or " 2" give an error and no level.
  if (value.size() != 1 || value[0] < '0' || value[0] > '3') {
    return {std::nullopt, "QUORVI_LOG_LEVEL=" + std::string(value) +
                              " is out of range: 0 (debug), 1 (info), 2 (warning) or 3 (error)"};
  }
  return {value[0] - '0', {}};
}

void applyLogLevel(int level) {
  (void)setLineThreshold(level);
  setThresholdCeiling(level);
}

}  // namespace quorvi::log
