/*
 * Tests the application layer. UIApplicationMain builds a delegate from a registered factory, asks
 * the installed ApplicationHost for launch options and launches the delegate. It then hands
 * control to the host's run, whose return value becomes the exit status. Incoming URLs and user
 * activities pass first through each LinkInterceptor and then to the delegate. Links nobody takes
 * are logged at debug level with the query masked. The shared Trace lets the delegate, host and
 * interceptor record their events in one ordered list.
 */
#include "platform/uikit/application.h"

#include <gtest/gtest.h>

#include <functional>

#include "util/log/log_sink.h"

#include "platform/uikit/views.h"

namespace quorvi::uikit {
namespace {

// Shared by the delegate, host and interceptor so that their calls land in a single ordered list.
struct Trace {
  std::vector<std::string> events;
};

class TracingDelegate : public ApplicationDelegate {
 public:
  explicit TracingDelegate(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
  bool didFinishLaunchingWithOptions(Application& application,
                                     const LaunchOptionsPtr& options) override {
    // Also records whether this application is the shared one during launch, which shows it is
    // installed before the delegate is called.
    trace_->events.push_back(std::string("launch ") +
                             (options ? options->url->absoluteString() : "nil") +
                             (Application::shared() == &application ? " shared" : ""));
    return true;
  }
  bool openUrl(Application&, const Url& url, const Dictionary&) override {
    trace_->events.push_back("delegate open " + url.absoluteString());
    return true;
  }

 private:
  std::shared_ptr<Trace> trace_;
};

class TracingHost : public ApplicationHost {
 public:
  explicit TracingHost(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
  LaunchOptionsPtr launchOptions(int argc, char**) override {
    trace_->events.push_back("options argc=" + std::to_string(argc));
    // Every launch gets the same options, so the delegate's launch line can be checked exactly.
    return launchOptionsWithUrl(*Url::parse("quorvi://launch"));
  }
  int run(Application& application, bool launched) override {
    trace_->events.push_back(std::string("run launched=") + (launched ? "true" : "false"));
    // Delivering a URL from inside run shows that links arriving after launch reach the delegate.
    application.deliverOpenUrl(*Url::parse("quorvi://later"));
    // UIApplicationMain returns this value as its own result.
    return 7;
  }

 private:
  std::shared_ptr<Trace> trace_;
};

class CountingInterceptor : public LinkInterceptor {
 public:
  explicit CountingInterceptor(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}
  bool openUrl(Application&, const Url& url, const Dictionary&) override {
    trace_->events.push_back("interceptor open " + url.absoluteString());
    // Answering false lets the delivery go on to the delegate.
    return false;
  }
  bool continueUserActivity(Application&, const UserActivity&) override {
    trace_->events.push_back("interceptor activity");
    return false;
  }

 private:
  std::shared_ptr<Trace> trace_;
};

TEST(ApplicationMainTest, CreatesTheDelegateByNameLaunchesThenRunsTheHost) {
  auto trace = std::make_shared<Trace>();
  // UIApplicationMain finds this factory by the name passed to it.
  registerDelegateClass("TestDelegate",
                        [trace] { return std::make_shared<TracingDelegate>(trace); });
  setApplicationHost(std::make_shared<TracingHost>(trace));
  char arg0[] = "app";
  char* argv[] = {arg0, nullptr};

  EXPECT_EQ(UIApplicationMain(1, argv, std::nullopt, "TestDelegate"), 7);
  EXPECT_EQ(trace->events,
            (std::vector<std::string>{"options argc=1", "launch quorvi://launch shared",
                                      "run launched=true", "delegate open quorvi://later"}));
  // The shared application is cleared again once UIApplicationMain returns.
  EXPECT_EQ(Application::shared(), nullptr);

  // An unknown delegate name, or a custom application class name, makes UIApplicationMain return
  // 70 instead of running the host.
  EXPECT_EQ(UIApplicationMain(1, argv, std::nullopt, "NoSuchDelegate"), 70);
  EXPECT_EQ(UIApplicationMain(1, argv, "CustomApplication", "TestDelegate"), 70);
  // Resets the host so that later tests do not run through this tracing one.
  setApplicationHost(nullptr);
}

TEST(ApplicationTest, InterceptorsSeeLinksFirstAndAnyTrueAnswerWins) {
  auto trace = std::make_shared<Trace>();
  Application application(std::make_shared<TracingDelegate>(trace));
  application.addLinkInterceptor(std::make_shared<CountingInterceptor>(trace));

  // The interceptor answers false, so the delegate also sees the URL, and the delegate's true
  // answer decides the result.
  EXPECT_TRUE(application.deliverOpenUrl(*Url::parse("quorvi://x")));
  // The tracing delegate does not handle activities, the interceptor answers false.
  EXPECT_FALSE(application.deliverContinueUserActivity(
      UserActivity::browsingWeb(*Url::parse("https://example.com/p"))));
  EXPECT_EQ(trace->events,
            (std::vector<std::string>{"interceptor open quorvi://x", "delegate open quorvi://x",
                                      "interceptor activity"}));
  // No activity was taken, so no restoration handler ran.
  EXPECT_FALSE(application.restorationHandlerCalled());
}

// A link that nothing takes says why, at debug level, masked.
TEST(ApplicationTest, ALinkNoDelegateTakesIsLoggedWithItsReason) {
  auto trace = std::make_shared<Trace>();
  Application withDelegate(std::make_shared<TracingDelegate>(trace));
  // An Application without a delegate is allowed; it only drops what it is given.
  Application withoutDelegate(nullptr);
  const Url page = *Url::parse("https://quorvi.example/p?code=secret42");
  struct Case {
    const char* name;
    std::function<bool()> deliver;
    const char* line;  // "" when the delegate took it
  };
  const Case cases[] = {
      {"URL, delegate implements it", [&] { return withDelegate.deliverOpenUrl(page); }, ""},
      {"activity, delegate does not implement it",
       [&] { return withDelegate.deliverContinueUserActivity(UserActivity::browsingWeb(page)); },
       "[D] <uikit> dropped activity NSUserActivityTypeBrowsingWeb https://quorvi.example/p?***: the "
       "application delegate does not implement application:continueUserActivity:restorationHandler:"},
      {"URL, no delegate", [&] { return withoutDelegate.deliverOpenUrl(page); },
       "[D] <uikit> dropped https://quorvi.example/p?***: the application has no delegate"},
      {"activity, no delegate",
       [&] { return withoutDelegate.deliverContinueUserActivity(UserActivity::browsingWeb(page)); },
       "[D] <uikit> dropped activity NSUserActivityTypeBrowsingWeb https://quorvi.example/p?***: the "
       "application has no delegate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    // A delivery succeeds exactly when the case expects no log line.
    EXPECT_EQ(c.deliver(), *c.line == '\0');
    if (*c.line == '\0') {
      EXPECT_TRUE(capture.sink().lines().empty());
    } else {
      EXPECT_EQ(capture.sink().lines(), std::vector<std::string>{c.line});
    }
    // Hidden once the log level is above debug.
    const int previous = log::setLineThreshold(1);
    log::ScopedCapture quiet;
    (void)c.deliver();
    log::setLineThreshold(previous);
    EXPECT_TRUE(quiet.sink().lines().empty());
  }
}

TEST(ViewsTest, RootTagsAndWindowSetUp) {
  RootTagSequence tags;
  // The sequence starts at 1 and steps by 10 on each call.
  EXPECT_EQ(tags.next(), 1);
  EXPECT_EQ(tags.next(), 11);
  EXPECT_EQ(tags.next(), 21);

  Window window(Screen::main().bounds());
  EXPECT_EQ(window.frame(), (Rect{0, 0, 390, 844}));
  // A new window starts hidden; makeKeyAndVisible both shows it and makes it the key window.
  EXPECT_TRUE(window.isHidden());
  auto controller = std::make_shared<ViewController>();
  controller->setView(std::make_shared<View>());
  window.setRootViewController(controller);
  window.makeKeyAndVisible();
  EXPECT_TRUE(window.isKeyWindow());
  EXPECT_FALSE(window.isHidden());
  EXPECT_EQ(window.rootViewController(), controller);
}

}  // namespace
}  // namespace quorvi::uikit
