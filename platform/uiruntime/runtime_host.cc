/*
 * Runs a script runtime on its own thread and exposes the registered native modules to it. On
 * start, HostBridge creates the modules, evaluates the prelude with a native object, and publishes
 * NativeModules, whose methods turn script arguments into Dynamic values. Those methods also
 * record callbacks and promises under ids kept on the JS thread, then run either at once or on the
 * module's queue. Callbacks, promise settlements, events and timers all come back through
 * postToJs, which refuses work once shutdown has cleared valid_. CallbackState and PromiseState
 * reach the bridge only weakly, and RuntimeHost starts the bridge in its constructor and shuts it
 * down in its destructor.
 */
#include "platform/uiruntime/runtime_host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/timer.h"
#include "util/log/log_sink.h"
#include "util/posix/file_io.h"
#include "platform/script/utf.h"
#include "platform/uiruntime/prelude.h"

namespace quorvi::uiruntime {

using script::Arguments;
using script::Runtime;
using script::ScriptError;
using script::Value;

namespace {

// Runtime warnings go to the log sink with the [W] tag, never to stdout.
void warn(const std::string& message) { log::writeLine("[W] <uiruntime> " + message); }

// Writes one line to stdout and flushes it, so that a pipe reader sees it at
// once. Through stdio, so that a program that checks its standard output
// (tools/checked_output.h) sees a lost line as it sees any other lost write.
void writeStdoutLine(std::string_view line) {
  // Line and newline go into one buffer so a single fwrite writes both, and the stream lock keeps
  // lines from other threads from interleaving with it.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  ::flockfile(stdout);
  (void)std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  (void)std::fflush(stdout);
  ::funlockfile(stdout);
}

// toDynamic adds one per array or object level, starting at 0, so a member at depth 65 throws; a
// cyclic value therefore ends in an error instead of unbounded recursion.
constexpr int kMaxDepth = 64;

// How strings cross for one module: UTF-8 with U+FFFD for a lone surrogate, or
// the surrogate kept in its three-byte form (NativeModule::keepsLoneSurrogates).
enum class TextForm { kUtf8, kKeepLoneSurrogates };

// Script value to Dynamic; throws ScriptError naming what cannot cross.
Dynamic toDynamic(Runtime& rt, const Value& value, int depth, TextForm form) {
  if (depth > kMaxDepth) throw ScriptError("the value is nested too deeply (is it cyclic?)");
  switch (value.kind()) {
    case script::Kind::kUndefined:
    // Undefined and null both become a null Dynamic, so native code cannot tell them apart.
    case script::Kind::kNull: return Dynamic();
    case script::Kind::kBoolean: return Dynamic(value.asBoolean());
    case script::Kind::kNumber: return Dynamic(value.asNumber());
    case script::Kind::kString:
      // The UTF-16 route is what lets a lone surrogate survive; rt.toUtf8 is used in the default
      // form.
      return Dynamic(form == TextForm::kUtf8 ? rt.toUtf8(value) : script::utf16ToWtf8(rt.toUtf16(value)));
    case script::Kind::kSymbol: throw ScriptError("a symbol cannot be passed to a native module");
    case script::Kind::kBigInt: throw ScriptError("a bigint cannot be passed to a native module");
    case script::Kind::kObject: break;
  }
  // Checked before the array and object cases because functions are objects too; a function
  // reaches native code only through a kCallback slot in makeMethod.
  if (rt.isFunction(value)) {
    throw ScriptError("a function can be passed to a native module only as a callback");
  }
  if (rt.isArrayBufferView(value) || rt.isArrayBuffer(value)) {
    throw ScriptError("binary data cannot be passed to this native module method");
  }
  // Every index below the length is read, holes included, and an undefined element becomes null
  // here, whereas an undefined object member is skipped below.
  if (rt.isArray(value)) {
    Dynamic::Array array;
    const std::uint32_t length = rt.arrayLength(value);
    array.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) array.push_back(toDynamic(rt, rt.getIndex(value, i), depth + 1, form));
    return Dynamic(std::move(array));
  }
  // Collected first and made an object in one step: adding members one by one
  // would search the members so far for each name, quadratic in their number.
  std::vector<Dynamic::Object::Entry> members;
  for (std::string& name : rt.ownPropertyNames(value)) {
    Value member = rt.getProperty(value, name);
    if (member.isUndefined() || rt.isFunction(member)) continue;  // as JSON would
    members.emplace_back(std::move(name), toDynamic(rt, member, depth + 1, form));
  }
  return Dynamic(Dynamic::Object(std::move(members)));
}

// Callers pass the module's text form for a callback's arguments and a sync method's result, and
// use the default for promise values, events, constants and application parameters.
Value fromDynamic(Runtime& rt, const Dynamic& value, TextForm form = TextForm::kUtf8) {
  switch (value.type()) {
    case Dynamic::Type::kNull: return Value::null();
    case Dynamic::Type::kBoolean: return Value::boolean(value.asBoolean());
    case Dynamic::Type::kNumber: return Value::number(value.asNumber());
    case Dynamic::Type::kString:
      // A WTF-8 string turns back into UTF-16 here, so a lone surrogate kept on the way in reaches
      // script unchanged.
      return form == TextForm::kUtf8 ? rt.makeString(value.asString())
                                     : rt.makeString(std::u16string_view(script::wtf8ToUtf16(value.asString())));
    case Dynamic::Type::kArray: {
      std::vector<Value> elements;
      elements.reserve(value.asArray().size());
      for (const Dynamic& element : value.asArray()) elements.push_back(fromDynamic(rt, element, form));
      return rt.makeArray(elements);
    }
    case Dynamic::Type::kObject: {
      Value object = rt.makeObject();
      for (const auto& [key, member] : value.asObject()) rt.setProperty(object, key, fromDynamic(rt, member, form));
      return object;
    }
  }
  return Value::null();
}

}  // namespace

// ---------------------------------------------------------------------------
// HostBridge: the state shared by the host, its modules and outstanding callbacks.

class HostBridge final : public Bridge, public std::enable_shared_from_this<HostBridge> {
 public:
  // One per created module, filled in once by createModules; queue runs its async methods, and
  // textForm decides how strings cross for its method arguments, callbacks and sync results.
  struct ModuleEntry {
    std::unique_ptr<NativeModule> module;
    std::string name;
    std::shared_ptr<dispatch::Queue> queue;
    std::vector<MethodInfo> methods;
    Dynamic::Object constants;
    std::vector<std::string> events;
    TextForm textForm = TextForm::kUtf8;
  };

  explicit HostBridge(RuntimeHost::Options options) : options_(std::move(options)) {}

  // ---- Bridge
  script::Runtime* scriptRuntime() const override {
    // Answers a runtime only when asked on the JS thread while the host is valid; elsewhere
    // callers get null.
    if (!js_ || !js_->isCurrent() || !valid_.load()) return nullptr;
    return Runtime::current();
  }
  void runOnJsThread(std::function<void(Runtime&)> work) override { postToJs(std::move(work)); }
  std::shared_ptr<dispatch::Queue> jsQueue() const override { return js_->queue(); }
  // Returns null as soon as shutdown clears valid_, although the module itself is destroyed only
  // at the end of shutdown.
  NativeModule* moduleNamed(std::string_view name) const override {
    if (!valid_.load()) return nullptr;
    const ModuleEntry* entry = find(name);
    return entry ? entry->module.get() : nullptr;
  }
  bool isValid() const override { return valid_.load(); }
  void emitEvent(std::string_view moduleName, std::string_view eventName, Dynamic body) override;

  // ---- host side
  void start();
  void shutdown();
  script::ScriptThread& js() { return *js_; }
  // Linear search by name without a lock, which relies on modules_ not changing after start()
  // returns.
  const ModuleEntry* find(std::string_view name) const {
    for (const ModuleEntry& entry : modules_) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  }
  const std::vector<ModuleEntry>& modules() const { return modules_; }
  std::size_t uncaughtErrors() const { return uncaughtErrors_.load(); }

  // Posts to the JS thread unless the host is shutting down.
  void postToJs(std::function<void(Runtime&)> work) {
    // Pairs with the lock shutdown takes while storing false: once that store is done, no later
    // post gets through, so nothing lands behind the final clean-up calls.
    std::lock_guard lock(postMutex_);
    if (!valid_.load() || !js_) return;
    js_->post(std::move(work));
  }

  // The posted work holds a shared_ptr to the bridge, keeping it alive until the work runs;
  // internal_ is empty if the prelude never ran or shutdown has reset it.
  void runApplication(std::string name, int rootTag, Dynamic::Object initialProps) {
    postToJs([self = shared_from_this(), name = std::move(name), rootTag,
              props = std::move(initialProps)](Runtime& rt) {
      if (!self->internal_) return;
      // For rootTag 11 and props {title: 'x'}, script receives runApplication(name, {rootTag: 11,
      // initialProps: {title: 'x'}}).
      Dynamic::Object parameters{{"rootTag", rootTag}, {"initialProps", props}};
      const Value function = rt.getProperty(*self->internal_, "runApplication");
      const std::vector<Value> args = {rt.makeString(name), fromDynamic(rt, Dynamic(parameters))};
      (void)rt.call(function, *self->internal_, args);
    });
  }

  // ---- callbacks and promises (ids handed out on the JS thread)
  void invokeCallback(std::uint64_t id, Dynamic::Array arguments) {
    // The entry is taken out before the call, so a JS callback runs at most once and is released
    // even if it throws; an id already released or cleared at shutdown does nothing.
    postToJs([self = shared_from_this(), id, arguments = std::move(arguments)](Runtime& rt) {
      auto found = self->callbacks_.find(id);
      if (found == self->callbacks_.end()) return;
      const Value function = std::move(found->second.function);
      const TextForm form = found->second.form;
      self->callbacks_.erase(found);
      std::vector<Value> args;
      args.reserve(arguments.size());
      for (const Dynamic& argument : arguments) args.push_back(fromDynamic(rt, argument, form));
      (void)rt.call(function, args);
    });
  }
  // Called from CallbackState's destructor on whatever thread drops it; the erase itself is
  // posted, since callbacks_ belongs to the JS thread.
  void releaseCallback(std::uint64_t id) {
    postToJs([self = shared_from_this(), id](Runtime&) { self->callbacks_.erase(id); });
  }
  // A rejection becomes an Error with the message and a code property, such as E_PROMISE_DROPPED;
  // a fulfilment converts value with the default text form.
  void settlePromise(std::uint64_t id, bool fulfil, Dynamic value, std::string code,
                     std::string message) {
    postToJs([self = shared_from_this(), id, fulfil, value = std::move(value),
              code = std::move(code), message = std::move(message)](Runtime& rt) {
      // An id already settled or cleared at shutdown is ignored.
      auto found = self->promises_.find(id);
      if (found == self->promises_.end()) return;
      const Value promise = std::move(found->second);
      self->promises_.erase(found);
      if (fulfil) {
        rt.resolvePromise(promise, fromDynamic(rt, value));
      } else {
        const Value error = rt.makeError(message);
        rt.setProperty(error, "code", rt.makeString(code));
        rt.rejectPromise(promise, error);
      }
    });
  }

 private:
  void createModules(Runtime& rt);
  void installGlobals(Runtime& rt);
  Value makeMethod(Runtime& rt, std::size_t moduleIndex, std::size_t methodIndex);
  Value makeNativeObject(Runtime& rt);
  void reportUncaught(const ScriptError& error);

  RuntimeHost::Options options_;
  // Created in start() and reset at the end of shutdown, which destroys the runtime with it.
  std::unique_ptr<script::ScriptThread> js_;
  std::vector<ModuleEntry> modules_;  // fixed once start() returns
  // Starts true and goes false once, in shutdown; posts, method calls, events and queued async
  // calls check it.
  std::atomic<bool> valid_{true};
  std::mutex postMutex_;
  std::atomic<std::size_t> uncaughtErrors_{0};

  std::mutex listenerMutex_;
  // Mirrors, per (module, event) pair, how many script listeners exist; the JS thread updates it
  // while emitEvent reads it from any thread, so it has its own mutex.
  std::map<std::pair<std::string, std::string>, int, std::less<>> listenerCounts_;

  // JS thread only.
  std::optional<Value> internal_;
  // A callback waiting for its call, with the text form of the module it was given to.
  struct PendingCallback {
    Value function;
    TextForm form = TextForm::kUtf8;
  };
  std::unordered_map<std::uint64_t, PendingCallback> callbacks_;
  std::unordered_map<std::uint64_t, Value> promises_;
  std::unordered_map<std::uint64_t, dispatch::TimerId> timers_;
  // One counter, used only on the JS thread, hands out ids for callbacks, promises and timers, so
  // no two pending entries of any kind share an id.
  std::uint64_t nextId_ = 0;
};

namespace detail {

// Held by a Callback through state_; if it is destroyed without the callback ever having been
// invoked, it asks the host to drop the waiting JS function so that callbacks_ does not keep it
// for ever.
struct CallbackState {
  std::weak_ptr<HostBridge> bridge;
  std::uint64_t id = 0;
  // Set by the first invocation; the exchange in Callback::operator() turns every later one into a
  // warning, from any thread.
  std::atomic<bool> used{false};
  ~CallbackState() {
    if (used.load()) return;
    if (auto host = bridge.lock()) host->releaseCallback(id);
  }
};

// method holds the call as module.method for warnings and the drop message; makeMethod sets
// settled itself when binding throws, so no drop rejection follows.
struct PromiseState {
  std::weak_ptr<HostBridge> bridge;
  std::uint64_t id = 0;
  std::string method;
  std::atomic<bool> settled{false};
  ~PromiseState() {
    if (settled.load()) return;
    // A promise nobody can settle any more would leave the bundle waiting forever.
    if (auto host = bridge.lock()) {
      host->settlePromise(id, false, {}, "E_PROMISE_DROPPED",
                          method + " finished without settling its promise");
    }
  }
};

// Builds messages of the form "Mod.method: argument 2 must be <expected>, got <type name>",
// counting arguments from 1.
void throwArgumentError(const MethodInfo::Call& call, std::size_t index, std::string_view expected,
                        const Dynamic& got) {
  throw ScriptError(call.moduleName + "." + call.methodName + ": argument " +
                    std::to_string(index + 1) + " must be " + std::string(expected) + ", got " +
                    typeName(got.type()));
}

}  // namespace detail

// The bridge is held weakly, so an invocation after the host is gone only marks the callback used;
// of several concurrent invocations, the exchange forwards only the first.
void Callback::operator()(Dynamic::Array arguments) const {
  if (!state_) return;
  if (state_->used.exchange(true)) {
    warn("a callback was invoked more than once; the later invocation is dropped");
    return;
  }
  if (auto host = state_->bridge.lock()) host->invokeCallback(state_->id, std::move(arguments));
}

// Whichever of resolve and reject runs first wins; the second is dropped with a warning.
void Promise::resolve(Dynamic value) const {
  if (!state_) return;
  if (state_->settled.exchange(true)) {
    warn(state_->method + ": its promise was settled more than once; dropped");
    return;
  }
  if (auto host = state_->bridge.lock()) host->settlePromise(state_->id, true, std::move(value), {}, {});
}

void Promise::reject(std::string_view code, std::string_view message) const {
  if (!state_) return;
  if (state_->settled.exchange(true)) {
    warn(state_->method + ": its promise was settled more than once; dropped");
    return;
  }
  if (auto host = state_->bridge.lock()) {
    host->settlePromise(state_->id, false, {}, std::string(code), std::string(message));
  }
}

// The module's bridge pointer is set in createModules and cleared at the end of shutdown; an event
// sent while bridge() is null is dropped with a warning.
void NativeModule::sendEvent(std::string_view eventName, Dynamic body) {
  Bridge* host = bridge();
  if (host == nullptr) {
    warn("module " + moduleName_ + " has no bridge; event `" + std::string(eventName) + "` dropped");
    return;
  }
  host->emitEvent(moduleName_, eventName, std::move(body));
}

// An event is dropped on the calling thread, before any work is posted, unless the module exists,
// lists the event in supportedEvents, and has at least one script listener by the count the
// prelude keeps.
void HostBridge::emitEvent(std::string_view moduleName, std::string_view eventName, Dynamic body) {
  if (!valid_.load()) return;  // shutting down: nothing can receive it
  const ModuleEntry* entry = find(moduleName);
  if (entry == nullptr) {
    warn("event `" + std::string(eventName) + "` from unknown module " + std::string(moduleName) + " dropped");
    return;
  }
  bool supported = false;
  for (const std::string& name : entry->events) supported = supported || name == eventName;
  if (!supported) {
    warn("`" + std::string(eventName) + "` is not a supported event type for " + entry->name +
         "; dropped");
    return;
  }
  {
    std::lock_guard lock(listenerMutex_);
    auto found = listenerCounts_.find(std::pair{std::string(moduleName), std::string(eventName)});
    // A pair never seen and a count of 0 both mean no script listener; the prelude would find an
    // empty list anyway.
    if (found == listenerCounts_.end() || found->second <= 0) {
      warn("Sending `" + std::string(eventName) + "` with no listeners registered.");
      return;
    }
  }
  // The body is converted to script values inside the posted work, on the JS thread.
  postToJs([self = shared_from_this(), module = std::string(moduleName),
            event = std::string(eventName), body = std::move(body)](Runtime& rt) {
    if (!self->internal_) return;
    const Value emit = rt.getProperty(*self->internal_, "emit");
    const std::vector<Value> args = {rt.makeString(module), rt.makeString(event), fromDynamic(rt, body)};
    (void)rt.call(emit, *self->internal_, args);
  });
}

// Counts every uncaught script error, then passes it to the options handler or, failing that, logs
// it at error level.
void HostBridge::reportUncaught(const ScriptError& error) {
  uncaughtErrors_.fetch_add(1);
  if (options_.uncaughtErrorHandler) {
    options_.uncaughtErrorHandler(error);
  } else {
    log::writeLine("[E] <js> Uncaught " + error.describe());
  }
}

// The error handler holds the bridge weakly so the script thread does not keep its owner alive;
// module creation and the globals run on the JS thread before start() returns.
void HostBridge::start() {
  js_ = std::make_unique<script::ScriptThread>(options_.jsThreadLabel);
  std::weak_ptr<HostBridge> weak = weak_from_this();
  js_->setErrorHandler([weak](const ScriptError& error) {
    if (auto self = weak.lock()) self->reportUncaught(error);
  });
  js_->call([this](Runtime& rt) {
    createModules(rt);
    installGlobals(rt);
  });
}

// Creates each registered class that passes moduleFilter, in registry order; the module gets its
// name and bridge pointer before registerMethods and setUp run.
void HostBridge::createModules(Runtime&) {
  for (const ModuleClass& moduleClass : ModuleRegistry::global().classes()) {
    if (options_.moduleFilter && !options_.moduleFilter(moduleClass)) continue;
    ModuleEntry entry;
    entry.name = moduleClass.moduleName;
    entry.module = moduleClass.create();
    entry.module->moduleName_ = entry.name;
    entry.module->bridge_.store(this, std::memory_order_release);
    // registerMethods runs before setUp, and the constants, events, queue and text form are read
    // after it; with requiresMainQueueSetup the whole block runs on the main thread while this
    // thread waits.
    auto setUp = [&entry] {
      MethodTable table;
      entry.module->registerMethods(table);
      entry.methods = table.methods();
      entry.module->setUp();
      entry.constants = entry.module->constantsToExport();
      entry.events = entry.module->supportedEvents();
      entry.queue = entry.module->methodQueue();
      entry.textForm = entry.module->keepsLoneSurrogates() ? TextForm::kKeepLoneSurrogates : TextForm::kUtf8;
    };
    if (entry.module->requiresMainQueueSetup()) {
      dispatch::runOnMainAndWait(setUp);
    } else {
      setUp();
    }
    // A module that supplies no queue gets its own serial queue, so its async methods still run
    // one at a time in call order.
    if (!entry.queue) entry.queue = dispatch::SerialQueue::create("com.quorvi." + entry.name + "Queue");
    // makeMethod later indexes into modules_, which works only because nothing is pushed after
    // start().
    modules_.push_back(std::move(entry));
  }
}

// The function captures indices rather than references and looks the entry up on each call; its
// declared length is the number of slots.
Value HostBridge::makeMethod(Runtime& rt, std::size_t moduleIndex, std::size_t methodIndex) {
  const MethodInfo& method = modules_[moduleIndex].methods[methodIndex];
  const auto parameterCount = static_cast<unsigned>(method.slots.size());
  return rt.makeFunction(method.name, parameterCount, [this, moduleIndex, methodIndex](
                                                          Runtime& r, const Arguments& args) -> Value {
    ModuleEntry& entry = modules_[moduleIndex];
    const MethodInfo& info = entry.methods[methodIndex];
    if (!valid_.load()) throw ScriptError(entry.name + "." + info.name + ": the runtime is shutting down");
    MethodInfo::Call call;
    call.moduleName = entry.name;
    call.methodName = info.name;
    // Each slot adds one value and one callback entry, with an empty one in the other list, so
    // both line up with argument positions: for slots (value, callback) and args (5, f), values is
    // [5, null] and callbacks is [empty, state of f].
    for (std::size_t i = 0; i < info.slots.size(); ++i) {
      if (info.slots[i] == MethodInfo::Slot::kCallback) {
        if (!r.isFunction(args[i])) {
          throw ScriptError(entry.name + "." + info.name + ": argument " + std::to_string(i + 1) +
                            " must be a function, got " + kindName(args[i].kind()));
        }
        auto state = std::make_shared<detail::CallbackState>();
        state->bridge = weak_from_this();
        // The id is issued and the function stored on the JS thread before native code sees the
        // callback, so a later invocation finds it unless it was released.
        state->id = ++nextId_;
        callbacks_.emplace(state->id, PendingCallback{args[i], entry.textForm});
        call.callbacks.emplace_back(std::move(state));
        call.values.emplace_back();
      } else {
        try {
          call.values.push_back(toDynamic(r, args[i], 0, entry.textForm));
        } catch (const ScriptError& error) {
          // Prefixes the conversion error with the module, method and position, e.g. "Store.put:
          // argument 2: a symbol cannot be passed to a native module".
          throw ScriptError(entry.name + "." + info.name + ": argument " + std::to_string(i + 1) +
                            ": " + error.message());
        }
        call.callbacks.emplace_back();
      }
    }
    Value result;
    std::shared_ptr<detail::PromiseState> promiseState;
    // The script promise is created and kept under a fresh id before binding, and its state
    // travels with the call so the method can settle it later from any thread.
    if (info.kind == MethodInfo::Kind::kPromise) {
      result = r.makePromise();
      promiseState = std::make_shared<detail::PromiseState>();
      promiseState->bridge = weak_from_this();
      promiseState->id = ++nextId_;
      promiseState->method = entry.name + "." + info.name;
      promises_.emplace(promiseState->id, result);
      call.promise = Promise(promiseState);
    }
    std::function<Dynamic()> invoke;
    try {
      invoke = info.bind(call);
    } catch (...) {
      // The call throws instead of returning the promise: nobody can see it.
      if (promiseState) {
        promiseState->settled.store(true);
        promises_.erase(promiseState->id);
      }
      throw;
    }
    // From here only the Promise objects made from this state keep it alive, so an unsettled
    // promise is rejected when the last of them goes.
    promiseState.reset();
    // A sync method runs now on the JS thread and its result converts with the module's text form;
    // other kinds return result, the promise or a default Value.
    if (info.kind == MethodInfo::Kind::kSync) return fromDynamic(r, invoke(), entry.textForm);
    // The queued task keeps the bridge alive through shared_from_this and skips the call if
    // shutdown began after it was queued.
    entry.queue->async([self = shared_from_this(), invoke = std::move(invoke),
                        name = call.moduleName + "." + call.methodName]() mutable {
      if (self->valid_.load()) {
        try {
          (void)invoke();
        } catch (const std::exception& error) {
          // A std::exception from the method is logged under its name and the task ends normally,
          // so later calls on the queue still run.
          log::writeLine("[E] <uiruntime> " + name + " threw: " + error.what());
        }
      }
      invoke = nullptr;  // drop the arguments (and callbacks) here, not on another thread
    });
    return result;
  });
}

// Builds the object the prelude receives as native; every function here runs on the JS thread,
// which is why timers_ and nextId_ are touched without a lock.
Value HostBridge::makeNativeObject(Runtime& rt) {
  Value native = rt.makeObject();
  rt.setProperty(native, "log", rt.makeFunction("log", 2, [this](Runtime& r, const Arguments& args) {
    // A non-string goes through toDisplayString and a non-number level counts as 0; level 0 goes
    // to consoleOutput or stdout, 1 to the log as a warning and any other level as an error.
    const std::string text = args[1].isString() ? r.toUtf8(args[1]) : r.toDisplayString(args[1]);
    const int level = args[0].isNumber() ? static_cast<int>(args[0].asNumber()) : 0;
    if (level == 0) {
      if (options_.consoleOutput) {
        options_.consoleOutput(text);
      } else {
        writeStdoutLine(text);
      }
    } else {
      log::writeLine((level == 1 ? "[W] <js> " : "[E] <js> ") + text);
    }
    return Value();
  }));
  rt.setProperty(native, "setTimer", rt.makeFunction("setTimer", 1, [this](Runtime&, const Arguments& args) {
    // The prelude passes a finite delay of 0 or more; one beyond 2^31 - 1 ms (about
    // 24.8 days) is held at that, so that converting it to an integer stays defined.
    constexpr double kLongestDelay = 2147483647.0;
    // For example, 1e12 is held at 2147483647 and -5 becomes 0.
    const double asked = args[0].isNumber() ? args[0].asNumber() : 0;
    const double ms = asked > 0 ? std::min(asked, kLongestDelay) : 0;  // NaN becomes 0 too
    const std::uint64_t id = ++nextId_;
    std::weak_ptr<HostBridge> weak = weak_from_this();
    // The timer fires on the JS queue, but the work is posted again through postToJs so it is
    // refused once shutdown starts; the weak reference keeps a pending timer from holding the
    // bridge alive.
    const dispatch::TimerId timer = dispatch::scheduleTimer(
        js_->queue(), std::chrono::milliseconds(static_cast<std::int64_t>(ms)), [weak, id] {
          auto self = weak.lock();
          if (!self) return;
          self->postToJs([self, id](Runtime& r) {
            self->timers_.erase(id);
            if (!self->internal_) return;
            const Value fire = r.getProperty(*self->internal_, "fireTimer");
            const std::vector<Value> fireArgs = {Value::number(static_cast<double>(id))};
            (void)r.call(fire, *self->internal_, fireArgs);
          });
        });
    timers_.emplace(id, timer);
    return Value::number(static_cast<double>(id));
  }));
  rt.setProperty(native, "clearTimer", rt.makeFunction("clearTimer", 1, [this](Runtime&, const Arguments& args) {
    if (!args[0].isNumber()) return Value();
    // The id came from nextId_ and was handed to script as a number, so the cast recovers it; an
    // id already fired or never issued is ignored.
    const auto id = static_cast<std::uint64_t>(args[0].asNumber());
    auto found = timers_.find(id);
    if (found != timers_.end()) {
      dispatch::cancelTimer(found->second);
      timers_.erase(found);
    }
    return Value();
  }));
  // One body serves add and remove; the count never goes below 0, so a remove at 0 leaves 0
  // (max(0, -1)) and a later add still counts 1.
  auto listenerChange = [this](int delta) {
    return [this, delta](Runtime& r, const Arguments& args) {
      // Keys are the display strings of both arguments, the same string pair that emitEvent looks
      // up.
      const std::pair key{r.toDisplayString(args[0]), r.toDisplayString(args[1])};
      std::lock_guard lock(listenerMutex_);
      int& count = listenerCounts_[key];
      count = std::max(0, count + delta);
      return Value();
    };
  };
  rt.setProperty(native, "addListener", rt.makeFunction("addListener", 2, listenerChange(+1)));
  rt.setProperty(native, "removeListener", rt.makeFunction("removeListener", 2, listenerChange(-1)));
  rt.setProperty(native, "require", rt.makeFunction("require", 1, [this](Runtime& r, const Arguments& args) {
    // Only whole numbers from 0 to 2^32 - 1 pass: 3 passes, 3.5 fails the round trip, -1 and NaN
    // fail the range test, and a non-number counts as -1.
    const double number = args[0].isNumber() ? args[0].asNumber() : -1;
    if (!(number >= 0 && number <= 4294967295.0) || number != static_cast<double>(static_cast<std::uint32_t>(number))) {
      throw ScriptError("nativeRequire: the module id must be a whole number, got " + r.toDisplayString(args[0]));
    }
    const auto id = static_cast<std::uint32_t>(number);
    if (!options_.moduleSource) {
      throw ScriptError("nativeRequire(" + std::to_string(id) + "): this bundle has no indexed modules");
    }
    // The source is evaluated as a script named after the id, e.g. 7.js, and its completion value
    // is what nativeRequire returns.
    const std::string source = options_.moduleSource(id);
    return r.evaluate(source, std::to_string(id) + ".js");
  }));
  return native;
}

// The prelude must run first because registerModules lives on internal_; each module object gets
// its constants and then its methods, so a method whose name matches a constant replaces it.
void HostBridge::installGlobals(Runtime& rt) {
  const Value prelude = rt.evaluate(detail::kPreludeSource, "quorvi-prelude.js");
  const std::vector<Value> preludeArgs = {makeNativeObject(rt)};
  internal_ = rt.call(prelude, preludeArgs);

  Value nativeModules = rt.makeObject();
  for (std::size_t m = 0; m < modules_.size(); ++m) {
    const ModuleEntry& entry = modules_[m];
    Value object = rt.makeObject();
    for (const auto& [key, value] : entry.constants) rt.setProperty(object, key, fromDynamic(rt, value));
    for (std::size_t i = 0; i < entry.methods.size(); ++i) {
      rt.setProperty(object, entry.methods[i].name, makeMethod(rt, m, i));
    }
    rt.setProperty(nativeModules, entry.name, object);
  }
  rt.setProperty(rt.global(), "NativeModules", nativeModules);
  const std::vector<Value> registerArgs = {nativeModules};
  (void)rt.call(rt.getProperty(*internal_, "registerModules"), *internal_, registerArgs);
}

void HostBridge::shutdown() {
  // js_ is null once shutdown has finished, so a second call, like one after a failed start,
  // returns at once.
  if (!js_) return;
  {
    std::lock_guard lock(postMutex_);
    // From this store on, postToJs refuses work and method calls throw, so no new JS work or
    // module call starts.
    valid_.store(false);
  }
  // Timers first, so that nothing new is scheduled while the modules wind down.
  js_->call([this](Runtime&) {
    for (const auto& [id, timer] : timers_) dispatch::cancelTimer(timer);
    timers_.clear();
  });
  for (ModuleEntry& entry : modules_) {
    // Runs after every method call already queued (the queue is FIFO).
    if (entry.module && entry.queue) dispatch::sync(*entry.queue, [&entry] { entry.module->invalidate(); });
  }
  // Pending promises are dropped without rejection; a state destroyed later finds posting refused
  // and its id gone.
  js_->call([this](Runtime&) {
    callbacks_.clear();
    promises_.clear();
    internal_.reset();
  });
  js_.reset();  // destroys the runtime on its thread
  // The entries stay (their names and events are read without a lock); the modules
  // and their own queues go now, on this thread.
  for (ModuleEntry& entry : modules_) {
    // Cleared before the module is destroyed, so a bridge() lookup made during its destruction
    // sees null.
    entry.module->bridge_.store(nullptr, std::memory_order_release);
    entry.module.reset();
    entry.queue.reset();
  }
}

// ---------------------------------------------------------------------------
// RuntimeHost

RuntimeHost::RuntimeHost() : RuntimeHost(Options{}) {}

// start() runs after make_shared completes, so weak_from_this works inside it; if it throws,
// shutdown tears down what was built, because the destructor will not run.
RuntimeHost::RuntimeHost(Options options) : bridge_(std::make_shared<HostBridge>(std::move(options))) {
  try {
    bridge_->start();
  } catch (...) {
    bridge_->shutdown();
    throw;
  }
}

// Blocks until the JS thread and every module queue have finished their part of the teardown.
RuntimeHost::~RuntimeHost() { bridge_->shutdown(); }

// Runs synchronously on the JS thread, which is why the lambda may capture source and fileName by
// reference.
void RuntimeHost::evaluate(std::string_view source, std::string_view fileName) {
  bridge_->js().call([&](Runtime& rt) { (void)rt.evaluate(source, fileName); });
}

// Queued like any other JS work; an unregistered name makes the prelude throw on the JS thread,
// not here.
void RuntimeHost::runApplication(std::string componentName, int rootTag, Dynamic::Object initialProps) {
  bridge_->runApplication(std::move(componentName), rootTag, std::move(initialProps));
}

void RuntimeHost::post(std::function<void(Runtime&)> work) { bridge_->postToJs(std::move(work)); }

Bridge& RuntimeHost::bridge() { return *bridge_; }

NativeModule* RuntimeHost::module(std::string_view name) const { return bridge_->moduleNamed(name); }

std::vector<std::string> RuntimeHost::moduleNames() const {
  std::vector<std::string> names;
  for (const auto& entry : bridge_->modules()) names.push_back(entry.name);
  return names;
}

std::size_t RuntimeHost::uncaughtErrorCount() const { return bridge_->uncaughtErrors(); }

script::ScriptThread& RuntimeHost::scriptThread() { return bridge_->js(); }

}  // namespace quorvi::uiruntime
