#pragma once
// The exit statuses every quorvi command-line tool uses (docs/tools.md).

namespace quorvi::tools {

inline constexpr int kExitOk = 0;        // done
inline constexpr int kExitFailed = 1;    // not found, a check failed, or the operation failed
inline constexpr int kExitUsage = 2;     // bad arguments: nothing was read or written
inline constexpr int kExitDamaged = 3;   // damaged input: content that fails its check or does not parse

// The lines --help ends with.
inline constexpr const char* kExitCodeHelp =
    "Exit status: 0 done, 1 not found or check failed, 2 usage error, 3 damaged input.";

}  // namespace quorvi::tools
