/*
 * Drives a RuntimeHost end to end using test-only native modules registered in the global
 * ModuleRegistry. The fixture builds a host whose console, uncaught-error and module-source hooks
 * record into the fixture. run then evaluates script text and drains the main queue so that
 * callbacks, promises and timers finish. The cases cover module naming and constants, synchronous,
 * callback and promise methods and their argument checks, objects crossing in both directions,
 * events and subscriptions, console and timers, AppRegistry and nativeRequire, callbacks that
 * outlive the host, and replacement in the registry. The global observations record where probe
 * code ran, because module methods can run on threads other than the test's.
 */
#include "platform/uiruntime/runtime_host.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "util/log/log_sink.h"
#include "platform/uiruntime/module_registry.h"

namespace quorvi::uiruntime {
namespace {

// Where the test modules' code ran, for the queue assertions.
struct Observations {
  // A lock is needed because probe methods add entries from module queues while the test thread
  // takes them.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // take() empties the list, so each check sees only what happened since the previous take.
    return std::exchange(events, {});
  }
};
// Shared by every probe instance and every test in the process.
Observations observations;

// Returns "main" on the main thread, "js" on the bridge's JS queue, and "other" anywhere else,
// including when there is no bridge.
std::string threadKind(const Bridge* bridge) {
  if (dispatch::isMainThread()) return "main";
  if (bridge != nullptr && bridge->jsQueue()->isCurrent()) return "js";
  return "other";
}

// A test-only module with every kind of method and an event.
class URTProbe final : public NativeModule {
 public:
  // Each name added here becomes a method on NativeModules.Probe. The member function's parameter
  // types decide the script-side arity and the argument checks.
  void registerMethods(MethodTable& m) override {
    m.add("add", this, &URTProbe::add);
    m.add("concat", this, &URTProbe::concat);
    m.add("hasRuntime", this, &URTProbe::hasRuntime);
    m.add("echo", this, &URTProbe::echo);
    m.add("settle", this, &URTProbe::settle);
    m.add("fetch", this, &URTProbe::fetch);
    m.add("forget", this, &URTProbe::forget);
    m.add("ping", this, &URTProbe::ping);
    m.add("pingFromThread", this, &URTProbe::pingFromThread);
    m.add("keep", this, &URTProbe::keep);
  }
  // These appear as plain properties on the script's module object, with the nested object and
  // array kept intact.
  Dynamic::Object constantsToExport() override {
    return {{"answer", 42}, {"label", "probe"}, {"nested", Dynamic::Object{{"list", Dynamic::Array{1, "two"}}}}};
  }
  std::vector<std::string> supportedEvents() const override { return {"probe.pong"}; }

  double add(double a, double b) { return a + b; }
  // The optional parameter lets the script omit b or pass null, and either way it becomes "none".
  std::string concat(std::string a, std::optional<std::string> b) { return a + "+" + b.value_or("none"); }
  bool hasRuntime() { return bridge()->scriptRuntime() != nullptr; }
  // done takes the node style, with a null error first and then the value. The recorded thread and
  // queue show that this runs on the probe's own queue rather than on the main or JS thread.
  void echo(Dynamic value, Callback done) {
    observations.add("echo on " + threadKind(bridge()) + " " +
                     std::string(queueLabel()));
    done({nullptr, value});
  }
  void settle(bool ok, Callback success, Callback failure) {
    if (ok) {
      success({"fine"});
    } else {
      // The failure callback receives an object, so the script reads e.message from it.
      failure({Dynamic::Object{{"message", "failed"}}});
    }
  }
  // With a null key the promise rejects with a code and a message, and the script sees that as an
  // Error whose code is E_NO_KEY.
  void fetch(std::optional<std::string> key, Promise promise) {
    if (key) {
      promise.resolve(Dynamic::Object{{"key", *key}});
    } else {
      promise.reject("E_NO_KEY", "no key given");
    }
  }
  // The promise is dropped unsettled. The script still sees a rejection with the code
  // E_PROMISE_DROPPED.
  void forget(Promise) {}
  void ping(std::string event, Dynamic body) { sendEvent(event, std::move(body)); }
  void pingFromThread(Dynamic body) {
    // The event is sent from a new thread that is joined before returning, so it leaves from
    // neither the JS queue nor the module queue.
    std::thread([this, body] { sendEvent("probe.pong", body); }).join();
  }
  // The callback is stored so the test can call it after the host has been destroyed.
  void keep(Callback callback) { kept = std::move(callback); }

  Callback kept;

 private:
  // Returns "probe-queue" only when the bridge finds this very object under the name Probe. With
  // no bridge it returns "?".
  std::string_view queueLabel() {
    return bridge() && bridge()->moduleNamed("Probe") == this ? "probe-queue" : "?";
  }
};

// Set up on the main thread, methods on the main queue.
class URMainProbe final : public NativeModule {
 public:
  void registerMethods(MethodTable& m) override { m.add("where", this, &URMainProbe::where); }
  // Main-queue setup makes setUp and constantsToExport run on the main thread. The fixture checks
  // this through setUpObservations_ and constantsOnMain.
  bool requiresMainQueueSetup() const override { return true; }
  void setUp() override { observations.add("MainProbe setUp on " + threadKind(bridge())); }
  Dynamic::Object constantsToExport() override {
    return {{"constantsOnMain", dispatch::isMainThread()}};
  }
  // The main queue as method queue is why where() reports "main".
  std::shared_ptr<dispatch::Queue> methodQueue() override { return dispatch::MainQueue::sharedPtr(); }
  void where(Callback done) { done({threadKind(bridge())}); }
};

// Has no methods; it exists to test registration under a chosen name.
class ExplicitlyNamed final : public NativeModule {};

// The probes' registration, as a program's main would make it.
void registerProbeModules(ModuleRegistry& registry) {
  // An empty name makes the registry derive the name from the class, so URTProbe becomes Probe and
  // URMainProbe becomes MainProbe.
  registry.add(QUORVI_MODULE_CLASS(URTProbe, ""));
  registry.add(QUORVI_MODULE_CLASS(URMainProbe, ""));
  registry.add(QUORVI_MODULE_CLASS(ExplicitlyNamed, "CustomName"));
}

class RuntimeHostTest : public ::testing::Test {
 protected:
  RuntimeHostTest() {
    // Registration must come before the host is built so the host creates the probes. Repeating it
    // in every test changes nothing.
    registerProbeModules(ModuleRegistry::global());
    RuntimeHost::Options options;
    options.consoleOutput = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    options.uncaughtErrorHandler = [this](const script::ScriptError& error) {
      std::lock_guard lock(mutex_);
      uncaught_.push_back(error.message());
    };
    // Only id 7 has source; any other id throws. The thrown message reaches the script, as
    // nativeRequire(8) shows later.
    options.moduleSource = [](std::uint32_t id) -> std::string {
      if (id == 7) return "console.log('module seven ran'); 'seven'";
      throw std::runtime_error("Error loading module" + std::to_string(id) + "from RAM Bundle");
    };
    host_ = std::make_unique<RuntimeHost>(std::move(options));
    // Taken right after construction, so MainProbe's setUp record stays separate from what the
    // tests observe later.
    setUpObservations_ = observations.take();
  }

  // Runs `source`, then everything it started, and returns the console lines.
  std::vector<std::string> run(std::string_view source) {
    host_->evaluate(source, "test.js");
    // Draining the main queue lets work started on other queues, such as callbacks, promise
    // settlements and timers, reach the script before the lines are collected.
    dispatch::MainQueue::shared().runUntilIdle();
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> uncaught() {
    std::lock_guard lock(mutex_);
    return std::exchange(uncaught_, {});
  }

  // Captures log output for the fixture's whole life, including warnings, errors and dropped-event
  // notices.
  log::ScopedCapture log_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> uncaught_;
  // Declared after the members its hooks write to, so it is destroyed before them.
  std::unique_ptr<RuntimeHost> host_;
  std::vector<std::string> setUpObservations_;
};

using Lines = std::vector<std::string>;

// Object.keys lists all three modules, including CustomName. A method's length counts only script
// arguments, so settle's two callbacks count toward its 3 but fetch's promise does not count
// toward its 1.
TEST_F(RuntimeHostTest, ModulesNamesConstantsAndMethodShapes) {
  EXPECT_EQ(resolveModuleName("URTProbe", ""), "Probe");
  EXPECT_EQ(resolveModuleName("URMainProbe", ""), "MainProbe");
  EXPECT_EQ(resolveModuleName("BuildEnv", ""), "BuildEnv");
  EXPECT_EQ(resolveModuleName("URTAnything", "Chosen"), "Chosen");
  EXPECT_NE(host_->module("Probe"), nullptr);
  EXPECT_EQ(host_->module("Missing"), nullptr);
  EXPECT_EQ(run("const P = NativeModules.Probe;"
                "console.log(Object.keys(NativeModules).sort().join());"
                "console.log(P.answer, P.label, JSON.stringify(P.nested));"
                "console.log(P.add.length, P.echo.length, P.settle.length, P.fetch.length, P.add.name);"
                "console.log(NativeModules.MainProbe.constantsOnMain);"),
            (Lines{"CustomName,MainProbe,Probe", "42 probe {\"list\":[1,\"two\"]}", "2 2 3 1 add", "true"}));
  EXPECT_EQ(setUpObservations_, Lines{"MainProbe setUp on main"});
}

// Only add and concat return values at once. echo returns undefined and answers later, and the
// undefined inside its array comes back as null.
TEST_F(RuntimeHostTest, SyncAsyncAndPromiseMethods) {
  const Lines lines = run(
      "const P = NativeModules.Probe;"
      "console.log('sync', P.add(2, 3), P.concat('a'), P.concat('a', 'b'), P.hasRuntime());"
      "console.log('async returns', P.echo({x: [1, null, undefined]}, (err, v) => console.log('echo', err, JSON.stringify(v))));"
      "P.settle(true, r => console.log('success', r), e => console.log('failure', e.message));"
      "P.settle(false, r => console.log('success', r), e => console.log('failure', e.message));"
      "P.fetch('k').then(v => console.log('fetched', v.key));"
      "P.fetch(null).catch(e => console.log('rejected', e.code, e.message, e instanceof Error));"
      "P.forget().catch(e => console.log('dropped', e.code));"
      "NativeModules.MainProbe.where(w => console.log('where', w));");
  EXPECT_EQ(lines[0], "sync 5 a+none a+b true");
  EXPECT_EQ(lines[1], "async returns undefined");
  // The rest arrive from different queues; compare as a set.
  Lines rest(lines.begin() + 2, lines.end());
  std::sort(rest.begin(), rest.end());
  // where's answer arrives from the main queue, and forget's dropped promise shows up as a
  // rejection.
  EXPECT_EQ(rest, (Lines{"dropped E_PROMISE_DROPPED", "echo null {\"x\":[1,null,null]}", "failure failed",
                         "fetched k", "rejected E_NO_KEY no key given true", "success fine", "where main"}));
  // Exactly one record is expected, from a thread that is neither main nor the JS queue.
  EXPECT_EQ(observations.take(), Lines{"echo on other probe-queue"});
}

// Each bad call throws synchronously inside the script's try, so nothing becomes uncaught. A
// missing number is reported as null, and a missing callback as undefined.
TEST_F(RuntimeHostTest, ArgumentsOfTheWrongKindRaiseScriptErrors) {
  struct Case {
    const char* call;
    const char* message;
  };
  const Case cases[] = {
      {"P.add(1)", "Probe.add: argument 2 must be a number, got null"},
      {"P.add('1', 2)", "Probe.add: argument 1 must be a number, got string"},
      {"P.concat(1)", "Probe.concat: argument 1 must be a string, got number"},
      {"P.concat('a', 2)", "Probe.concat: argument 2 must be a string or null, got number"},
      {"P.echo(1)", "Probe.echo: argument 2 must be a function, got undefined"},
      {"P.echo(Symbol('s'), () => {})", "Probe.echo: argument 1: a symbol cannot be passed to a native module"},
      {"P.echo(1n, () => {})", "Probe.echo: argument 1: a bigint cannot be passed to a native module"},
      {"P.echo(() => {}, () => {})",
       "Probe.echo: argument 1: a function can be passed to a native module only as a callback"},
      {"P.fetch(5)", "Probe.fetch: argument 1 must be a string or null, got number"},
      {"new NativeEventEmitter({})", "NativeEventEmitter: the argument is not a native module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The block keeps P local. Every case evaluates in the same host, so a second top-level const
    // P would be a redeclaration error.
    const Lines lines = run(std::string("{ const P = NativeModules.Probe; try { ") + c.call +
                            "; console.log('no error'); } catch (e) { console.log(e.message); } }");
    EXPECT_EQ(lines, Lines{c.message});
  }
  EXPECT_TRUE(uncaught().empty());
}

// An object crosses to a module and back member for member, in its own order,
// without undefined and function members. A lone surrogate names the same member as
// U+FFFD once converted: that name is kept once, where it came first. Small and
// large objects take different paths.
TEST_F(RuntimeHostTest, ObjectsKeepTheirMembersInOrderBothWays) {
  // 7919 shares no factor with 5 or 3000, so (i * 7919) % count hits each key from k0 to
  // k(count-1) exactly once, in scrambled order.
  for (const int count : {5, 3000}) {
    SCOPED_TRACE(count);
    const std::string n = std::to_string(count);
    const Lines lines = run(
        "{ const o = {};"
        "  for (let i = 0; i < " + n + "; ++i) {"
        "    o['k' + (i * 7919) % " + n + "] = i % 2 ? i : {n: [i]};"
        "    if (i === 1) { o['\\uD800'] = 'lone'; o.u = undefined; o[17] = 'x'; }"
        "    if (i === 2) { o.f = () => 1; o['\\uFFFD'] = 'r'; }"
        "  }"
        "  const expected = {};"
        "  for (const key of Object.keys(o)) {"
        "    const name = key === '\\uD800' ? '\\uFFFD' : key;"
        "    if (!(name in expected) && o[name] !== undefined && typeof o[name] !== 'function')"
        "      expected[name] = o[name];"
        "  }"
        "  NativeModules.Probe.echo(o, (err, v) => console.log("
        "      JSON.stringify(v) === JSON.stringify(expected), Object.keys(v)[3],"
        "      Object.keys(v).length)); }");
    // Object.keys puts the integer key 17 first, then k0, then the k key set at i == 1. Position 3
    // is therefore the lone surrogate's place, now named U+FFFD. The total is every k key plus 17
    // plus that one name, since u and f are dropped.
    EXPECT_EQ(lines, Lines{"true \uFFFD " + std::to_string(count + 2)});
  }
}

// With no subscriber the native side only logs a warning. With subscribers, each event, including
// one sent from another thread, reaches both listeners in the order they subscribed.
TEST_F(RuntimeHostTest, EventsReachTheBundleOnlyWhileSubscribed) {
  EXPECT_EQ(run("const P = NativeModules.Probe;"
                "globalThis.emitter = new NativeEventEmitter(P);"
                "P.ping('probe.pong', 'before');"),
            Lines{});
  EXPECT_TRUE(log_.sink().contains("Sending `probe.pong` with no listeners registered."));
  log_.sink().clear();

  EXPECT_EQ(run("globalThis.sub = emitter.addListener('probe.pong', b => console.log('got', JSON.stringify(b)));"
                "globalThis.sub2 = emitter.addListener('probe.pong', b => console.log('also', JSON.stringify(b)));"
                "NativeModules.Probe.ping('probe.pong', {n: 1});"
                "NativeModules.Probe.pingFromThread('threaded');"),
            (Lines{"got {\"n\":1}", "also {\"n\":1}", "got \"threaded\"", "also \"threaded\""}));
  EXPECT_FALSE(log_.sink().contains("no listeners"));

  // A second remove() does nothing, and only sub2 still hears the event.
  EXPECT_EQ(run("sub.remove(); sub.remove(); NativeModules.Probe.ping('probe.pong', 2);"), Lines{"also 2"});
  // Removing the last listener brings back the no-listeners warning, and listenerCount reports 0.
  EXPECT_EQ(run("sub2.remove(); NativeModules.Probe.ping('probe.pong', 3);"
                "console.log(emitter.listenerCount('probe.pong'));"),
            Lines{"0"});
  EXPECT_TRUE(log_.sink().contains("Sending `probe.pong` with no listeners registered."));
  // An event name missing from supportedEvents is refused with a warning, even while the script
  // listens for it.
  EXPECT_EQ(run("emitter.addListener('other', () => {}); NativeModules.Probe.ping('other', 1);"), Lines{});
  EXPECT_TRUE(log_.sink().contains("`other` is not a supported event type for Probe"));
}

// console.log joins its arguments with spaces and writes objects as JSON. warn and error go to the
// log rather than to consoleOutput.
TEST_F(RuntimeHostTest, ConsoleTimersAndUncaughtErrors) {
  EXPECT_EQ(run("console.log('a', 1, true, null, undefined, {k: [1]}, [2], new Error('e1').message);"
                "console.warn('careful'); console.error('broken');"),
            Lines{"a 1 true null undefined {\"k\":[1]} [2] e1"});
  EXPECT_TRUE(log_.sink().contains("careful"));
  EXPECT_TRUE(log_.sink().contains("broken"));

  // Expected order: t0, then nested at about 1 + 5 ms, then t30. The cancelled 10 ms timer never
  // prints.
  EXPECT_EQ(run("setTimeout(() => console.log('t30'), 30);"
                "setTimeout((a, b) => console.log('t0', a, b), 0, 'x', 'y');"
                "const cancelled = setTimeout(() => console.log('never'), 10);"
                "clearTimeout(cancelled);"
                "setTimeout(() => setTimeout(() => console.log('nested'), 5), 1);"
                "console.log('sync first');"),
            (Lines{"sync first", "t0 x y", "nested", "t30"}));

  // Errors that no caller can catch are reported and counted.
  EXPECT_EQ(run("setTimeout(() => { throw new Error('from timer'); }, 0);"
                "NativeModules.Probe.echo(1, () => { throw new TypeError('from callback'); });"),
            Lines{});
  // Errors thrown in a timer and in a native callback both reach uncaughtErrorHandler and the
  // host's count. Their order is not fixed, so they are sorted.
  Lines errors = uncaught();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (Lines{"from callback", "from timer"}));
  EXPECT_EQ(host_->uncaughtErrorCount(), 2u);
}

// A delay too large for an integer count of milliseconds waits; it must not wrap
// round and fire at once.
TEST_F(RuntimeHostTest, AHugeTimerDelayDoesNotFireEarly) {
  // If far fired at once, 'far' would print before the 5 ms timer could clear it.
  EXPECT_EQ(run("const far = setTimeout(() => console.log('far'), 1e300);"
                "setTimeout(() => { console.log('near'); clearTimeout(far); }, 5);"),
            Lines{"near"});
}

TEST_F(RuntimeHostTest, AppRegistryAndNativeRequire) {
  EXPECT_EQ(run("AppRegistry.registerComponent('quorvi', () => (props) => "
                "console.log('render', JSON.stringify(props)));"
                "console.log(AppRegistry.getAppKeys().join());"),
            Lines{"quorvi"});
  // runApplication calls the registered component with rootTag and initialProps. An unregistered
  // key is reported through the uncaught-error hook rather than thrown here.
  host_->runApplication("quorvi", 1, {});
  host_->runApplication("missing", 11, {});
  dispatch::MainQueue::shared().runUntilIdle();
  // The empty script only collects the console lines that the runApplication calls produced.
  EXPECT_EQ(run(""), Lines{"render {\"rootTag\":1,\"initialProps\":{}}"});
  EXPECT_EQ(uncaught(), Lines{"Application \"missing\" has not been registered."});

  // Module 7's source runs, printing its line and yielding its last value 'seven'. The source
  // hook's exception surfaces as the script error message. A negative id is rejected with its own
  // message.
  EXPECT_EQ(run("console.log(nativeRequire(7));"
                "try { nativeRequire(8); } catch (e) { console.log(e.message); }"
                "try { nativeRequire(-1); } catch (e) { console.log(e.message); }"),
            (Lines{"module seven ran", "seven", "Error loading module8from RAM Bundle",
                   "nativeRequire: the module id must be a whole number, got -1"}));
}

TEST_F(RuntimeHostTest, CallbacksOutlivingTheHostAreHarmless) {
  EXPECT_EQ(run("NativeModules.Probe.keep(() => console.log('late'));"), Lines{});
  auto* probe = dynamic_cast<URTProbe*>(host_->module("Probe"));
  ASSERT_NE(probe, nullptr);
  // The callback is copied out first, because the probe belongs to the host and is destroyed with
  // it.
  Callback kept = probe->kept;
  host_.reset();
  kept({"ignored"});  // the runtime is gone: nothing happens, nothing crashes
  dispatch::MainQueue::shared().runUntilIdle();
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(lines_.empty());
}

// The registry is process-wide and shared with the fixture tests, so anything this test changes it
// must put back.
TEST(ModuleRegistryTest, RegistrationIsExplicitAndRepeatingItChangesNothing) {
  ModuleRegistry& registry = ModuleRegistry::global();
  auto names = [&registry] {
    std::vector<std::string> found;
    for (const ModuleClass& c : registry.classes()) found.push_back(c.moduleName + "=" + c.className);
    return found;
  };
  registerProbeModules(registry);
  const std::vector<std::string> once = names();
  EXPECT_NE(std::find(once.begin(), once.end(), "Probe=URTProbe"), once.end());
  EXPECT_NE(std::find(once.begin(), once.end(), "CustomName=ExplicitlyNamed"), once.end());
  log::ScopedCapture log;
  registerProbeModules(registry);
  EXPECT_EQ(names(), once);
  // Registering the same classes again logs nothing.
  EXPECT_EQ(log.sink().lines(), std::vector<std::string>{});
  // Another class under a taken name replaces the first, with a warning.
  registry.add(QUORVI_MODULE_CLASS(ExplicitlyNamed, "Probe"));
  EXPECT_EQ(log.sink().lines(),
            std::vector<std::string>{"[W] <uiruntime> native module Probe (class ExplicitlyNamed) replaces class URTProbe"});
  // Puts URTProbe back under Probe, since later tests in the same process use the global registry.
  registry.add(QUORVI_MODULE_CLASS(URTProbe, ""));
}

// The filter keeps only CustomName, and with no moduleSource nativeRequire fails with a script
// error. With no uncaughtErrorHandler set, a top-level error leaves evaluate as a ScriptError that
// carries its name and a stack pointing at the file and line.
TEST(RuntimeHostStandaloneTest, WithoutNativeRequireSourceAndFilteredModules) {
  registerProbeModules(ModuleRegistry::global());
  RuntimeHost::Options options;
  std::vector<std::string> lines;
  options.consoleOutput = [&lines](std::string_view line) { lines.emplace_back(line); };
  options.moduleFilter = [](const ModuleClass& c) { return c.moduleName == "CustomName"; };
  RuntimeHost host(std::move(options));
  EXPECT_EQ(host.moduleNames(), std::vector<std::string>{"CustomName"});
  host.evaluate("try { nativeRequire(0); } catch (e) { console.log(e.message); }", "t.js");
  EXPECT_EQ(lines, std::vector<std::string>{"nativeRequire(0): this bundle has no indexed modules"});
  try {
    host.evaluate("function f() { undefinedName; }\nf();", "broken.js");
    FAIL() << "no error";
  } catch (const script::ScriptError& error) {
    EXPECT_EQ(error.name(), "ReferenceError");
    EXPECT_NE(error.stack().find("broken.js:1"), std::string::npos) << error.stack();
  }
}

}  // namespace
}  // namespace quorvi::uiruntime
