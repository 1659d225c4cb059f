// A short run of the kill loop per mode, and the loop's own checker on known
// differences (so that a loop that "passes" is known to be able to fail).

#include "tools/crashloop/crash_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/reliability/reliability_util.h"
#include "tools/crashloop/workload.h"

namespace quorvi::reliability {
namespace {

using tools::CrashMode;

struct LoopCase {
  CrashMode mode;
  std::size_t kills;
  std::uint32_t maxDelayMicros;  // long enough for the writers to get work done on a loaded machine
};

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
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashLoopTest,
                         ::testing::Values(LoopCase{CrashMode::kSingleProcess, 100, 20000},
                                           LoopCase{CrashMode::kMultiProcess, 60, 20000},
                                           LoopCase{CrashMode::kEncrypted, 50, 150000},
                                           LoopCase{CrashMode::kPowerLoss, 60, 20000}),
                         [](const auto& p) { return std::string(tools::describe(p.param.mode)); });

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
