// quorvi-crashloop: kills store writers at random points and checks what
// survives (see crash_loop.h).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "tools/crashloop/crash_loop.h"

int main(int argc, char** argv) {
  CLI::App app{"Kill key-value store writers at random points and check what survives"};
  std::vector<std::string> modes{"single"};
  std::size_t kills = 100;
  std::uint64_t seed = 1;
  std::string directory;
  std::uint32_t maxDelay = 20000;
  std::size_t maxValue = 20000;
  app.add_option("--mode", modes, "single, multi, encrypted, power or all (repeatable)");
  app.add_option("--kills", kills, "kills per mode");
  app.add_option("--seed", seed, "seed of the operation streams and kill delays");
  app.add_option("--dir", directory, "work folder (default: a new folder under the temporary directory)");
  app.add_option("--max-delay-us", maxDelay, "kills fall in [0, this) microseconds after the writer starts");
  app.add_option("--max-value", maxValue, "largest value payload in bytes");
  CLI11_PARSE(app, argc, argv);

  std::vector<quorvi::tools::CrashMode> selected;
  for (const std::string& name : modes) {
    if (name == "all") {
      selected = {quorvi::tools::CrashMode::kSingleProcess, quorvi::tools::CrashMode::kMultiProcess,
                  quorvi::tools::CrashMode::kEncrypted, quorvi::tools::CrashMode::kPowerLoss};
      continue;
    }
    auto mode = quorvi::tools::parseCrashMode(name);
    if (!mode) {
      std::fprintf(stderr, "unknown mode '%s' (single, multi, encrypted, power, all)\n", name.c_str());
      return 2;
    }
    selected.push_back(*mode);
  }
  if (directory.empty()) {
    directory = (std::filesystem::temp_directory_path() / ("quorvi-crashloop-" + std::to_string(::getpid()))).string();
  }
  std::filesystem::create_directories(directory);

  bool lossFree = true;
  for (auto mode : selected) {
    quorvi::tools::CrashLoopOptions options;
    options.mode = mode;
    options.kills = kills;
    options.seed = seed;
    options.directory = directory;
    options.maxDelayMicros = maxDelay > 0 ? maxDelay : 1;
    options.maxValue = maxValue;
    options.onFailure = [](const std::string& line) { std::fprintf(stderr, "LOSS %s\n", line.c_str()); };
    quorvi::tools::CrashLoopReport report;
    try {
      report = quorvi::tools::runCrashLoop(options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", quorvi::tools::describe(mode), e.what());
      return 1;
    }
    std::printf("mode %-9s kills %zu  lossless %zu  lossy %zu  acknowledged ops %zu  in-flight op found done %zu"
                "  writer crashes %zu\n",
                quorvi::tools::describe(mode), report.kills, report.kills - report.lossyKills, report.lossyKills,
                report.acknowledged, report.inFlightApplied, report.writerCrashes);
    std::fflush(stdout);
    lossFree = lossFree && report.lossyKills == 0 && report.writerCrashes == 0;
  }
  return lossFree ? 0 : 1;
}
