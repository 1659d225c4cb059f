/*
 * Checks the process-wide log sink: setSink swaps in a sink and returns the one it replaced.
 * ScopedCapture collects lines only while it lives and then puts the earlier sink back.
 */
#include "platform/log/log_sink.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvi::log {
namespace {

TEST(LogSinkTest, ScopedCaptureCollectsLinesAndRestoresPreviousSink) {
  auto outer = std::make_shared<CapturingSink>();
  auto previous = setSink(outer);
  {
    ScopedCapture capture;
    writeLine("inside");
    EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{"inside"});
    EXPECT_TRUE(capture.sink().contains("nsid"));
    EXPECT_FALSE(capture.sink().contains("outside"));
  }
  writeLine("outside");
  EXPECT_EQ(outer->lines(), std::vector<std::string>{"outside"});
  // Restores whatever sink was active before this test.
  setSink(previous);
}

TEST(LogSinkTest, LinesFromManyThreadsStayWhole) {
  ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) writeLine("thread " + std::to_string(t) + " line");
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 800u);
  // 4 threads of 200 lines give 800, and equal lengths show that no line was split or merged with
  // another.
  for (const auto& line : lines) EXPECT_EQ(line.size(), std::string("thread 0 line").size());
}

}  // namespace
}  // namespace quorvi::log
