#pragma once
// The quorvi-crashloop command line: options, the runs they ask for, the
// summary lines and the exit code (0 nothing lost, 1 a loss or a writer that
// died by itself, 2 a usage error or an unusable work folder).
//
// Without --dir the loop works in a new folder under the temporary directory
// and removes it when every mode passed; when one did not, the folder is kept
// for inspection and its path printed. A folder given with --dir is kept.
//
// Not thread-safe; forks (crash_loop.h).

#include <cstdio>
#include <string>
#include <vector>

namespace quorvi::tools {

// Runs the command with `args` (without the program name), writing the summary
// to `out` and errors to `err`; returns the exit code.
[[nodiscard]] int runCrashLoopCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace quorvi::tools
