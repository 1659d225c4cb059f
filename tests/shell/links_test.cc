/*
 * Covers where the bundle file is found, which link in the launch options counts as the initial
 * one, and how open-URL and user-activity callbacks are routed to the SDK. The last test wires the
 * desktop SDK, the pending reports and a hand-drained task queue together. It follows links from
 * routing all the way to the bundle's listener.
 */
#include <gtest/gtest.h>

#include <deque>

#include "attribution/bridge.h"
#include "platform/sdk/desktop_air_bridge.h"
#include "platform/sdk/recording_air_bridge.h"
#include "shell/bundle_location.h"
#include "shell/link_routing.h"
#include "tests/support/temp_dir.h"

namespace quorvi::shell {
namespace {

using uikit::Url;
using uikit::UserActivity;

// Dereferences the parse result, so every text passed here must parse.
Url url(const char* text) { return *Url::parse(text); }

TEST(BundleLocationTest, GetBundleUrlLooksForMainJsbundleEachTime) {
  test_support::TempDir dir;
  uikit::Bundle bundle(dir.path());
  // No file means no location. Once the file is written, the same bundle finds it, so the result
  // is not cached.
  EXPECT_EQ(getBundleURL(bundle), std::nullopt);
  dir.write("main.jsbundle", "x");
  std::optional<Url> location = getBundleURL(bundle);
  ASSERT_TRUE(location);
  EXPECT_TRUE(location->isFileUrl());
  EXPECT_EQ(std::filesystem::path(location->filePath()), dir.path() / "main.jsbundle");
}

TEST(BundleLocationTest, InitialLinkComesFromTheLaunchOptions) {
  auto both = std::make_shared<uikit::LaunchOptions>();
  both->url = url("quorvi://first");
  both->userActivityDictionary =
      uikit::UserActivityDictionary{std::string(uikit::kActivityTypeBrowsingWeb),
                                    UserActivity::browsingWeb(url("https://example.com/second"))};
  // The launch URL beats an activity. Only a browsing-web activity yields its page, and an
  // activity of any other type yields nothing.
  const std::pair<uikit::LaunchOptionsPtr, std::optional<std::string>> cases[] = {
      {nullptr, std::nullopt},
      {std::make_shared<uikit::LaunchOptions>(), std::nullopt},
      {uikit::launchOptionsWithUrl(url("quorvi://item/7?ref=push")), "quorvi://item/7?ref=push"},
      {uikit::launchOptionsWithActivity(UserActivity::browsingWeb(url("https://example.com/p"))),
       "https://example.com/p"},
      {uikit::launchOptionsWithActivity(UserActivity{"com.example.handoff", url("https://x.y/")}),
       std::nullopt},
      {both, "quorvi://first"},
  };
  int row = 0;
  for (const auto& [options, link] : cases) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(initialLinkFrom(options), link);
  }
}

TEST(LinkRoutingTest, EveryLinkGoesUnchangedToTheSdkAndIsAlwaysHandled) {
  sdk::RecordingAirBridge sdk;  // rejects every link
  // Routing reports true even though the recording SDK rejects the link.
  EXPECT_TRUE(routeOpenUrl(sdk, url("anything:whatever?x=1")));
  EXPECT_TRUE(routeUserActivity(sdk, UserActivity::browsingWeb(url("https://example.com/u"))));
  // An activity without a page is still passed on, and the SDK logs its URL as nil.
  EXPECT_TRUE(routeUserActivity(sdk, UserActivity{"com.example.handoff", std::nullopt}));
  EXPECT_EQ(sdk.calls(), (std::vector<std::string>{
                             "deeplink.handleURLSchemeDeeplink: anything:whatever?x=1",
                             "deeplink.handleUserActivity: NSUserActivityTypeBrowsingWeb "
                             "https://example.com/u",
                             "deeplink.handleUserActivity: com.example.handoff nil",
                         }));
}

// The whole path without the script engine: links routed to the desktop SDK come
// back through the bridge's initial callback; before the bundle listens only the
// latest survives, afterwards each is emitted.
TEST(LinkRoutingTest, TwoLinksBeforeListeningGiveOnlyTheSecond) {
  // Stands in for the main queue. drain also runs tasks posted by the tasks it runs, until nothing
  // is left.
  std::deque<std::function<void()>> mainQueue;
  auto post = [&mainQueue](std::function<void()> task) { mainQueue.push_back(std::move(task)); };
  auto drain = [&mainQueue] {
    while (!mainQueue.empty()) {
      auto task = std::move(mainQueue.front());
      mainQueue.pop_front();
      task();
    }
  };
  sdk::DesktopAirBridge sdk({post, {}, "uuid", 0});
  attribution::PendingReports pending(post);
  attribution::startBridgeWithConfiguration(sdk, pending, nullptr, "t", "quorvi", nullptr);
  // Lets the start-up tasks finish before any link is routed.
  drain();

  routeOpenUrl(sdk, url("quorvi://one"));
  routeUserActivity(sdk, UserActivity::browsingWeb(url("https://example.com/two")));
  // Both links are reported before anything listens. Listening then emits, right away and without
  // a drain, only the latest held link.
  drain();
  std::vector<std::string> emitted;
  pending.listenForDeeplinks(sdk, [&emitted](const std::string& l) { emitted.push_back(l); });
  EXPECT_EQ(emitted, std::vector<std::string>{"https://example.com/two"});

  routeOpenUrl(sdk, url("quorvi://three"));
  // Once listening, each new link is emitted, but only after its posted task is drained.
  drain();
  EXPECT_EQ(emitted, (std::vector<std::string>{"https://example.com/two", "quorvi://three"}));
}

}  // namespace
}  // namespace quorvi::shell
