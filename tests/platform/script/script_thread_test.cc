/*
 * Checks a script runtime that lives on its own thread. Any thread can hand it work with post,
 * which returns at once, or with call, which blocks for the result and rethrows script errors.
 * Errors that escape posted work go to the handler set with setErrorHandler. So do promise
 * rejections that are still unhandled once the job queue has run. Each ScriptThread owns one
 * runtime, and that runtime's globals and host objects go away when the ScriptThread is destroyed.
 */
#include "platform/script/script_thread.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/main_queue.h"

namespace quorvi::script {
namespace {

class CountingHostObject final : public HostObject {
 public:
  Value get(Runtime&, std::string_view) override { return Value::number(1); }
};

TEST(ScriptThreadTest, OtherThreadsPostWorkToTheRuntimeThread) {
  ScriptThread js("test.js");
  EXPECT_EQ(Runtime::current(), nullptr);  // not on this thread
  js.call([](Runtime& rt) { (void)rt.evaluate("globalThis.total = 0;", "init.js"); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each post 50 increments without waiting. The total read back below is 200 only
    // if every posted job ran exactly once and no two jobs ran at the same time.
    threads.emplace_back([&js] {
      for (int i = 0; i < 50; ++i) {
        js.post([](Runtime& rt) { (void)rt.evaluate("total += 1;", "add.js"); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The test expects 200 here, so this call's job runs only after every job posted before it.
  const double total = js.call([](Runtime& rt) { return rt.evaluate("total", "read.js").asNumber(); });
  EXPECT_EQ(total, 200);
  // Inside a job, isCurrent and Runtime::current both point at the thread and the runtime that run
  // the job.
  EXPECT_TRUE(js.call([&js](Runtime& rt) { return js.isCurrent() && Runtime::current() == &rt; }));
}

TEST(ScriptThreadTest, EscapedErrorsGoToTheHandlerAndPromiseJobsRun) {
  ScriptThread js("test.js");
  std::vector<std::string> errors;  // written on the JS thread, read after call()
  js.setErrorHandler([&](const ScriptError& error) { errors.push_back(error.message()); });
  js.post([](Runtime& rt) { (void)rt.evaluate("throw new Error('escaped');", "post.js"); });
  js.post([](Runtime& rt) {
    (void)rt.evaluate("globalThis.done = false; Promise.resolve().then(() => { done = true; });",
                      "jobs.js");
  });
  // The call returns only after both posts have run, along with the promise job queued by the
  // second post, so done is already true.
  EXPECT_TRUE(js.call([](Runtime& rt) { return rt.evaluate("done", "done.js").asBoolean(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"escaped"});
  errors.clear();
  // A rejection nobody handles is reported once the jobs have run; one handled later
  // in the same turn is not.
  js.post([](Runtime& rt) {
    (void)rt.evaluate(
        "Promise.reject(new Error('nobody handles this'));"
        "const handledLater = Promise.reject(new Error('handled'));"
        "(async () => { await null; throw new TypeError('async failure'); })();"
        "handledLater.catch(() => {});",
        "rejections.js");
  });
  // An empty call waits until the posted script and its promise jobs have run and the unhandled
  // rejections have been reported.
  js.call([](Runtime&) {});
  EXPECT_EQ(errors, (std::vector<std::string>{"Unhandled promise rejection: nobody handles this",
                                              "Unhandled promise rejection: async failure"}));
  // Unlike post, a call whose script fails throws the ScriptError back to the caller.
  EXPECT_THROW(js.call([](Runtime& rt) { (void)rt.evaluate("null.x", "throw.js"); }), ScriptError);
}

TEST(ScriptThreadTest, DestroyingTheRuntimeReleasesHostState) {
  std::weak_ptr<HostObject> state;
  {
    ScriptThread js("test.js");
    js.call([&state](Runtime& rt) {
      auto object = std::make_shared<CountingHostObject>();
      state = object;
      rt.setProperty(rt.global(), "host", rt.makeHostObject(std::move(object)));
    });
    // The runtime holds the host object through a shared_ptr, so the weak_ptr stays alive while
    // the ScriptThread exists.
    EXPECT_FALSE(state.expired());
  }
  // The ScriptThread's destructor tore down the runtime and, with it, the last owner of the host
  // object.
  EXPECT_TRUE(state.expired());
  // Two runtimes may live side by side, one per thread.
  ScriptThread first("test.js1");
  ScriptThread second("test.js2");
  first.call([](Runtime& rt) { (void)rt.evaluate("globalThis.x = 1", "a.js"); });
  // Globals do not cross runtimes: x, set in the first runtime, is undefined in the second.
  EXPECT_EQ(second.call([](Runtime& rt) { return rt.toUtf8(rt.evaluate("typeof x", "b.js")); }),
            "undefined");
}

TEST(ScriptThreadTest, MainThreadCallWhileTheRuntimeWaitsForMain) {
  ScriptThread js("test.js");
  // The JS thread waits for the main thread while the main thread waits for it.
  const bool ranOnMain = js.call([](Runtime&) {
    bool onMain = false;
    // The test thread is the main thread here. This can finish only if call keeps running
    // main-thread work while it blocks; otherwise the two threads would wait on each other for
    // ever.
    dispatch::runOnMainAndWait([&] { onMain = dispatch::isMainThread(); });
    return onMain;
  });
  EXPECT_TRUE(ranOnMain);
}

}  // namespace
}  // namespace quorvi::script
