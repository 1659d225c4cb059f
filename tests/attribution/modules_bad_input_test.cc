// The five attribution modules given every kind of wrong argument from a bundle
// script: each call either throws the runtime's argument error before anything
// reaches the SDK, or is handled silently (ill-typed options pass as nothing, an
// invalid link or push token does nothing) with exactly the SDK calls that
// follow; and the held attribution result and deep link stay held until the
// bundle listens.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attribution/bridge.h"
#include "attribution/modules/attribution_modules.h"
#include "platform/dispatch/main_queue.h"
#include "platform/sdk/recording_air_bridge.h"
#include "tests/support/script_harness.h"

namespace quorvi::attribution {
namespace {

using uikit::Value;

// The SDK's call lines with long ones cut to their first 60 bytes plus
// "...<N bytes>", so that calls with huge arguments fit in a table.
std::vector<std::string> shortened(const std::vector<std::string>& lines) {
  // Lines of up to 200 bytes are kept whole and only longer ones are cut. A 150-byte line stays
  // intact, while a 300-byte one becomes its first 60 bytes followed by "...<300 bytes>". The
  // count covers the full line, so an expected size must include every byte of prefix, argument
  // and quotes.
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    out.push_back(line.size() <= 200
                      ? line
                      : line.substr(0, 60) + "...<" + std::to_string(line.size()) + " bytes>");
  }
  return out;
}

// What shortened() makes of a call line of `bytes` bytes that starts with `head`.
std::string cutLine(std::string_view head, std::size_t bytes) {
  // The head is cut exactly as shortened() cuts, so any head of 60 bytes or more may be passed,
  // and `bytes` must be the full length of the real line. For example, the push token line is 29
  // bytes of "AirBridge.registerPushToken: ", 3 for the opening quote and "0x", kBig lowercase hex
  // digits from the 5 MiB pairs, and 1 closing quote.
  return std::string(head.substr(0, 60)) + "...<" + std::to_string(bytes) + " bytes>";
}

// Builds the printed entry expected when a call throws, in the form "throws Module.method:
// message".
std::string thrown(std::string_view method, std::string_view problem) {
  return "throws " + std::string(method) + ": " + std::string(problem);
}

constexpr std::size_t kBig = 10 * 1024 * 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, what a lone surrogate becomes
const std::string kBigText = "\"" + std::string(59, 'x');  // the first 60 bytes of BIG as JSON text

// What the pending slots hold.
constexpr std::string_view kBothHeld = R"(deeplink "quorvi://held", attribution {"n":1})";

// Each test starts with the bridge running on a recording SDK and with one deep link and one
// attribution result already held in the pending slots. held() reads both slots, so every case can
// check that they stay as they were.
class AttributionBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The SDK and the pending reports become the shared instances before the bridge starts, and
    // TearDown clears them in reverse order.
    sdk::AirBridge::setShared(sdk_);
    PendingReports::setShared(pending_);
    startBridgeWithConfiguration(*sdk_, *pending_, nullptr, "t", "quorvi", nullptr);
    // ASSERT stops the test if either report returns false, since every case compares against
    // these held values.
    ASSERT_TRUE(sdk_->reportDeeplink("quorvi://held"));
    ASSERT_TRUE(sdk_->reportAttribution({{"n", Value(1)}}));
    // The pending reports deliver through the main queue, so the two reports only reach their
    // slots once it is drained here.
    dispatch::MainQueue::shared().runUntilIdle();
  }
  void TearDown() override {
    // Draining first lets any task still queued by the last case run while the shared instances
    // are set.
    dispatch::MainQueue::shared().runUntilIdle();
    PendingReports::setShared(nullptr);
    sdk::AirBridge::setShared(nullptr);
  }

  // An empty slot prints "-". A held value is wrapped in a Value and written as JSON, so the link
  // shows in quotes, as in kBothHeld.
  std::string held() const {
    const auto& link = pending_->deeplinkSlot().held();
    const auto& result = pending_->attributionSlot().held();
    return "deeplink " + (link ? uikit::toJson(Value(*link)) : "-") + ", attribution " +
           (result ? uikit::toJson(Value(*result)) : "-");
  }

  std::shared_ptr<sdk::RecordingAirBridge> sdk_ = std::make_shared<sdk::RecordingAirBridge>();
  // Every delivery is posted to the main queue, so nothing reaches a slot or the script until that
  // queue runs.
  std::shared_ptr<PendingReports> pending_ = std::make_shared<PendingReports>(
      [](std::function<void()> task) { dispatch::MainQueue::shared().async(std::move(task)); });
};

// Tries each argument of the five modules. A wrong kind throws before any SDK call. Ill-typed
// option and user fields pass as nil. A text that is no URL, or no clean run of hex pairs, does
// nothing.
TEST_F(AttributionBadInputTest, WrongArgumentsThrowOrPassAsNothingAndHeldReportsStay) {
  // Only modules whose names start with "Attribution", plus DeeplinkEvents, are registered; rfind
  // at position 0 is a prefix test.
  test_support::ScriptHarness script(registerAttributionModules, [](const uiruntime::ModuleClass& c) {
    return c.moduleName.rfind("Attribution", 0) == 0 || c.moduleName == "DeeplinkEvents";
  });
  // Subscribing only installs the listeners. Nothing held is delivered until listen() is called,
  // so both reports stay held through the argument cases.
  script.run(R"JS(
    globalThis.A = NativeModules.AttributionEvents;
    globalThis.D = NativeModules.DeeplinkEvents;
    globalThis.T = NativeModules.AttributionTracker;
    globalThis.P = NativeModules.AttributionPlacement;
    globalThis.U = NativeModules.AttributionUser;
    new NativeEventEmitter(D).addListener('airbridge.deeplink', (link) => show('deeplink', link));
    new NativeEventEmitter(A).addListener('airbridge.attribution', (result) => show('attribution', result));
  )JS");
  // Set before the getDeviceUUID case, which prints this value through its promise.
  sdk_->setDeviceUuid("uuid-1");
  // The setup's two reports must still be held after the script has subscribed.
  ASSERT_EQ(held(), kBothHeld);

  // Expected both for throwing calls and for input that is dropped silently, such as a link that
  // is no URL or a push token that is not pure hex pairs.
  const std::vector<std::string> nothing;
  // With options absent or null, only the category and send are set. With an options object whose
  // every field has the wrong kind, each setter is still called with nil, as in noOptions.
  const std::vector<std::string> categoryOnly = {
      "ABInAppEvent.new", R"(ABInAppEvent.setCategory: "c")", "ABInAppEvent.send"};
  const std::vector<std::string> noOptions = {"ABInAppEvent.new",
                                              R"(ABInAppEvent.setCategory: "c")",
                                              "ABInAppEvent.setAction: nil",
                                              "ABInAppEvent.setLabel: nil",
                                              "ABInAppEvent.setValue: nil",
                                              "ABInAppEvent.setCustoms: nil",
                                              "ABInAppEvent.setSemantics: nil",
                                              "ABInAppEvent.send"};
  // setUser with nothing usable sets every user field to nil, whereas updateUser with the same
  // input makes no call at all.
  const std::vector<std::string> noUser = {"state.setUserID: nil", "state.setUserEmail: nil",
                                           "state.setUserPhone: nil", "state.setUserAlias: nil",
                                           "state.setUserAttributes: nil"};
  // held defaults to both reports still being held; only the listen cases at the end override it.
  struct Case {
    const char* call;
    std::vector<std::string> printed;
    std::vector<std::string> sdkCalls;
    std::string_view held = kBothHeld;
  };
  const Case cases[] = {
      // trackEvent(category: text, options: object or null)
      {"T.trackEvent()",
       {thrown("AttributionTracker.trackEvent", "argument 1 must be a string, got null")},
       nothing},
      {"T.trackEvent(null, {})",
       {thrown("AttributionTracker.trackEvent", "argument 1 must be a string, got null")},
       nothing},
      {"T.trackEvent(5)",
       {thrown("AttributionTracker.trackEvent", "argument 1 must be a string, got number")},
       nothing},
      {"T.trackEvent(true, {})",
       {thrown("AttributionTracker.trackEvent", "argument 1 must be a string, got boolean")},
       nothing},
      {"T.trackEvent({category: 'c'})",
       {thrown("AttributionTracker.trackEvent", "argument 1 must be a string, got object")},
       nothing},
      {"T.trackEvent(['c'])",
       {thrown("AttributionTracker.trackEvent", "argument 1 must be a string, got array")},
       nothing},
      {"T.trackEvent(() => 'c')",
       {thrown("AttributionTracker.trackEvent",
               "argument 1: a function can be passed to a native module only as a callback")},
       nothing},
      {"T.trackEvent(Symbol('c'))",
       {thrown("AttributionTracker.trackEvent",
               "argument 1: a symbol cannot be passed to a native module")},
       nothing},
      {"T.trackEvent('c', 5)",
       {thrown("AttributionTracker.trackEvent",
               "argument 2 must be an object or null, got number")},
       nothing},
      {"T.trackEvent('c', 'action')",
       {thrown("AttributionTracker.trackEvent",
               "argument 2 must be an object or null, got string")},
       nothing},
      {"T.trackEvent('c', ['action'])",
       {thrown("AttributionTracker.trackEvent", "argument 2 must be an object or null, got array")},
       nothing},
      {"T.trackEvent('c', false)",
       {thrown("AttributionTracker.trackEvent",
               "argument 2 must be an object or null, got boolean")},
       nothing},
      {"T.trackEvent('c', {value: 1n})",
       {thrown("AttributionTracker.trackEvent",
               "argument 2: a bigint cannot be passed to a native module")},
       nothing},
      {"T.trackEvent('c', {get action() { throw new Error('getter'); }})",
       {thrown("AttributionTracker.trackEvent", "argument 2: getter")},
       nothing},
      {"const o = {}; o.self = o; T.trackEvent('c', o)",
       {thrown("AttributionTracker.trackEvent",
               "argument 2: the value is nested too deeply (is it cyclic?)")},
       nothing},
      {"T.trackEvent('c')", {}, categoryOnly},
      {"T.trackEvent('c', null)", {}, categoryOnly},
      {"T.trackEvent('', undefined)",
       {},
       {"ABInAppEvent.new", R"(ABInAppEvent.setCategory: "")", "ABInAppEvent.send"}},
      {"T.trackEvent('c', {action: 5, label: null, value: '12', customAttributes: [1], "
       "semanticAttributes: 'x'})",
       {},
       noOptions},
      {"T.trackEvent('c', {action: {}, label: ['l'], value: {}, customAttributes: 5, "
       "semanticAttributes: null})",
       {},
       noOptions},
      {"T.trackEvent('c', {action: () => 'a', label: undefined, value: null})", {}, noOptions},
      {"T.trackEvent('c', new Map([['action', 'a']]))", {}, noOptions},
      {"T.trackEvent('c', {value: true})",
       {},
       {"ABInAppEvent.new", R"(ABInAppEvent.setCategory: "c")", "ABInAppEvent.setAction: nil",
        "ABInAppEvent.setLabel: nil", "ABInAppEvent.setValue: 1.0", "ABInAppEvent.setCustoms: nil",
        "ABInAppEvent.setSemantics: nil", "ABInAppEvent.send"}},
      {"T.trackEvent('\\uD800', {action: 'a\\0b', label: 'l\\uDC00'})",
       {},
       {"ABInAppEvent.new", "ABInAppEvent.setCategory: \"" + std::string(kReplacement) + "\"",
        R"(ABInAppEvent.setAction: "a\u0000b")",
        "ABInAppEvent.setLabel: \"l" + std::string(kReplacement) + "\"",
        "ABInAppEvent.setValue: nil", "ABInAppEvent.setCustoms: nil",
        "ABInAppEvent.setSemantics: nil", "ABInAppEvent.send"}},
      // 10000 members only: the runtime's conversion of an object takes time that
      // grows with the square of its member count (100000 members: many seconds).
      {"T.trackEvent(BIG, {action: BIG, customAttributes: Object.fromEntries(MANY((i) => ['k' + i, "
       "i]).slice(0, 10000)),"
       " semanticAttributes: {list: MANY((i) => i)}})",
       {},
       {"ABInAppEvent.new", cutLine("ABInAppEvent.setCategory: " + kBigText, 26 + kBig + 2),
        cutLine("ABInAppEvent.setAction: " + kBigText, 24 + kBig + 2), "ABInAppEvent.setLabel: nil",
        "ABInAppEvent.setValue: nil",
        cutLine(R"(ABInAppEvent.setCustoms: {"k0":0,"k1":1,"k10":10,"k100":100,"k1000":1000)",
                127806),
        cutLine(R"(ABInAppEvent.setSemantics: {"list":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14)",
                588927),
        "ABInAppEvent.send"}},

      // click(link: text) and impression(link: text); a text that is no URL does nothing.
      {"P.click()",
       {thrown("AttributionPlacement.click", "argument 1 must be a string, got null")},
       nothing},
      {"P.click(null)",
       {thrown("AttributionPlacement.click", "argument 1 must be a string, got null")},
       nothing},
      {"P.click(5)",
       {thrown("AttributionPlacement.click", "argument 1 must be a string, got number")},
       nothing},
      {"P.click({url: 'https://a.example'})",
       {thrown("AttributionPlacement.click", "argument 1 must be a string, got object")},
       nothing},
      {"P.click(['https://a.example'])",
       {thrown("AttributionPlacement.click", "argument 1 must be a string, got array")},
       nothing},
      {"P.click(() => 'https://a.example')",
       {thrown("AttributionPlacement.click",
               "argument 1: a function can be passed to a native module only as a callback")},
       nothing},
      {"P.impression()",
       {thrown("AttributionPlacement.impression", "argument 1 must be a string, got null")},
       nothing},
      {"P.impression(true)",
       {thrown("AttributionPlacement.impression", "argument 1 must be a string, got boolean")},
       nothing},
      {"P.impression(new Uint8Array(3))",
       {thrown("AttributionPlacement.impression",
               "argument 1: binary data cannot be passed to this native module method")},
       nothing},
      {"P.click('')", {}, nothing},
      {"P.click('not a link')", {}, nothing},
      {"P.click('https://a.example/\\0')", {}, nothing},
      {"P.click('https://a.example/\\uD800')", {}, nothing},
      {"P.impression('https://a.example/%zz')", {}, nothing},
      {"P.impression('1http://a.example')", {}, nothing},
      {"P.impression(' https://a.example')", {}, nothing},
      {"P.impression('https://a.example/' + BIG + ' ')", {}, nothing},
      {"P.click('https://a.example/x', 'extra', 5)",
       {},
       {"placement.click:completion: https://a.example/x nil"}},
      {"P.impression('https://a.example/' + BIG)",
       {},
       {cutLine("placement.impression:completion: https://a.example/" + std::string(60, 'x'),
                33 + 18 + kBig + 4)}},

      // The user state module.
      {"U.setUser(5)",
       {thrown("AttributionUser.setUser", "argument 1 must be an object or null, got number")},
       nothing},
      {"U.setUser('ID')",
       {thrown("AttributionUser.setUser", "argument 1 must be an object or null, got string")},
       nothing},
      {"U.setUser([{ID: 'a'}])",
       {thrown("AttributionUser.setUser", "argument 1 must be an object or null, got array")},
       nothing},
      {"U.setUser(true)",
       {thrown("AttributionUser.setUser", "argument 1 must be an object or null, got boolean")},
       nothing},
      {"U.setUser(() => ({ID: 'a'}))",
       {thrown("AttributionUser.setUser",
               "argument 1: a function can be passed to a native module only as a callback")},
       nothing},
      {"U.updateUser(5)",
       {thrown("AttributionUser.updateUser", "argument 1 must be an object or null, got number")},
       nothing},
      {"U.updateUser('x')",
       {thrown("AttributionUser.updateUser", "argument 1 must be an object or null, got string")},
       nothing},
      {"U.updateUser({ID: Symbol()})",
       {thrown("AttributionUser.updateUser",
               "argument 1: a symbol cannot be passed to a native module")},
       nothing},
      {"U.setDeviceAlias(5, 'v')",
       {thrown("AttributionUser.setDeviceAlias",
               "argument 1 must be a string or null, got number")},
       nothing},
      {"U.setDeviceAlias(['k'], 'v')",
       {thrown("AttributionUser.setDeviceAlias", "argument 1 must be a string or null, got array")},
       nothing},
      {"U.setDeviceAlias('k', {})",
       {thrown("AttributionUser.setDeviceAlias",
               "argument 2 must be a string or null, got object")},
       nothing},
      {"U.setDeviceAlias('k', true)",
       {thrown("AttributionUser.setDeviceAlias",
               "argument 2 must be a string or null, got boolean")},
       nothing},
      {"U.removeDeviceAlias(5)",
       {thrown("AttributionUser.removeDeviceAlias",
               "argument 1 must be a string or null, got number")},
       nothing},
      {"U.removeDeviceAlias({})",
       {thrown("AttributionUser.removeDeviceAlias",
               "argument 1 must be a string or null, got object")},
       nothing},
      {"U.registerPushToken(5)",
       {thrown("AttributionUser.registerPushToken",
               "argument 1 must be a string or null, got number")},
       nothing},
      {"U.registerPushToken([10])",
       {thrown("AttributionUser.registerPushToken",
               "argument 1 must be a string or null, got array")},
       nothing},
      {"U.registerPushToken(new Uint8Array([10]))",
       {thrown("AttributionUser.registerPushToken",
               "argument 1: binary data cannot be passed to this native module method")},
       nothing},
      {"U.setUser()", {}, noUser},
      {"U.setUser(null)", {}, noUser},
      {"U.setUser({ID: 5, email: {}, phone: null, alias: 'a', attributes: []})", {}, noUser},
      {"U.setUser({ID: '\\uD800', email: 'a\\0b', phone: BIG, alias: {k: 'v\\0'}, attributes: {n: "
       "MANY((i) => i)}})",
       {},
       {"state.setUserID: \"" + std::string(kReplacement) + "\"",
        R"(state.setUserEmail: "a\u0000b")",
        cutLine("state.setUserPhone: " + kBigText, 20 + kBig + 2),
        R"(state.setUserAlias: {"k":"v\u0000"})",
        cutLine(R"(state.setUserAttributes: {"n":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15)",
                588922)}},
      {"U.updateUser()", {}, nothing},
      {"U.updateUser(null)", {}, nothing},
      {"U.updateUser({ID: 5, email: null, phone: [], alias: 'x', attributes: 7})", {}, nothing},
      {"U.updateUser({email: 'e'}, 'extra')", {}, {R"(state.setUserEmail: "e")"}},
      {"U.setDeviceAlias()", {}, {"state.setDeviceAliasWithKey:value: nil nil"}},
      {"U.setDeviceAlias('', '\\0')", {}, {R"(state.setDeviceAliasWithKey:value: "" "\u0000")"}},
      {"U.removeDeviceAlias()", {}, {"state.removeDeviceAliasWithKey: nil"}},
      {"U.clearDeviceAlias('all', 5)", {}, {"state.clearDeviceAlias"}},
      {"U.startTracking(false)", {}, {"AirBridge.startTracking"}},
      {"U.getDeviceUUID(5, () => 1).then((id) => show(id))",
       {R"("uuid-1")"},
       {"AirBridge.deviceUUID"}},
      {"U.registerPushToken()", {}, nothing},
      {"U.registerPushToken(null)", {}, nothing},
      {"U.registerPushToken('zz')", {}, nothing},
      {"U.registerPushToken('abc')", {}, nothing},
      {"U.registerPushToken('0a\\0')", {}, nothing},
      {"U.registerPushToken('0a\\0\\0')", {}, nothing},
      {"U.registerPushToken('\\uD800\\uD800')", {}, nothing},
      {"U.registerPushToken(' 0a')", {}, nothing},
      {"U.registerPushToken('0x0a')", {}, nothing},
      {"U.registerPushToken('0a'.repeat(5 * 1024 * 1024) + 'z')", {}, nothing},
      {"U.registerPushToken('0A'.repeat(5 * 1024 * 1024))",
       {},
       {cutLine(R"(AirBridge.registerPushToken: "0x0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a)",
                29 + 3 + kBig + 1)}},

      // The event modules take no arguments: extra ones are ignored, and listening
      // still delivers what was held, once.
      {"A.listen(5, null)",
       {R"("attribution" {"n":1})"},
       {"setting.setAttributionCallback:"},
       R"(deeplink "quorvi://held", attribution -)"},
      {"D.listen(() => 1, Symbol())",
       {R"("deeplink" "quorvi://held")"},
       {"deeplink.setDeeplinkCallback:"},
       "deeplink -, attribution -"},
      {"A.listen(BIG); D.listen(MANY((i) => i))",
       {},
       {"setting.setAttributionCallback:", "deeplink.setDeeplinkCallback:"},
       "deeplink -, attribution -"},
  };
  // Clearing the SDK log first means sdkCalls holds only this case's calls. attempt returns what
  // the script printed, including a caught error's message, and the slots are checked after every
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    sdk_->log()->clear();
    EXPECT_EQ(script.attempt(c.call), c.printed);
    EXPECT_EQ(shortened(sdk_->calls()), c.sdkCalls);
    EXPECT_EQ(held(), c.held);
  }
  // A nonzero count would mean some case's error escaped attempt instead of being printed.
  EXPECT_EQ(script.host().uncaughtErrorCount(), 0u);
}

}  // namespace
}  // namespace quorvi::attribution
