// A short run of the kill loop per mode, and the loop's own checker on known
// differences (so that a loop that "passes" is known to be able to fail).

#include "tools/crashloop/crash_loop.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include "tests/reliability/reliability_util.h"
#include "stringstore/file_layer.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tools/crashloop/crash_loop_command.h"
#include "tools/crashloop/workload.h"

namespace quorvi::reliability {
namespace {

using tools::CrashMode;

struct LoopCase {
  CrashMode mode;
  std::size_t kills;
  std::uint32_t maxDelayMicros;  // long enough for the writers to get work done on a loaded machine
};

// Printed in the listed test names; without it the case's padding bytes (which vary
// between runs) would be part of every name the test runner registers.
void PrintTo(const LoopCase& c, std::ostream* out) {
  *out << tools::describe(c.mode) << ", " << c.kills << " kills";
}

class CrashLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(CrashLoopTest, EveryAcknowledgedOperationSurvivesAKill) {
  TempDir dir;
  tools::CrashLoopOptions options;
  options.mode = GetParam().mode;
  options.kills = GetParam().kills;
  options.seed = 20261215;
  options.directory = dir.path();
  options.maxDelayMicros = GetParam().maxDelayMicros;
  options.maxValue = 12000;
  const tools::CrashLoopReport report = tools::runCrashLoop(options);
  std::string failures;
  for (const std::string& line : report.failures) failures += line + "\n";
  EXPECT_EQ(report.kills, GetParam().kills);
  EXPECT_GT(report.acknowledged, 0u) << "the writers never got an operation done";
  EXPECT_EQ(report.writerCrashes, 0u) << failures;
  EXPECT_EQ(report.lossyKills, 0u) << failures;
  if (GetParam().mode == CrashMode::kPowerLoss) {
    // The model reaches recovery: some rounds were cut right after a flush,
    // some disks held a write-back copy, and some loads finished from it.
    EXPECT_GT(report.flushCuts, 0u);
    EXPECT_GT(report.copiesFound, 0u);
    EXPECT_GT(report.copyRecoveries, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashLoopTest,
                         ::testing::Values(LoopCase{CrashMode::kSingleProcess, 100, 20000},
                                           LoopCase{CrashMode::kMultiProcess, 60, 20000},
                                           LoopCase{CrashMode::kSurvivors, 40, 20000},
                                           LoopCase{CrashMode::kEncrypted, 50, 150000},
                                           LoopCase{CrashMode::kPowerLoss, 60, 20000},
                                           LoopCase{CrashMode::kStrings, 40, 150000},
                                           LoopCase{CrashMode::kMigration, 45, 20000}),
                         [](const auto& p) { return std::string(tools::describe(p.param.mode)); });

// The command line: bad folders and arguments are refused with exit code 2 and
// a message, and the default work folder does not outlive a passing run.
struct CommandResult {
  int code = 0;
  std::string out;
  std::string err;
};

CommandResult runCommand(const std::vector<std::string>& args) {
  CommandResult result;
  char* outText = nullptr;
  char* errText = nullptr;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  FILE* out = ::open_memstream(&outText, &outSize);
  FILE* err = ::open_memstream(&errText, &errSize);
  result.code = tools::runCrashLoopCommand(args, out, err);
  std::fclose(out);
  std::fclose(err);
  result.out.assign(outText, outSize);
  result.err.assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return result;
}

TEST(CrashLoopCommandTest, RefusesWhatItCannotUse) {
  TempDir dir;
  const std::filesystem::path file = dir.write("notes.txt", "keep me");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* mentions;
  };
  const Case cases[] = {
      {"a file as work folder", {"--dir", file.string(), "--kills", "1"}, "is not a folder"},
      {"a folder below a file", {"--dir", (file / "sub").string(), "--kills", "1"}, "cannot use"},
      {"an unknown mode", {"--mode", "nosuch", "--dir", dir.path().string()}, "unknown mode 'nosuch'"},
      {"an unknown option", {"--bogus"}, "usage: quorvi-crashloop"},
      {"a count that is no number", {"--kills", "many"}, "usage: quorvi-crashloop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = runCommand(c.args);
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(CrashLoopCommandTest, ADefaultWorkFolderIsRemovedWhenTheRunPasses) {
  TempDir dir;
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const CommandResult result = runCommand({"--mode", "strings", "--kills", "2", "--max-delay-us", "2000"});
  if (previous) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("mode strings   kills 2"), std::string::npos) << result.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the work folder was left behind";
}

// Found by the string storage kill loop after 7,803 kills: a writer killed
// between creating its temporary file and renaming it leaves the file behind,
// named after its process id and a per-process counter. Process ids come
// round again, and a later process with the same id then fails to create the
// same name (O_EXCL), which would answer "Failed to write manifest file....
// File exists" to the app. The atomic write takes the next free name.
TEST(StringKillLoopFindingTest, ALeftoverTemporaryFileOfAKilledWriterDoesNotFailLaterWrites) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "storage";
  std::filesystem::create_directories(folder);
  // The name of this process's next temporary file, from the error of a write
  // into a folder that does not exist.
  stringstore::PosixFileLayer files;
  const auto probe = files.writeFileAtomically(dir.path() / "missing" / "manifest.json", "{}");
  ASSERT_FALSE(probe.ok());
  const std::string marker = ".tmp-" + std::to_string(::getpid()) + "-";
  const std::size_t at = probe.description().find(marker);
  ASSERT_NE(at, std::string::npos) << probe.description();
  const unsigned next = static_cast<unsigned>(std::stoul(probe.description().substr(at + marker.size()))) + 1;
  // What killed writers with this process id left behind.
  for (unsigned n = next; n < next + 8; ++n) {
    std::ofstream(folder / (".manifest.json" + marker + std::to_string(n))) << "{\"half\":";
  }
  stringstore::StorageOptions options;
  options.directory = folder;
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  options.shared = std::make_shared<stringstore::SharedState>();
  stringstore::StringStorage storage(std::move(options));
  rapidjson::Document pairs;
  pairs.Parse(R"([["k","v"]])");
  EXPECT_EQ(stringstore::toJson(storage.multiSet(pairs)), "[null]");
}

TEST(CrashLoopCheckerTest, NamesEveryKindOfDifference) {
  tools::StoreModel expected;
  expected.values["k1"] = {0x02, 'h', 'i'};
  expected.values["k2"] = {0x01};
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::uint8_t>> seen;
    bool refused;
    const char* mentions;  // "" when the stores agree
  };
  const Case cases[] = {
      {"same", {{"k1", {0x02, 'h', 'i'}}, {"k2", {0x01}}, {"x9", {0x05}}}, false, ""},
      {"missing key", {{"k1", {0x02, 'h', 'i'}}}, false, "k2 missing"},
      {"torn value", {{"k1", {0x02, 'h', 0}}, {"k2", {0x01}}}, false, "k1 holds"},
      {"short value", {{"k1", {0x02, 'h'}}, {"k2", {0x01}}}, false, "k1 holds"},
      {"unexpected key", {{"k1", {0x02, 'h', 'i'}}, {"k2", {0x01}}, {"k3", {0x01}}}, false, "k3 present"},
      {"did not decode", {{"k1", {0x02, 'h', 'i'}}, {"k2", {0x01}}}, true, "did not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ObservedStore observed{c.seen, c.refused};
    const std::string difference = tools::differenceOf(expected, observed, "k");
    if (*c.mentions == '\0') {
      EXPECT_EQ(difference, "");
    } else {
      EXPECT_NE(difference.find(c.mentions), std::string::npos) << difference;
    }
  }
}

TEST(CrashLoopWorkloadTest, SameSeedSameStreamAndEveryKindOccurs) {
  tools::WorkloadShape shape;
  shape.recrypts = true;
  tools::Workload a(42, shape);
  tools::Workload b(42, shape);
  std::set<tools::OpKind> kinds;
  bool overPage = false;
  for (int i = 0; i < 3000; ++i) {
    const tools::Operation x = a.next();
    const tools::Operation y = b.next();
    ASSERT_EQ(x.kind, y.kind);
    ASSERT_EQ(x.keys, y.keys);
    ASSERT_EQ(x.payload, y.payload);
    kinds.insert(x.kind);
    overPage = overPage || x.payload.size() > 4096;
  }
  EXPECT_EQ(kinds.size(), 7u);
  EXPECT_TRUE(overPage);
}

}  // namespace
}  // namespace quorvi::reliability
