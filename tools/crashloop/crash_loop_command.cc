/*
 * Parses the crash loop's command line with CLI11, turns the mode names into a list of CrashMode
 * values, prepares the work folder, then runs runCrashLoop once per selected mode in that order
 * with the same kill count, seed and folder. Each run prints its summary lines to `out` and its
 * lossy rounds to `err`. Any lossy round or writer crash makes the exit code 1, while usage,
 * folder or loop errors end the command at once with 2.
 */
#include "tools/crashloop/crash_loop_command.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "CLI/CLI.hpp"
#include "tools/crashloop/crash_loop.h"

namespace quorvi::tools {

namespace fs = std::filesystem;

int runCrashLoopCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  CLI::App app{"Kill key-value store and string storage writers at random points and check what survives",
               "quorvi-crashloop"};
  std::vector<std::string> modes{"single"};
  std::size_t kills = 100;
  std::uint64_t seed = 1;
  std::string directory;
  std::uint32_t maxDelay = 20000;
  std::size_t maxValue = 20000;
  app.add_option("--mode", modes, "single, multi, survivors, encrypted, power, strings, migration or all (repeatable)");
  app.add_option("--kills", kills, "kills per mode");
  app.add_option("--seed", seed, "seed of the operation streams and kill delays");
  app.add_option("--dir", directory,
                 "work folder, created when missing and kept afterwards (default: a new folder under the temporary "
                 "directory, removed when every mode passed)");
  CLI::Option* delayOption = app.add_option(
      "--max-delay-us", maxDelay,
      "kills fall in [0, this) microseconds after the writer starts (default 20000; strings: 100000, as each of its "
      "operations flushes files to disk)");
  app.add_option("--max-value", maxValue, "largest value payload in bytes (strings: in UTF-16 units)");
  app.footer("Exit codes: 0 nothing lost, 1 a loss or a writer that died by itself, 2 usage error or unusable folder.");
  // CLI11's vector overload of parse consumes arguments from the back, so it takes them in reverse
  // order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fprintf(out, "%s", app.help().c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(err, "quorvi-crashloop: %s\nusage: quorvi-crashloop [--mode M]... [--kills N] [--seed S] [--dir D] "
                      "[--max-delay-us U] [--max-value B]\n",
                 e.what());
    return 2;
  }

  std::vector<CrashMode> selected;
  for (const std::string& name : modes) {
    // "all" replaces whatever was selected before it, while later names are appended: "--mode
    // single --mode all" runs the seven modes once each, "--mode all --mode single" runs single
    // twice.
    if (name == "all") {
      selected = {CrashMode::kSingleProcess, CrashMode::kMultiProcess, CrashMode::kSurvivors, CrashMode::kEncrypted,
                  CrashMode::kPowerLoss,    CrashMode::kStrings,      CrashMode::kMigration};
      continue;
    }
    auto mode = parseCrashMode(name);
    if (!mode) {
      std::fprintf(err, "quorvi-crashloop: unknown mode '%s' (single, multi, survivors, encrypted, power, strings, migration, all)\n",
                   name.c_str());
      return 2;
    }
    selected.push_back(*mode);
  }

  const bool ownFolder = directory.empty();
  std::error_code ec;
  if (ownFolder) {
    // mkdtemp replaces the trailing XXXXXX in place, so `pattern` afterwards names the folder it
    // created.
    std::string pattern = (fs::temp_directory_path(ec) / "quorvi-crashloop-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(err, "quorvi-crashloop: cannot make a work folder %s: %s\n", pattern.c_str(), std::strerror(errno));
      return 2;
    }
    directory = pattern;
  } else {
    // Only a path that exists as something other than a folder is refused here; a missing one is
    // created next.
    if (fs::exists(directory, ec) && !fs::is_directory(directory, ec)) {
      std::fprintf(err, "quorvi-crashloop: --dir %s is not a folder\n", directory.c_str());
      return 2;
    }
    fs::create_directories(directory, ec);
    // Write and search permission are both needed to create and open files inside the folder.
    if (ec || ::access(directory.c_str(), W_OK | X_OK) != 0) {
      std::fprintf(err, "quorvi-crashloop: cannot use %s as work folder: %s\n", directory.c_str(),
                   ec ? ec.message().c_str() : std::strerror(errno));
      return 2;
    }
  }

  bool lossFree = true;
  for (auto mode : selected) {
    CrashLoopOptions options;
    options.mode = mode;
    options.kills = kills;
    options.seed = seed;
    options.directory = directory;
    // Strings mode gets its longer default only when --max-delay-us was not given; a given value
    // is used as is, and 0 is raised to 1 so the range [0, 1) still holds one delay, with every
    // kill coming at once.
    const std::uint32_t delay = delayOption->count() == 0 && mode == CrashMode::kStrings ? 100000 : maxDelay;
    options.maxDelayMicros = delay > 0 ? delay : 1;
    options.maxValue = maxValue;
    options.onFailure = [err](const std::string& line) { std::fprintf(err, "LOSS %s\n", line.c_str()); };
    CrashLoopReport report;
    try {
      // On an exception the remaining modes are skipped and even a temporary folder is kept, since
      // 2 is returned before the cleanup below.
      report = runCrashLoop(options);
    } catch (const std::exception& e) {
      std::fprintf(err, "quorvi-crashloop: %s: %s\n", describe(mode), e.what());
      std::fprintf(err, "quorvi-crashloop: work folder kept at %s\n", directory.c_str());
      return 2;
    }
    const char* checked = mode == CrashMode::kMigration ? "keys checked" : "acknowledged ops";
    // std::min keeps the lossless count from wrapping around should lossyKills exceed kills.
    std::fprintf(out,
                 "mode %-9s kills %zu  lossless %zu  lossy %zu  %s %zu  in-flight op found done %zu"
                 "  writer crashes %zu\n",
                 describe(mode), report.kills, report.kills - std::min(report.kills, report.lossyKills),
                 report.lossyKills, checked, report.acknowledged, report.inFlightApplied, report.writerCrashes);
    if (mode == CrashMode::kSurvivors) {
      std::fprintf(out, "mode %-9s acknowledged ops of survivors after the others were killed %zu\n", describe(mode),
                   report.survivorOps);
    }
    if (mode == CrashMode::kPowerLoss) {
      std::fprintf(out,
                   "mode %-9s cuts right after a flush %zu  disks with a write-back copy %zu"
                   "  recovered from the copy %zu\n",
                   describe(mode), report.flushCuts, report.copiesFound, report.copyRecoveries);
    }
    if (mode == CrashMode::kMigration) {
      std::fprintf(out, "mode %-9s kills during migration %zu  after it had finished %zu\n", describe(mode),
                   report.kills - report.finishedBeforeKill, report.finishedBeforeKill);
    }
    std::fflush(out);
    // A writer that died by itself fails the run just as a lost operation does.
    lossFree = lossFree && report.lossyKills == 0 && report.writerCrashes == 0;
  }
  // A folder given with --dir is never removed; a temporary one only when every mode passed.
  if (ownFolder && lossFree) {
    fs::remove_all(directory, ec);
  } else if (ownFolder) {
    std::fprintf(err, "quorvi-crashloop: work folder kept for inspection at %s\n", directory.c_str());
  }
  return lossFree ? 0 : 1;
}

}  // namespace quorvi::tools
