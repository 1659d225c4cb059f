// The base application delegate's launch sequence and the runtime instance, on
// the real engine (no native modules): announcements, the pending-call queue,
// the bundle location rule at reload, and failures reaching the fatal error.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/launch/base_app_delegate.h"
#include "platform/launch/fatal.h"
#include "platform/uiruntime/loader/bundle_format.h"
#include "tests/support/temp_dir.h"

namespace quorvi::uiruntime {
namespace {

// A base delegate that answers the bundle location query with whatever the test
// says, and records what the runtime instance shows.
class TestDelegate final : public BaseAppDelegate {
 public:
  // Every callback takes mutex_ because the runtime may call them off the main thread, as the
  // thread tag allows, and the getters copy under the same lock.
  TestDelegate() {
    RuntimeInstance::Options options;
    // Only the two load-result announcements get a thread tag, so tests can check that both arrive
    // on the main thread.
    options.observer = [this](Announcement announcement, const AnnouncementDetail&) {
      std::lock_guard lock(mutex_);
      std::string entry(announcementName(announcement));
      if (announcement == Announcement::kDidLoad || announcement == Announcement::kDidFailToLoad) {
        entry += dispatch::isMainThread() ? " (main)" : " (other thread)";
      }
      announcements_.push_back(entry);
    };
    options.consoleOutput = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      console_.emplace_back(line);
    };
    // Fatal errors are recorded instead of ending the process, so tests can count and inspect
    // them.
    options.fatalHandler = [this](const FatalException& exception) {
      std::lock_guard lock(mutex_);
      fatal_.push_back(exception);
    };
    setRuntimeOptions(std::move(options));
    setRootComponentName("quorvi");
  }

  // Counts every location query, those made by reload included, and answers with whatever the test
  // put in answer.
  std::optional<uikit::Url> bundleUrl(RuntimeInstance&) override {
    ++queries;
    return answer;
  }

  std::vector<std::string> announcements() {
    std::lock_guard lock(mutex_);
    return announcements_;
  }
  std::vector<std::string> console() {
    std::lock_guard lock(mutex_);
    return console_;
  }
  std::vector<FatalException> fatal() {
    std::lock_guard lock(mutex_);
    return fatal_;
  }
  // Leaves fatal_ alone, so fatal errors from before a clear stay visible.
  void clear() {
    std::lock_guard lock(mutex_);
    announcements_.clear();
    console_.clear();
  }

  // Returned by bundleUrl; the test sets it before a launch or a reload.
  std::optional<uikit::Url> answer;
  int queries = 0;

 private:
  std::mutex mutex_;
  std::vector<std::string> announcements_;
  std::vector<std::string> console_;
  std::vector<FatalException> fatal_;
};

class LaunchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Shuts the runtime down before draining, so work it posts while stopping runs before the
    // delegate and the temp folder go away.
    if (delegate_) delegate_->shutDownRuntime();
    dispatch::MainQueue::shared().runUntilIdle();
  }

  // Launches with main.jsbundle = `bundle` (none when nullopt) and runs until idle.
  TestDelegate& launch(const std::optional<std::string>& bundle) {
    // A new delegate on each call; tests that launch in a loop shut the previous runtime down
    // first.
    delegate_ = std::make_shared<TestDelegate>();
    // With no bundle, answer stays unset and the location query yields nothing.
    if (bundle) delegate_->answer = uikit::Url::fileUrl(dir_.write("main.jsbundle", *bundle).string());
    uikit::Application application(delegate_);
    EXPECT_TRUE(delegate_->didFinishLaunchingWithOptions(application, nullptr));
    // The application is local, so the launch is run until idle while it still exists.
    dispatch::MainQueue::shared().runUntilIdle();
    return *delegate_;
  }

  // Reaches the root view through the window and its root view controller, so it is valid only
  // after a launch that created the window.
  int rootTag() const { return delegate_->window()->rootViewController()->view()->tag(); }

  test_support::TempDir dir_;
  std::shared_ptr<TestDelegate> delegate_;
};

// Encodes with appendWord, the same helper as the loader format, so the test headers match what
// the reader expects.
std::string word(std::uint32_t value) {
  std::string out;
  appendWord(out, value);
  return out;
}

// An indexed bundle: the header, the table and the texts, each text followed by
// its terminating zero byte.
std::string indexedBundle(const std::string& startup, const std::vector<std::string>& modules) {
  // Example with startup "s" and modules {"ab"}: header words magic, 1, 2; table entry offset 2,
  // length 3; then "s\0ab\0". Table offsets count from the first byte of the start-up code, which
  // is why offset starts past the start-up terminator.
  std::string table;
  std::string bodies;
  std::uint32_t offset = static_cast<std::uint32_t>(startup.size() + 1);
  for (const std::string& module : modules) {
    table += word(offset) + word(static_cast<std::uint32_t>(module.size() + 1));
    bodies += module + std::string(1, '\0');
    offset += static_cast<std::uint32_t>(module.size() + 1);
  }
  return word(kIndexedBundleMagic) + word(static_cast<std::uint32_t>(modules.size())) +
         word(static_cast<std::uint32_t>(startup.size() + 1)) + table + startup +
         std::string(1, '\0') + bodies;
}

// Registered under "quorvi", the same name setRootComponentName sets; the component logs its root
// tag and initial properties, so the console shows how it was run.
const std::string kApp =
    "console.log('top');"
    "AppRegistry.registerComponent('quorvi', () => (p) => "
    "  console.log('run ' + p.rootTag + ' ' + JSON.stringify(p.initialProps)));";

TEST_F(LaunchTest, BundleRunsAfterLoadingAnnouncementsWithTheRunRequestLast) {
  // Expected order for a successful load, with didLoad delivered on the main thread.
  const std::vector<std::string> kSuccess = {"willStartLoading", "willReadBundle", "didReadBundle",
                                             "willStartExecuting", "didLoad (main)"};
  // In the indexed case the start-up code logs "top" and requires module 0, which holds kApp minus
  // its leading log call, so all three cases give the same console output.
  struct Case {
    const char* name;
    std::string bundle;
  } cases[] = {
      {"plain", kApp},
      {"plain ending in a zero byte", kApp + std::string(1, '\0')},
      {"indexed, app in module 0", indexedBundle("console.log('top'); nativeRequire(0);",
                                                 {kApp.substr(std::string("console.log('top');").size())})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDelegate& delegate = launch(c.bundle);
    // Exactly one bundle location query per launch.
    EXPECT_EQ(delegate.queries, 1);
    EXPECT_EQ(delegate.announcements(), kSuccess);
    // The run line comes after "top", showing the run request runs after the bundle's top-level
    // code.
    EXPECT_EQ(delegate.console(),
              (std::vector<std::string>{"top", "run " + std::to_string(rootTag()) + " {}"}));
    EXPECT_TRUE(delegate.fatal().empty());
    EXPECT_FALSE(delegate.runtimeInstance()->isLoading());
    // Shut down inside the loop because the next launch replaces delegate_, and TearDown stops
    // only the last one.
    delegate.shutDownRuntime();
    dispatch::MainQueue::shared().runUntilIdle();
  }
}

TEST_F(LaunchTest, WindowHoldsTheRootViewAndTheDelegateServesTheScene) {
  TestDelegate& delegate = launch(kApp);
  const auto& window = delegate.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->frame(), uikit::Screen::main().bounds());
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_FALSE(window->isHidden());
  auto rootView = std::dynamic_pointer_cast<RootView>(window->rootViewController()->view());
  ASSERT_NE(rootView, nullptr);
  // The window takes the screen bounds while the root view's own frame stays the empty rectangle.
  EXPECT_EQ(rootView->frame(), uikit::Rect{});
  EXPECT_EQ(rootView->backgroundColor(), uikit::Color::kSystemBackground);
  EXPECT_EQ(rootView->moduleName(), "quorvi");
  EXPECT_TRUE(rootView->initialProperties().empty());
  // Only the tag's last decimal digit is checked.
  EXPECT_EQ(rootView->tag() % 10, 1);
  EXPECT_TRUE(rootView->sawLoaded());

  // The window's scene delegate is the app delegate itself, and one coordinate-space update
  // reaches it as one frame change.
  EXPECT_EQ(window->windowScene()->delegate().get(), static_cast<uikit::SceneDelegate*>(&delegate));
  window->windowScene()->updateCoordinateSpace();
  EXPECT_EQ(delegate.windowFrameChangeCount(), 1);
}

TEST_F(LaunchTest, CallsMadeWhileLoadingWaitAndKeepTheirOrder) {
  delegate_ = std::make_shared<TestDelegate>();
  delegate_->answer = uikit::Url::fileUrl(dir_.write("main.jsbundle", kApp).string());
  uikit::Application application(delegate_);
  // Nothing is run between the launch and the enqueue calls, so the bundle is still loading when
  // the calls are queued.
  ASSERT_TRUE(delegate_->didFinishLaunchingWithOptions(application, nullptr));
  // Made after the run request, while the bundle is still loading.
  for (const char* text : {"call 1", "call 2"}) {
    // Calls enqueued while loading are held until the engine is ready and then run in submission
    // order, after the run request's output.
    delegate_->runtimeInstance()->enqueueCall([text](RuntimeHost& engine) {
      engine.post([text](script::Runtime& runtime) {
        (void)runtime.evaluate("console.log('" + std::string(text) + "')", "call.js");
      });
    });
  }
  dispatch::MainQueue::shared().runUntilIdle();
  EXPECT_EQ(delegate_->console(),
            (std::vector<std::string>{"top", "run " + std::to_string(rootTag()) + " {}", "call 1",
                                      "call 2"}));
}

TEST_F(LaunchTest, ReloadTakesANewLocationButKeepsTheOldOneForAnAbsentAnswer) {
  const std::string second = dir_.write("second.jsbundle", "console.log('second');").string();
  TestDelegate& delegate = launch(kApp);
  const std::shared_ptr<RuntimeInstance> instance = delegate.runtimeInstance();
  const std::optional<uikit::Url> first = instance->bundleUrl();

  // With no answer, reload keeps the previous location, so the first bundle runs again; the
  // console then shows "top" without a new "run" line.
  delegate.answer = std::nullopt;  // stays what it was
  delegate.clear();
  instance->reload();
  dispatch::MainQueue::shared().runUntilIdle();
  EXPECT_EQ(instance->bundleUrl(), first);
  EXPECT_EQ(delegate.console(), std::vector<std::string>{"top"});

  delegate.answer = uikit::Url::fileUrl(second);
  delegate.clear();
  instance->reload();
  dispatch::MainQueue::shared().runUntilIdle();
  EXPECT_EQ(instance->bundleUrl(), uikit::Url::fileUrl(second));
  EXPECT_EQ(delegate.console(), std::vector<std::string>{"second"});
  // One query at launch plus one for each of the two reloads.
  EXPECT_EQ(delegate.queries, 3);

  // Once invalidated, nothing is reported any more.
  instance->invalidate();
  // After invalidate, the error never reaches the fatal handler.
  instance->reportError("late error");
  dispatch::MainQueue::shared().runUntilIdle();
  EXPECT_TRUE(delegate.fatal().empty());
}

TEST_F(LaunchTest, FailuresEndInTheFatalErrorWithTheirMessage) {
  const std::vector<std::string> kFailedLoad = {"willStartLoading", "willReadBundle",
                                                "didReadBundle", "didFailToLoad (main)"};
  const std::vector<std::string> kFailedRun = {"willStartLoading", "willReadBundle",
                                               "didReadBundle", "willStartExecuting",
                                               "didFailToLoad (main)"};
  const std::string path = (dir_.path() / "main.jsbundle").string();
  // Two announcement sequences: read failures end after didReadBundle, while index-layout and
  // script failures come after willStartExecuting.
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    std::string description;  // exact unless `prefix`
    bool prefix;
    std::vector<std::string> announcements;
  } cases[] = {
      {"no bundle", std::nullopt, "No bundle URL present.\n\nMake sure", true, kFailedLoad},
      {"empty file", "", "Error reading bundle " + path, false, kFailedLoad},
      {"11 bytes", "0123456789a", "Error reading bundle " + path, false, kFailedLoad},
      {"truncated module table", word(kIndexedBundleMagic) + word(5) + word(1) + word(0),
       "Unexpected end of RAM Bundle file", false, kFailedRun},
      {"start-up size 0", word(kIndexedBundleMagic) + word(0) + word(0),
       "Invalid RAM Bundle " + path + ": start-up code size is 0", false, kFailedRun},
      {"module that does not exist", indexedBundle("nativeRequire(3);", {"1;"}),
       "Error: Error loading module3from RAM Bundle", false, kFailedRun},
      {"top-level throw", "throw new TypeError('bad bundle');", "TypeError: bad bundle", false,
       kFailedRun},
      {"syntax error, named with its place", "var x = 1;\n  let a = 2; let a = 3;",
       "SyntaxError: redeclaration of let a at " + path + ":2:18", false, kFailedRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file; launch writes a new one only when the case has a bundle.
    std::filesystem::remove(path);
    TestDelegate& delegate = launch(c.bundle);
    const std::vector<FatalException> fatal = delegate.fatal();
    // Each failure is reported exactly once.
    ASSERT_EQ(fatal.size(), 1u);
    if (c.prefix) {
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(fatal[0].description.rfind(c.description, 0), 0u) << fatal[0].description;
    } else {
      EXPECT_EQ(fatal[0].description, c.description);
    }
    // The name is the description prefixed with "URTFatalException: ".
    EXPECT_EQ(fatal[0].name, "URTFatalException: " + fatal[0].description);
    EXPECT_EQ(delegate.announcements(), c.announcements);
    // A load failure leaves the instance invalid with no engine, and no script output is produced.
    EXPECT_FALSE(delegate.runtimeInstance()->isValid());
    EXPECT_EQ(delegate.runtimeInstance()->engine(), nullptr);
    EXPECT_TRUE(delegate.console().empty());
  }
}

TEST_F(LaunchTest, AHeaderOnlyIndexedBundleStartsEmptyAndTheRunRequestFailsAfterLoading) {
  // Header words only: magic, zero modules, start-up size 1. Loading still succeeds, and the
  // failure comes only when the run request finds no "quorvi" registered.
  TestDelegate& delegate = launch(word(kIndexedBundleMagic) + word(0) + word(1));
  EXPECT_EQ(delegate.announcements(),
            (std::vector<std::string>{"willStartLoading", "willReadBundle", "didReadBundle",
                                      "willStartExecuting", "didLoad (main)"}));
  const std::vector<FatalException> fatal = delegate.fatal();
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].description.find("\"quorvi\" has not been registered"), std::string::npos)
      << fatal[0].description;
  // An error after loading leaves the instance valid.
  EXPECT_TRUE(delegate.runtimeInstance()->isValid());
}

TEST_F(LaunchTest, ALongFatalMessageIsCutInTheReason) {
  // 300 characters, so "Error: " plus the message is 307 characters.
  const std::string message(300, 'x');
  TestDelegate& delegate = launch("throw new Error('" + message + "');");
  const std::vector<FatalException> fatal = delegate.fatal();
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].description, "Error: " + message);
  // The reason keeps the first 175 characters of the description followed by "...", e.g. "Error: "
  // and 168 x's, so 178 characters are compared.
  EXPECT_EQ(fatal[0].reason.substr(0, 178), fatal[0].description.substr(0, 175) + "...");
}

TEST_F(LaunchTest, TheBaseDelegateDoesNotKnowTheBundle) {
  std::vector<FatalException> fatal;
  // The plain base delegate answers no bundle location, so the launch reports two fatal errors in
  // the order asserted below.
  auto delegate = std::make_shared<BaseAppDelegate>();
  RuntimeInstance::Options options;
  options.fatalHandler = [&fatal](const FatalException& exception) { fatal.push_back(exception); };
  delegate->setRuntimeOptions(options);
  uikit::Application application(delegate);
  EXPECT_TRUE(delegate->didFinishLaunchingWithOptions(application, nullptr));
  dispatch::MainQueue::shared().runUntilIdle();
  ASSERT_EQ(fatal.size(), 2u);  // the unanswered query, then no bundle
  EXPECT_NE(fatal[0].description.find("bundle location query"), std::string::npos);
  EXPECT_EQ(fatal[1].description.rfind("No bundle URL present.", 0), 0u);
  delegate->shutDownRuntime();
}

}  // namespace
}  // namespace quorvi::uiruntime
