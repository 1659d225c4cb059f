/*
 * Tests the report line: a level letter, then the file's base name, the line and a short function
 * name in angle brackets, then the text. shortFunctionName cuts a full signature to the bare name.
 * writeReport sends one such line to the log sink. Threshold objects follow a shared ceiling set
 * with setThresholdCeiling.
 */
#include "util/log/report.h"

#include <gtest/gtest.h>

#include "util/log/log_sink.h"

namespace quorvi::log {
namespace {

TEST(ReportTest, LineFormat) {
  struct Case {
    const char* name;
    int level;
    const char* file;
    const char* expected;
  };
  // Levels 0 to 3 give D, I, W and E, any other value (negatives included) gives N, and the path
  // keeps only what follows the last slash.
  const Case cases[] = {
      {"debug, path cut to its base name", 0, "/src/kvstore/mapped_file.cc", "[D] <mapped_file.cc:42 open> text"},
      {"info", 1, "a.cc", "[I] <a.cc:42 open> text"},
      {"warning", 2, "a.cc", "[W] <a.cc:42 open> text"},
      {"error", 3, "a.cc", "[E] <a.cc:42 open> text"},
      {"any other level", 7, "a.cc", "[N] <a.cc:42 open> text"},
      {"negative level", -1, "a.cc", "[N] <a.cc:42 open> text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatReport(c.level, c.file, 42, "open", "text"), c.expected);
  }
}

TEST(ReportTest, ShortFunctionName) {
  EXPECT_EQ(shortFunctionName("void quorvi::stringstore::ErrorObject::log(std::source_location) const"), "log");
  EXPECT_EQ(shortFunctionName("int main()"), "main");
  EXPECT_EQ(shortFunctionName("loadStore"), "loadStore");
  // The cut stops at the first "(", even inside a lambda's name, which leaves "<lambda".
  EXPECT_EQ(shortFunctionName("quorvi::ns::<lambda(int)>"), "<lambda");
}

TEST(ReportTest, ReportFromASourceLocationNamesTheFunction) {
  ScopedCapture capture;
  writeReport(3, "message", SourceLocation::current());
  ASSERT_EQ(capture.sink().lines().size(), 1u);
  const std::string line = capture.sink().lines()[0];
  EXPECT_EQ(line.rfind("[E] <report_test.cc:", 0), 0u) << line;
  // Within a gtest TEST the enclosing function is the generated TestBody method.
  EXPECT_NE(line.find(" TestBody> message"), std::string::npos) << line;
}

TEST(ReportTest, ThresholdsAreLoweredByTheCeilingAndRestoredWithoutIt) {
  Threshold storeA{3};
  Threshold storeB{1};
  EXPECT_FALSE(storeA.reports(2));
  EXPECT_TRUE(storeA.reports(3));
  EXPECT_TRUE(storeB.reports(1));
  EXPECT_FALSE(storeB.reports(0));

  // A ceiling of 0 lowers both thresholds to 0. set(3) then returns the value asked for, but get
  // and reports still use the ceiling.
  setThresholdCeiling(0);
  EXPECT_EQ(storeA.get(), 0);
  EXPECT_EQ(storeB.get(), 0);
  EXPECT_TRUE(storeA.reports(0));
  // Setting a threshold above the ceiling keeps the ceiling in force.
  EXPECT_EQ(storeA.set(3), 3);
  EXPECT_TRUE(storeA.reports(0));

  // kSilent as the ceiling stops the capping, so each threshold reads its own value again,
  // including storeA's 3 set while capped.
  setThresholdCeiling(kSilent);
  EXPECT_EQ(storeA.get(), 3);
  EXPECT_EQ(storeB.get(), 1);
  storeA.set(kSilent);
  EXPECT_FALSE(storeA.reports(3));
}

}  // namespace
}  // namespace quorvi::log
