/*
 * Tests the process-wide log sink. setSink swaps the sink and returns the old one, and
 * ScopedCapture installs a capturing sink for its lifetime and then restores the one before.
 * writeLine and writeLineAt pass lines through the threshold set by setLineThreshold. Lines
 * written from several threads at once must arrive whole.
 */
#include "util/log/log_sink.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvi::log {
namespace {

TEST(LogSinkTest, ScopedCaptureCollectsLinesAndRestoresPreviousSink) {
  auto outer = std::make_shared<CapturingSink>();
  // The sink returned here is put back at the end, so later tests keep the sink they started with.
  auto previous = setSink(outer);
  {
    ScopedCapture capture;
    writeLine("inside");
    EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{"inside"});
    // contains matches part of a line: "nsid" is found inside "inside".
    EXPECT_TRUE(capture.sink().contains("nsid"));
    EXPECT_FALSE(capture.sink().contains("outside"));
  }
  // Once the capture has ended, lines reach outer again rather than the capture's sink.
  writeLine("outside");
  EXPECT_EQ(outer->lines(), std::vector<std::string>{"outside"});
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
  // Each line is as long as "thread 0 line" because t has one digit. Any other length means writes
  // were split or mixed.
  for (const auto& line : lines) EXPECT_EQ(line.size(), std::string("thread 0 line").size());
}

// The host's log level hides every line below it, tagged or written with a
// level, and never the lines that have none (the fatal line, untagged text).
TEST(LogSinkTest, LineThresholdDropsLinesBelowItsLevel) {
  struct Case {
    const char* line;
    int level;  // for writeLineAt; -1: written with writeLine
    bool shownAtThree;
    bool shownAtOne;
  };
  const Case cases[] = {
      {"[D] <AirBridge> getInstance", -1, false, false},
      {"[I] <quorvi> resources r", -1, false, true},
      {"[W] <uiruntime> w", -1, false, true},
      {"[E] <js> e", -1, true, true},
      {"[F] <uiruntime> fatal", -1, true, true},
      {"plain text the app wrote", -1, true, true},
      {"Installing global.kvCreateNewInstance...", 1, false, true},
      {"Warning: `path` is ignored", 2, false, true},
      {"an error text", 3, true, true},
      {"a debug text", 0, false, false},
  };
  for (int threshold : {3, 1}) {
    // setLineThreshold returns the threshold it replaced; it is restored as soon as the lines are
    // written, before any check.
    const int previous = setLineThreshold(threshold);
    ScopedCapture capture;
    for (const Case& c : cases) {
      // writeLine lines are judged by their tag, as the table shows: "[I]" is hidden at 3 but
      // shown at 1, and an untagged line is always shown.
      if (c.level < 0) {
        writeLine(c.line);
      } else {
        writeLineAt(c.level, c.line);
      }
    }
    setLineThreshold(previous);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.line) + " at threshold " + std::to_string(threshold));
      EXPECT_EQ(capture.sink().contains(c.line), threshold == 3 ? c.shownAtThree : c.shownAtOne);
    }
  }
  // The default threshold writes everything, each line exactly as given.
  ScopedCapture capture;
  // With the threshold restored, even level 0 and a "[D]" tag get through unchanged.
  writeLineAt(0, "a debug text");
  writeLine("[D] <x> y");
  EXPECT_EQ(capture.sink().lines(), (std::vector<std::string>{"a debug text", "[D] <x> y"}));
}

}  // namespace
}  // namespace quorvi::log
