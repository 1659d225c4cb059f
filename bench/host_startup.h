#pragma once
// W9: start-up of the host on the example app, up to the run request, against the
// engine floor: a bare runtime (quorvi-js) evaluating the same bundle.
//
// Each start is a fresh process in a fresh container folder. The host is timed
// from the spawn to the example app's line "run quorvi ..." (printed by its root
// component when the run request arrives); the floor from the spawn to the
// bundle's line "registered quorvi" (printed when its evaluation registers the
// component). Both processes must then exit with status 0.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvi::bench {

struct HostPaths {
  std::string host;       // the quorvi executable
  std::string script;     // the quorvi-js executable
  std::string resources;  // the example app's resources folder (main.jsbundle inside)
};

// The paths of this build tree when all three exist, else nothing.
[[nodiscard]] std::optional<HostPaths> hostPaths();

// Why W9 cannot run (for the report), when hostPaths() is empty.
[[nodiscard]] std::string hostMissingReason();

// Runs `starts` starts of `engine` ("quorvi": the host; "script-floor": the bare
// runtime) under `dir`, and returns the child-output lines "result W9 <starts> <seconds>".
[[nodiscard]] std::string runHostStarts(const HostPaths& paths, const std::string& engine,
                                        const std::filesystem::path& dir, int starts);

}  // namespace quorvi::bench
