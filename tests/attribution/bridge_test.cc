/*
 * Tests the attribution bridge against a recording SDK that logs each call as text. startBridge is
 * checked against airbridge.json contents: the configuration calls it makes, the fixed calls that
 * follow, and the warning it logs. PendingReports is checked with a hand-drained main queue: SDK
 * reports are posted to it, and a slot keeps only the latest report until a listener is installed.
 * PendingSlot is then checked on its own.
 */
#include "attribution/bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "util/log/log_sink.h"
#include "platform/sdk/recording_air_bridge.h"
#include "tests/support/temp_dir.h"

namespace quorvi::attribution {
namespace {

using uikit::Dictionary;
using uikit::Value;

// Stands in for the main queue: tasks run when the test drains it, on the test's
// thread, in the order they were posted.
class MainQueue {
 public:
  // The mutex lets the SDK thread in the threading test post while the test thread later drains.
  PostToMain post() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    };
  }
  // Each task runs outside the lock, so a task that posts another does not deadlock on the
  // non-recursive mutex, and the new task still runs in the same drain.
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// The calls every start ends with, in this order, whatever the configuration file holds; each
// case's configuration calls come before them.
const std::vector<std::string> kTail = {
    "state.setSDKDevelopmentPlatform: \"ui_runtime\"",
    "setting.setAttributionCallback:",
    "AirBridge.getInstance:appName:withLaunchOptions: \"0123456789abcdef0123456789abcdef\" "
    "\"quorvi\" options",
    "deeplink.setDeeplinkCallback:",
};

std::vector<std::string> withTail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

TEST(BridgeStartTest, ConfiguresTagsInstallsCallbacksAndStartsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content of airbridge.json; nullopt: no file
    std::vector<std::string> calls;
    bool warned;  // one warning naming the file: it does not parse
  };
  // For example, "settings" gives 300 seconds, which becomes setSessionTimeout 300000, and "info"
  // gives level 4. An empty object still sets level 3. An array root produces no settings and no
  // warning, while a bare string is warned about.
  const Case cases[] = {
      {"no file", std::nullopt, withTail({}), false},
      {"empty object", "{}", withTail({"AirBridge.setLogLevel: 3"}), false},
      {"settings", R"({"sessionTimeoutSeconds": 300, "logLevel": "info"})",
       withTail({"AirBridge.setSessionTimeout: 300000", "AirBridge.setLogLevel: 4"}), false},
      {"not JSON", "{sessionTimeoutSeconds: 300", withTail({}), true},
      {"bare value", "\"debug\"", withTail({}), true},
      {"array root", "[{\"logLevel\": \"debug\"}]", withTail({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    if (c.file) dir.write("airbridge.json", *c.file);
    uikit::Bundle bundle(dir.path());
    sdk::RecordingAirBridge sdk;
    MainQueue main;
    PendingReports pending(main.post());
    auto options = uikit::launchOptionsWithUrl(*uikit::Url::parse("quorvi://launch?token=x"));
    // Capture starts only after setup, so the expected lines hold just what startBridge logs.
    log::ScopedCapture capture;

    startBridge(sdk, pending, bundle, "0123456789abcdef0123456789abcdef", "quorvi", options);

    EXPECT_EQ(sdk.calls(), c.calls);
    EXPECT_EQ(sdk.startLaunchOptions(), options) << "launch options must pass unchanged";
    std::vector<std::string> expected;
    if (c.warned) {
      expected.push_back("[W] <attribution> " + (dir.path() / "airbridge.json").string() +
                         " is not a JSON object or array (it does not parse); the attribution SDK starts with its "
                         "default settings");
    }
    EXPECT_EQ(capture.sink().lines(), expected);
  }
}

TEST(BridgeStartTest, SecondEntryTakesAParsedConfigurationOrNothing) {
  sdk::RecordingAirBridge sdk;
  MainQueue main;
  PendingReports pending(main.post());
  // With no token, name or options, getInstance is recorded with nil for all three, and the other
  // fixed calls keep their order.
  startBridgeWithConfiguration(sdk, pending, nullptr, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(sdk.calls(),
            (std::vector<std::string>{
                kTail[0], kTail[1], "AirBridge.getInstance:appName:withLaunchOptions: nil nil nil",
                kTail[3]}));
  EXPECT_EQ(sdk.startLaunchOptions(), nullptr);
}

struct SlotsFixture {
  sdk::RecordingAirBridge sdk;
  MainQueue main;
  PendingReports pending{main.post()};
  std::vector<std::string> emittedLinks;
  std::vector<Dictionary> emittedAttributions;

  SlotsFixture() {
    startBridgeWithConfiguration(sdk, pending, nullptr, "t", "quorvi", nullptr);
    // Clearing the log leaves only the calls that listening makes for the tests to compare.
    sdk.log()->clear();
  }
  void listenForDeeplinks() {
    pending.listenForDeeplinks(sdk, [this](const std::string& l) { emittedLinks.push_back(l); });
  }
  void listenForAttribution() {
    pending.listenForAttribution(sdk,
                                 [this](const Dictionary& d) { emittedAttributions.push_back(d); });
  }
};

TEST(PendingReportsTest, OnlyTheLatestReportBeforeListeningSurvives) {
  SlotsFixture f;
  log::ScopedCapture capture;
  ASSERT_TRUE(f.sdk.reportDeeplink("quorvi://first"));
  ASSERT_TRUE(f.sdk.reportDeeplink("quorvi://second"));
  ASSERT_TRUE(f.sdk.reportAttribution({{"n", Value(1)}}));
  ASSERT_TRUE(f.sdk.reportAttribution({{"n", Value(2)}}));
  // Reports are only posted to the main queue until it is drained, so the slot is still empty
  // here.
  EXPECT_FALSE(f.pending.deeplinkSlot().held()) << "slots are touched only on the main thread";
  f.main.drain();
  EXPECT_EQ(f.pending.deeplinkSlot().held(), "quorvi://second");
  // The dropped link says why, at debug level, without its text.
  ASSERT_EQ(capture.sink().lines().size(), 1u);
  // An rfind from position 0 that returns 0 checks that the line starts with this prefix.
  EXPECT_EQ(capture.sink().lines()[0].rfind("[D] <attribution> dropped a deep link", 0), 0u);
  EXPECT_EQ(capture.sink().lines()[0].find("quorvi://"), std::string::npos);

  // Listening flushes each slot's held report once, then empties the slot.
  f.listenForDeeplinks();
  f.listenForAttribution();
  EXPECT_EQ(f.emittedLinks, std::vector<std::string>{"quorvi://second"});
  ASSERT_EQ(f.emittedAttributions.size(), 1u);
  EXPECT_EQ(f.emittedAttributions[0].at("n"), Value(2));
  EXPECT_FALSE(f.pending.deeplinkSlot().held());
  EXPECT_FALSE(f.pending.attributionSlot().held());
  // Listening replaced the SDK's callbacks.
  EXPECT_EQ(f.sdk.calls(), (std::vector<std::string>{"deeplink.setDeeplinkCallback:",
                                                     "setting.setAttributionCallback:"}));
}

TEST(PendingReportsTest, AfterListeningReportsFlowAtOnceAndListeningAgainFlushesNothing) {
  SlotsFixture f;
  f.listenForDeeplinks();
  EXPECT_TRUE(f.emittedLinks.empty());
  f.sdk.reportDeeplink("quorvi://a");
  f.main.drain();
  EXPECT_EQ(f.emittedLinks, std::vector<std::string>{"quorvi://a"});

  f.listenForDeeplinks();
  EXPECT_EQ(f.emittedLinks.size(), 1u);
  f.sdk.reportDeeplink("quorvi://b");
  f.main.drain();
  EXPECT_EQ(f.emittedLinks, (std::vector<std::string>{"quorvi://a", "quorvi://b"}));
  // Only deep links were listened for, so only that slot delivers directly.
  EXPECT_TRUE(f.pending.deeplinkSlot().isDirect());
  EXPECT_FALSE(f.pending.attributionSlot().isDirect());
}

// A report that the SDK made before listen but that reaches the main thread
// after it must be emitted, not parked in a slot nobody will flush again.
TEST(PendingReportsTest, ReportsFromOtherThreadsAreHandedToTheMainThreadInOrder) {
  SlotsFixture f;
  std::thread sdkThread([&f] {
    f.sdk.reportDeeplink("quorvi://from-thread-1");
    f.sdk.reportDeeplink("quorvi://from-thread-2");
  });
  sdkThread.join();
  // The two posted reports are still queued, so the drain delivers them through the new listener
  // in posting order rather than parking them.
  f.listenForDeeplinks();  // runs before the posted reports reach the main thread
  EXPECT_TRUE(f.emittedLinks.empty());
  f.main.drain();
  EXPECT_EQ(f.emittedLinks,
            (std::vector<std::string>{"quorvi://from-thread-1", "quorvi://from-thread-2"}));
}

// Before listening, "2" replaces "1". Listening with A flushes "2", and then "3" goes straight to
// A. Listening again with B flushes nothing because the slot is empty, so "4" reaches only B.
TEST(PendingSlotTest, StateMachine) {
  PendingSlot<std::string> slot;
  std::vector<std::string> out;
  EXPECT_FALSE(slot.isDirect());
  slot.report("1");
  slot.report("2");
  EXPECT_EQ(slot.held(), "2");
  slot.listen([&out](const std::string& v) { out.push_back("A" + v); });
  slot.report("3");
  slot.listen([&out](const std::string& v) { out.push_back("B" + v); });
  slot.report("4");
  EXPECT_EQ(out, (std::vector<std::string>{"A2", "A3", "B4"}));
  EXPECT_FALSE(slot.held());
}

}  // namespace
}  // namespace quorvi::attribution
