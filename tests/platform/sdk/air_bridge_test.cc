/*
 * Exercises two AirBridge SDK implementations. RecordingAirBridge writes each call as a text line
 * and plays back the deep link callback. DesktopAirBridge filters links through a LinkFilter and
 * hands every report to an Executor. ManualExecutor lets a test choose when those reports run, so
 * it can check that nothing reaches a callback inside the call that produced it. Reports made
 * before any callback is set wait in the SDK until listen registers the callbacks. Dropped links
 * and debug lines are logged with their sensitive URL parts masked.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "util/log/log_sink.h"
#include "platform/sdk/desktop_air_bridge.h"
#include "platform/sdk/recording_air_bridge.h"

namespace quorvi::sdk {
namespace {

using uikit::Url;
using uikit::UserActivity;

// Dereferences the parse result without checking it, so only literals known to parse may be
// passed.
Url url(const char* text) { return *Url::parse(text); }

// An executor whose tasks run only when the test drains it.
class ManualExecutor {
 public:
  // The returned executor captures this, so the ManualExecutor must outlive whatever holds the
  // executor.
  Executor executor() {
    return [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
  }
  // Tasks queued by a running task are picked up by the same loop, because it checks for emptiness
  // again after each task.
  void drain() {
    while (!tasks_.empty()) {
      // The task is moved out and popped before it runs, so a task that pushes new work does not
      // disturb the element being executed.
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  [[nodiscard]] bool empty() const { return tasks_.empty(); }

 private:
  std::deque<std::function<void()>> tasks_;
};

TEST(RecordingAirBridgeTest, RecordsCallsInOrderAndPlaysTheCallbacks) {
  RecordingAirBridge sdk;
  std::vector<std::string> links;
  // Before getInstance a report is refused and records nothing; the call list below has no line
  // for it.
  EXPECT_FALSE(sdk.reportDeeplink("quorvi://early"));
  sdk.setLogLevel(3);
  sdk.deeplink().setDeeplinkCallback([&links](const std::string& link) { links.push_back(link); });
  auto options = uikit::launchOptionsWithUrl(url("quorvi://launch"));
  sdk.getInstance("tok", std::nullopt, options);
  sdk.state().setUserEmail("a@b.c");
  sdk.state().setUserPhone(std::nullopt);
  // A report writes no line of its own; it only invokes the deep link callback set above.
  EXPECT_TRUE(sdk.reportDeeplink("quorvi://x"));

  EXPECT_EQ(links, std::vector<std::string>{"quorvi://x"});
  EXPECT_EQ(sdk.startLaunchOptions(), options);
  // Each call is recorded as its selector followed by its arguments. Strings are quoted, absent
  // values show as nil, and launch options show as the word options.
  EXPECT_EQ(sdk.calls(), (std::vector<std::string>{
                             "AirBridge.setLogLevel: 3",
                             "deeplink.setDeeplinkCallback:",
                             "AirBridge.getInstance:appName:withLaunchOptions: \"tok\" nil options",
                             "state.setUserEmail: \"a@b.c\"",
                             "state.setUserPhone: nil",
                         }));
}

struct DesktopFixture {
  ManualExecutor queue;
  std::unique_ptr<DesktopAirBridge> sdk;
  std::vector<std::string> links;
  std::vector<Dictionary> attributions;

  // The last option is the minimum SDK log level, which the logging test below varies.
  explicit DesktopFixture(LinkFilter filter = {}) {
    sdk = std::make_unique<DesktopAirBridge>(
        DesktopAirBridge::Options{queue.executor(), std::move(filter), "uuid-1", 0});
  }
  void listen() {
    sdk->deeplink().setDeeplinkCallback([this](const std::string& l) { links.push_back(l); });
    sdk->setting().setAttributionCallback(
        [this](const Dictionary& d) { attributions.push_back(d); });
  }
};

TEST(DesktopAirBridgeTest, ReportsEveryLinkUnchangedThroughTheExecutor) {
  DesktopFixture f;
  f.listen();
  EXPECT_TRUE(f.sdk->deeplink().handleUrlSchemeDeeplink(url("quorvi://a?x=1")));
  EXPECT_TRUE(f.sdk->deeplink().handleUserActivity(
      UserActivity::browsingWeb(url("https://example.com/p?q=%20"))));
  // An activity of another type is refused and never queued.
  EXPECT_FALSE(
      f.sdk->deeplink().handleUserActivity(UserActivity{"com.example.other", std::nullopt}));
  // Reports go through the executor, so none arrive until the queue is drained.
  EXPECT_TRUE(f.links.empty()) << "reported inside the call";
  f.queue.drain();
  EXPECT_EQ(f.links, (std::vector<std::string>{"quorvi://a?x=1", "https://example.com/p?q=%20"}));
}

TEST(DesktopAirBridgeTest, StartReportsTheLaunchLinkAndOneAttributionEvenBeforeCallbacksExist) {
  for (bool activity : {false, true}) {
    SCOPED_TRACE(activity ? "universal link" : "custom scheme");
    DesktopFixture f;
    auto options = activity ? uikit::launchOptionsWithActivity(
                                  UserActivity::browsingWeb(url("https://example.com/start")))
                            : uikit::launchOptionsWithUrl(url("quorvi://start"));
    // The app name given here reappears in the attribution checked below.
    f.sdk->getInstance("0123456789abcdef0123456789abcdef", "quorvi", options);
    f.queue.drain();  // nothing is listening yet: the reports wait in the SDK
    f.listen();
    f.queue.drain();
    EXPECT_EQ(f.links,
              std::vector<std::string>{activity ? "https://example.com/start" : "quorvi://start"});
    // getInstance produces exactly one attribution: the app name, the desktop channel, an empty
    // campaign and an organic flag.
    ASSERT_EQ(f.attributions.size(), 1u);
    EXPECT_EQ(
        uikit::toJson(uikit::Value(f.attributions[0])),
        R"({"appName":"quorvi","attributedCampaign":"","attributedChannel":"desktop","isOrganic":true})");
  }
}

TEST(DesktopAirBridgeTest, LinkFilterTakesTheAppsOwnSchemesAndDomains) {
  std::optional<uikit::Value> config = uikit::parseJson(
      R"({"linkSchemes": "quorvi", "linkDomains": ["quorvi.example"], "logLevel": "debug"})");
  ASSERT_TRUE(config);
  // The configuration gives one scheme as a single string and the domains as an array.
  const LinkFilter filter = LinkFilter::fromConfiguration(&config->dictionary());
  struct Case {
    const char* link;
    bool accepted;
  };
  // Schemes match without regard to case, and a domain also covers its subdomains. The match holds
  // only over http or https and only at a dot boundary, so a host that merely ends in the same
  // letters is refused.
  for (const Case& c :
       {Case{"quorvi://x", true}, Case{"QUORVI://x", true}, Case{"https://quorvi.example/p", true},
        Case{"https://go.quorvi.example/p", true}, Case{"https://evilquorvi.example/p", false},
        Case{"ftp://quorvi.example/p", false}, Case{"other://x", false}}) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(filter.accepts(url(c.link)), c.accepted);
  }
  // With no configuration, the filter accepts any link.
  EXPECT_TRUE(LinkFilter::fromConfiguration(nullptr).accepts(url("anything://x")));

  DesktopFixture f(filter);
  f.listen();
  // A refused link returns false and never reaches the executor, so draining delivers nothing.
  EXPECT_FALSE(f.sdk->deeplink().handleUrlSchemeDeeplink(url("other://x")));
  f.queue.drain();
  EXPECT_TRUE(f.links.empty());
}

// Every link the SDK does not report says why, at info level, masked.
TEST(DesktopAirBridgeTest, EveryDroppedLinkIsLoggedWithItsReasonAtInfoLevel) {
  LinkFilter filter;
  filter.schemes = {"quorvi"};
  filter.domains = {"quorvi.example"};
  struct Case {
    const char* name;
    std::function<bool(Deeplink&)> deliver;
    const char* line;  // "" when the link is reported
  };
  const Case cases[] = {
      {"own scheme", [](Deeplink& d) { return d.handleUrlSchemeDeeplink(url("quorvi://x")); }, ""},
      {"other scheme",
       [](Deeplink& d) { return d.handleUrlSchemeDeeplink(url("other://host/p?token=hunter2")); },
       "[I] <AirBridge> dropped other://host/p?***: not a link of this app (its link schemes: "
       "quorvi; its link domains, over http or https: quorvi.example)"},
      {"other domain",
       [](Deeplink& d) {
         return d.handleUserActivity(UserActivity::browsingWeb(url("https://evil.example/p")));
       },
       "[I] <AirBridge> dropped https://evil.example/p: not a link of this app"},
      {"activity of another type",
       [](Deeplink& d) {
         return d.handleUserActivity(UserActivity{"com.example.other", url("https://quorvi.example/p")});
       },
       "[I] <AirBridge> dropped activity com.example.other https://quorvi.example/p: only a "
       "web-browsing activity carries a link"},
      {"web browsing without a page",
       [](Deeplink& d) {
         return d.handleUserActivity(UserActivity{std::string(uikit::kActivityTypeBrowsingWeb), std::nullopt});
       },
       "[I] <AirBridge> dropped web-browsing activity: it has no web page URL"},
  };
  // Each case runs at warning level and at info level; a drop line is shown only at info level or
  // above.
  for (int minimum : {kSdkLogLevelWarning, kSdkLogLevelInfo}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at SDK level " + std::to_string(minimum));
      log::ScopedCapture capture;
      ManualExecutor queue;
      DesktopAirBridge sdk(DesktopAirBridge::Options{queue.executor(), filter, "uuid-1", minimum});
      // A handler returns true exactly when the case expects no drop line.
      EXPECT_EQ(c.deliver(sdk.deeplink()), *c.line == '\0');
      const bool shown = minimum >= kSdkLogLevelInfo && *c.line != '\0';
      EXPECT_EQ(capture.sink().lines().size(), shown ? 1u : 0u);
      if (shown) {
        EXPECT_TRUE(capture.sink().contains(c.line)) << capture.sink().lines()[0];
      }
      // The other-scheme link's query is masked, so its token value never appears at either level.
      EXPECT_FALSE(capture.sink().contains("hunter2"));
    }
  }
}

TEST(DesktopAirBridgeTest, LogsEveryCallAtDebugLevelWithoutSecrets) {
  log::ScopedCapture capture;
  DesktopFixture f;
  f.sdk->setSessionTimeout(1000);
  // At the default level, setSessionTimeout writes nothing.
  EXPECT_TRUE(capture.sink().lines().empty()) << "debug lines below the default level";

  // Raising the level first makes every later call write a debug line.
  f.sdk->setLogLevel(kSdkLogLevelDebug);
  f.sdk->setSdkSignatureSecret("secret-id", "TOPSECRETVALUE");
  f.sdk->getInstance("feedfacefeedfacefeedfacefeedface", "quorvi", nullptr);
  f.sdk->deeplink().handleUrlSchemeDeeplink(url("quorvi://reset?password=hunter2"));
  f.sdk->registerPushToken(std::vector<std::uint8_t>{0xAB, 0xCD});
  f.sdk->state().setUserEmail("person@example.com");
  f.listen();
  f.queue.drain();

  const std::vector<std::string> lines = capture.sink().lines();
  EXPECT_TRUE(
      capture.sink().contains("[D] <AirBridge> setSDKSignatureSecretWithID:secret: secret-id"));
  EXPECT_TRUE(capture.sink().contains("getInstance:appName:withLaunchOptions:"));
  EXPECT_TRUE(capture.sink().contains("handleURLSchemeDeeplink: quorvi://reset?***"));
  EXPECT_TRUE(capture.sink().contains("registerPushToken"));
  // None of these may appear: the signature secret, the app token, the URL query value, the push
  // token bytes written as hex, or the user's email.
  for (const char* secret : {"TOPSECRETVALUE", "feedface", "hunter2", "abcd", "person@"}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(capture.sink().contains(secret));
  }
}

}  // namespace
}  // namespace quorvi::sdk
