#pragma once
// A runtime host for bundle-facing tests: runs scripts with only the modules a
// test names, waits until every queue of the process is idle, and hands back the
// lines the script printed.
//
// Besides the bundle globals, the scripts find three helpers:
//   brief(value)      the value with texts of more than 200 characters cut to
//                     their first 40 characters plus "...<N chars>", arrays of more than 8 elements
//                     reduced to ["<N items>", first, last], and "nativeStackIOS" members replaced
//                     by "<stack>"; so that answers to huge arguments stay short enough to write
//                     down in a table
//   show(...values)   prints the values, each as JSON.stringify(brief(value)),
//                     separated by spaces
//   BIG               a text of 10 MiB ("x" repeated)
//   MANY(f)           an array of 100000 elements, element i being f(i)
//
// Must be used on the main thread (it runs the main queue while it waits).

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/main_queue.h"
#include "platform/uiruntime/module_registry.h"
#include "platform/uiruntime/runtime_host.h"

namespace quorvi::test_support {

inline constexpr std::string_view kScriptHelpers = R"JS(
  globalThis.brief = (v) => {
    if (typeof v === 'string') return v.length > 200 ? v.slice(0, 40) + '...<' + v.length + ' chars>' : v;
    if (Array.isArray(v)) {
      return v.length > 8 ? ['<' + v.length + ' items>', brief(v[0]), brief(v[v.length - 1])] : v.map(brief);
    }
    if (v !== null && typeof v === 'object') {
      const out = {};
      for (const k of Object.keys(v)) out[brief(k)] = k === 'nativeStackIOS' ? '<stack>' : brief(v[k]);
      return out;
    }
    return v;
  };
  globalThis.show = (...values) => console.log(values.map((v) => JSON.stringify(brief(v))).join(' '));
  globalThis.BIG = 'x'.repeat(10 * 1024 * 1024);
  globalThis.MANY = (f) => Array.from({length: 100000}, (_, i) => f(i));
)JS";

class ScriptHarness {
 public:
  // Registers the modules the test drives with `registerModules` (such as
  // kvstore::module::registerKvModules), then starts a host with the registered
  // module classes `filter` accepts.
  ScriptHarness(const std::function<void(uiruntime::ModuleRegistry&)>& registerModules,
                std::function<bool(const uiruntime::ModuleClass&)> filter) {
    registerModules(uiruntime::ModuleRegistry::global());
    uiruntime::RuntimeHost::Options options;
    options.consoleOutput = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    options.moduleFilter = std::move(filter);
    host_ = std::make_unique<uiruntime::RuntimeHost>(std::move(options));
    run(kScriptHelpers);
  }
  ~ScriptHarness() {
    host_.reset();
    dispatch::MainQueue::shared().runUntilIdle();
  }
  ScriptHarness(const ScriptHarness&) = delete;
  ScriptHarness& operator=(const ScriptHarness&) = delete;

  // Runs `script`, then the process's queues until idle (so that asynchronous
  // methods have run and their callbacks and promises have reached the script);
  // returns the lines printed meanwhile.
  std::vector<std::string> run(std::string_view script) {
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex_);
      before = lines_.size();
    }
    host_->evaluate(script, "test.js");
    dispatch::MainQueue::shared().runUntilIdle();
    std::lock_guard lock(mutex_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(before), lines_.end()};
  }

  // Runs `statements` as run() does, catching what they throw: an Error prints
  // "throws " and its message.
  std::vector<std::string> attempt(std::string_view statements) {
    return run("try {\n" + std::string(statements) +
               "\n} catch (e) { console.log(e instanceof Error ? 'throws ' + e.message : 'throws a "
               "non-Error: ' + e); }");
  }

  // Every line printed since the harness started, including those printed by
  // callbacks that ran outside run() (after the test ran the queues itself).
  [[nodiscard]] std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  [[nodiscard]] uiruntime::RuntimeHost& host() { return *host_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<uiruntime::RuntimeHost> host_;
};

}  // namespace quorvi::test_support
