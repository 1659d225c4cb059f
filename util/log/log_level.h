#pragma once
// The log level a program is asked for: 0 debug, 1 info, 2 warning, 3 error.
// The host takes it from --log-level or QUORVI_LOG_LEVEL, quorvi-js from
// QUORVI_LOG_LEVEL; both apply it with applyLogLevel().
//
// Thread-safety: call before other threads log.

#include <optional>
#include <string>

namespace quorvi::log {

struct LevelSetting {
  std::optional<int> level;  // absent: QUORVI_LOG_LEVEL is unset or empty
  std::string error;         // not empty: the variable holds something else than 0 to 3
};

// Reads QUORVI_LOG_LEVEL.
[[nodiscard]] LevelSetting logLevelFromEnvironment();

// Drops every line below `level` whichever subsystem wrote it (the line
// threshold, log_sink.h) and lets no subsystem threshold report below it (the
// ceiling, report.h).
void applyLogLevel(int level);

}  // namespace quorvi::log
