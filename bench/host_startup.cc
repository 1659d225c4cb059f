/*
 * Finds the host, the bare runtime and the example app's bundle at paths fixed at build time, and
 * times repeated cold starts of either program. `hostPaths()` must yield a value before
 * `runHostStarts` is given its paths; otherwise `hostMissingReason()` explains why. Each start
 * spawns a child in its own numbered home folder under `dir` and is timed only until its marker
 * line appears. The child is then still waited for, untimed.
 */
#include "bench/host_startup.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "bench/child_process.h"

namespace quorvi::bench {
namespace {

// The programs of this build tree (bench/CMakeLists.txt).
constexpr const char* kHost = QUORVI_BENCH_HOST_PATH;
constexpr const char* kScript = QUORVI_BENCH_JS_PATH;
constexpr const char* kResources = QUORVI_BENCH_APP_RESOURCES;

}  // namespace

std::optional<HostPaths> hostPaths() {
  HostPaths paths{kHost, kScript, kResources};
  std::error_code ec;
  // Passing the `error_code` makes a failed check, such as a permission error, count as missing
  // rather than throwing.
  if (!std::filesystem::exists(paths.host, ec) || !std::filesystem::exists(paths.script, ec) ||
      !std::filesystem::exists(std::filesystem::path(paths.resources) / "main.jsbundle", ec)) {
    return std::nullopt;
  }
  return paths;
}

std::string hostMissingReason() {
  return std::string("build the targets quorvi, quorvi-js and quorvi_example_app first (missing: ") + kHost + ", " +
         kScript + " or " + kResources + "/main.jsbundle)";
}

std::string runHostStarts(const HostPaths& paths, const std::string& engine, const std::filesystem::path& dir,
                          int starts) {
  using Clock = std::chrono::steady_clock;
  // Any engine name other than `"quorvi"` runs the script floor.
  const bool host = engine == "quorvi";
  double total = 0;
  for (int i = 0; i < starts; ++i) {
    // For example, `dir/start0`, `dir/start1`, and so on, so no start reuses another's state.
    const std::filesystem::path home = dir / ("start" + std::to_string(i));
    std::filesystem::create_directories(home);
    const auto begin = Clock::now();
    ChildProcess child = host ? ChildProcess(paths.host, {"--resources", paths.resources, "--home", home.string()}, false)
                              : ChildProcess(paths.script, {"--home", home.string(), paths.resources + "/main.jsbundle"},
                                             false);
    const char* marker = host ? "run quorvi" : "registered quorvi";
    const bool seen = child.waitForLine(marker);
    // The time is added even when the marker never came. The throw waits until after `finish()`,
    // so the child is always reaped first.
    total += std::chrono::duration<double>(Clock::now() - begin).count();
    (void)child.finish();  // the rest of the run is not timed, but it must succeed
    if (!seen) throw std::runtime_error(engine + " W9: the output never showed \"" + marker + "\"");
  }
  char line[96];
  // For example, 3 starts totalling 0.42 s give `"result W9 3 0.420000000\n"`.
  std::snprintf(line, sizeof line, "result W9 %d %.9f\n", starts, total);
  return line;
}

}  // namespace quorvi::bench
