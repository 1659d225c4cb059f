/*
 * Tests CloudApp::configure, which reads GoogleService-Info.plist from a bundle folder and sets up
 * one process-wide default app, handing any failure to a termination handler instead of returning.
 * Because configure keeps that default between calls, every test resets it before and after. Most
 * tests pass a handler that throws Terminated, so a failure unwinds out of configure and the
 * message can be checked in the same process. One death test passes terminateProcess to check the
 * real exit code. The last test checks link interception against two Info.plist switches.
 */
#include "platform/cloud/cloud_app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/uikit/property_list.h"
#include "tests/support/temp_dir.h"

namespace quorvi::cloud {
namespace {

using uikit::Dictionary;
using uikit::Value;

// Carries the handler's message out of configure so a test can catch it instead of losing the
// process.
struct Terminated {
  std::string message;
};

// Passed as the termination handler; throwing unwinds out of configure, so none of its later steps
// run.
void throwingHandler(const std::string& message) { throw Terminated{message}; }

class CloudAppTest : public ::testing::Test {
 protected:
  // The default app is process-wide, so resetting on both ends keeps one test from seeing
  // another's configured app.
  void SetUp() override { CloudApp::resetForTesting(); }
  void TearDown() override { CloudApp::resetForTesting(); }

  // ASSERT in a helper returns only from the helper, so a failed write does not stop the calling
  // test.
  void writePlist(const char* name, const Value& value) {
    ASSERT_EQ(uikit::writePropertyList(dir_.path() / name, value, uikit::PropertyListFormat::kXml),
              std::nullopt);
  }

  test_support::TempDir dir_;
};

TEST_F(CloudAppTest, MissingOrUnreadableConfigurationEndsTheProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    const char* messagePart;
  };
  // Marker value that is never written as content: a case carrying it gets a directory created at
  // the plist path, so reading it fails.
  const std::string kFolder = "<folder>";
  const Case cases[] = {
      {"missing", std::nullopt, "no GoogleService-Info.plist in the main bundle"},
      {"garbage", "not a plist at all", "cannot read <path>: not a property list"},
      {"empty", "", "cannot read <path>: empty property list"},
      {"a folder", kFolder, "cannot read <path>: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder so a file from one case cannot leak into the next.
    test_support::TempDir dir;
    const std::string path = (dir.path() / "GoogleService-Info.plist").string();
    if (c.content == kFolder) {
      std::filesystem::create_directory(path);
    } else if (c.content) {
      dir.write("GoogleService-Info.plist", *c.content);
    }
    std::string part = c.messagePart;
    // Puts the real path in place of the six-character "<path>" token, e.g. "cannot read <path>:
    // empty property list" becomes "cannot read /tmp/.../GoogleService-Info.plist: empty property
    // list".
    if (const std::size_t at = part.find("<path>"); at != std::string::npos) part.replace(at, 6, path);
    uikit::Bundle bundle(dir.path());
    try {
      CloudApp::configure(bundle, nullptr, throwingHandler);
      // Reached only if configure returned normally, meaning the handler never ran.
      ADD_FAILURE() << "configuration went on";
    } catch (const Terminated& terminated) {
      EXPECT_NE(terminated.message.find(part), std::string::npos) << terminated.message;
      // The file is named once.
      EXPECT_EQ(terminated.message.find(path), terminated.message.rfind(path)) << terminated.message;
    }
    // A failed configure leaves no default app behind.
    EXPECT_EQ(CloudApp::defaultApp(), nullptr);
  }
}

TEST_F(CloudAppTest, DefaultHandlerExitsNonZeroWithTheMessage) {
  uikit::Bundle bundle(dir_.path());
  // The empty temp folder has no plist, so configure fails and terminateProcess must exit with
  // code 1 and print the message, which is matched against stderr.
  EXPECT_EXIT(CloudApp::configure(bundle, nullptr, terminateProcess), ::testing::ExitedWithCode(1),
              "no GoogleService-Info.plist in the main bundle");
}

TEST_F(CloudAppTest, ConfiguresTheDefaultAppOnceFromTheResource) {
  // The boolean entry is written so the test can show that option() yields nullopt for a non-text
  // value.
  writePlist("GoogleService-Info.plist", Value(Dictionary{{"PROJECT_ID", Value("quorvi-demo")},
                                                          {"IS_ADS_ENABLED", Value(false)}}));
  uikit::Bundle bundle(dir_.path());
  CloudApp::configure(bundle, nullptr, throwingHandler);
  auto app = CloudApp::defaultApp();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->option("PROJECT_ID"), "quorvi-demo");
  EXPECT_EQ(app->option("IS_ADS_ENABLED"), std::nullopt);
  // A second configure with the same bundle keeps the first app: the shared pointer stays equal.
  CloudApp::configure(bundle, nullptr, throwingHandler);
  EXPECT_EQ(CloudApp::defaultApp(), app);
}

TEST_F(CloudAppTest, LinkInterceptionHonoursBothInfoPlistSwitches) {
  struct Case {
    const char* name;
    Dictionary info;
    bool intercepts;
  };
  // Interception stays on unless a key is explicitly false: boolean false and number 0 turn it
  // off, while the text "NO" is not taken as false.
  const Case cases[] = {
      {"no keys", {}, true},
      {"first off", {{std::string(kProxyEnabledKey), Value(false)}}, false},
      {"second off as number", {{std::string(kUtilitiesProxyEnabledKey), Value(0)}}, false},
      {"text NO counts as on", {{std::string(kProxyEnabledKey), Value("NO")}}, true},
      {"both true",
       {{std::string(kProxyEnabledKey), Value(true)},
        {std::string(kUtilitiesProxyEnabledKey), Value(1)}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed inside the loop because SetUp resets only once per test, and configure would
    // otherwise keep the first case's app.
    CloudApp::resetForTesting();
    test_support::TempDir dir;
    // Written in binary while Info.plist is XML, so both formats are read.
    ASSERT_EQ(uikit::writePropertyList(dir.path() / "GoogleService-Info.plist",
                                       Value(Dictionary{{"PROJECT_ID", Value("p")}}),
                                       uikit::PropertyListFormat::kBinary),
              std::nullopt);
    ASSERT_EQ(uikit::writePropertyList(dir.path() / "Info.plist", Value(c.info),
                                       uikit::PropertyListFormat::kXml),
              std::nullopt);
    uikit::Bundle bundle(dir.path());
    uikit::Application application(std::make_shared<uikit::ApplicationDelegate>());
    CloudApp::configure(bundle, &application, throwingHandler);

    // When on, exactly one interceptor is registered on the application; when off, none.
    EXPECT_EQ(application.linkInterceptorCount(), c.intercepts ? 1u : 0u);
    // One open-URL and one web-browsing activity are delivered, so an active interception counts
    // exactly 2.
    application.deliverOpenUrl(*uikit::Url::parse("quorvi://x"));
    application.deliverContinueUserActivity(
        uikit::UserActivity::browsingWeb(*uikit::Url::parse("https://example.com/")));
    const auto& interception = CloudApp::defaultApp()->linkInterception();
    EXPECT_EQ(interception != nullptr, c.intercepts);
    if (interception) {
      EXPECT_EQ(interception->interceptedCount(), 2);
    }
  }
}

}  // namespace
}  // namespace quorvi::cloud
