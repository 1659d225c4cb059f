#pragma once
// Native modules: classes whose methods, constants and events the bundle reaches
// through `NativeModules.<Name>`.
//
// A module derives from NativeModule, declares its methods in registerMethods()
// and is added to the module registry by a call from the program's main
// (module_registry.h).
// Each RuntimeHost makes one instance of every registered module.
//
// Method kinds, told apart by the member function's signature:
//   - synchronous: returns a value (not void). Runs on the JS thread while the
//     bundle waits; its result is the call's result.
//   - asynchronous: returns void. Runs later on the module's method queue; the call
//     returns undefined at once. Callback parameters receive the bundle's function
//     arguments (by convention last).
//   - promise: returns void and takes a Promise as its last parameter. The call
//     returns a script Promise that the method settles from any thread.
// Parameter types and what the bundle must pass (else the call raises a script
// error naming the module, method and argument):
//   std::string / double / bool            a string / number / Boolean
//   std::optional<...> of those             the same, or null / undefined
//   Dynamic                                 anything (undefined becomes null)
//   Dynamic::Object / Dynamic::Array        an object / array
//   std::optional<Dynamic::Object/Array>    the same, or null / undefined
//   Callback                                a function
//   Promise                                 nothing: supplied by the runtime
// Missing arguments read as undefined. The script function's `length` is the number
// of parameters the bundle passes (a Promise parameter does not count).
//
// Thread-safety: sendEvent(), Callback and Promise may be used from any thread.
// A module is constructed on the JS thread while the runtime starts; then
// registerMethods(), setUp() and constantsToExport() are called once each, in that
// order, on the main thread when requiresMainQueueSetup() is true and on the JS
// thread otherwise. Put main-thread-only work in setUp(), not in the constructor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/script/script_error.h"
#include "platform/uiruntime/dynamic.h"

namespace quorvi::uiruntime {

class Bridge;
class HostBridge;

namespace detail {
struct CallbackState;
struct PromiseState;
}  // namespace detail

// A script function handed to an asynchronous method. Invoking it calls the
// function on the JS thread with the elements of `arguments` as its arguments. It
// may be invoked once; later invocations are dropped with a warning. Copies share
// one state. When the runtime is gone, invoking does nothing.
class Callback {
 public:
  Callback() = default;
  explicit Callback(std::shared_ptr<detail::CallbackState> state) : state_(std::move(state)) {}

  void operator()(Dynamic::Array arguments = {}) const;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::CallbackState> state_;
};

// The settling side of the Promise a promise method returns. The first resolve or
// reject wins; later ones are dropped with a warning.
class Promise {
 public:
  Promise() = default;
  explicit Promise(std::shared_ptr<detail::PromiseState> state) : state_(std::move(state)) {}

  // Fulfils the promise with `value`.
  void resolve(Dynamic value = {}) const;
  // Rejects it with an Error whose message is `message` and whose `code` property
  // is `code`.
  void reject(std::string_view code, std::string_view message) const;

 private:
  std::shared_ptr<detail::PromiseState> state_;
};

// One method as the runtime sees it. Built by MethodTable from a member function.
struct MethodInfo {
  enum class Kind { kSync, kAsync, kPromise };
  // What the bundle passes at each position.
  enum class Slot { kValue, kCallback };

  // The arguments of one call, converted on the JS thread.
  struct Call {
    std::string moduleName;
    std::string methodName;
    std::vector<Dynamic> values;      // by position; entries at callback slots are null
    std::vector<Callback> callbacks;  // by position; invalid at value slots
    Promise promise;
  };

  std::string name;
  Kind kind = Kind::kAsync;
  std::vector<Slot> slots;
  // Converts the call's arguments to the method's parameter types (throwing
  // script::ScriptError with a message naming the argument when one does not fit)
  // and returns the bound invocation, which returns the sync result (null for the
  // other kinds).
  std::function<std::function<Dynamic()>(Call&)> bind;
};

namespace detail {

[[noreturn]] void throwArgumentError(const MethodInfo::Call& call, std::size_t index,
                                     std::string_view expected, const Dynamic& got);

template <class T>
struct ArgTraits;

template <>
struct ArgTraits<Dynamic> {
  static constexpr MethodInfo::Slot kSlot = MethodInfo::Slot::kValue;
  static Dynamic convert(MethodInfo::Call& call, std::size_t i) { return call.values[i]; }
};

#define QUORVI_SCALAR_ARG(Type, Test, Getter, Name)                                       \
  template <>                                                                             \
  struct ArgTraits<Type> {                                                                \
    static constexpr MethodInfo::Slot kSlot = MethodInfo::Slot::kValue;                   \
    static Type convert(MethodInfo::Call& call, std::size_t i) {                          \
      const Dynamic& v = call.values[i];                                                  \
      if (!v.Test()) throwArgumentError(call, i, Name, v);                                \
      return v.Getter();                                                                  \
    }                                                                                     \
  };                                                                                      \
  template <>                                                                             \
  struct ArgTraits<std::optional<Type>> {                                                 \
    static constexpr MethodInfo::Slot kSlot = MethodInfo::Slot::kValue;                   \
    static std::optional<Type> convert(MethodInfo::Call& call, std::size_t i) {           \
      const Dynamic& v = call.values[i];                                                  \
      if (v.isNull()) return std::nullopt;                                                \
      if (!v.Test()) throwArgumentError(call, i, Name " or null", v);                     \
      return v.Getter();                                                                  \
    }                                                                                     \
  };

QUORVI_SCALAR_ARG(std::string, isString, asString, "a string")
QUORVI_SCALAR_ARG(double, isNumber, asNumber, "a number")
QUORVI_SCALAR_ARG(bool, isBoolean, asBoolean, "a boolean")
QUORVI_SCALAR_ARG(Dynamic::Object, isObject, asObject, "an object")
QUORVI_SCALAR_ARG(Dynamic::Array, isArray, asArray, "an array")
#undef QUORVI_SCALAR_ARG

template <>
struct ArgTraits<Callback> {
  static constexpr MethodInfo::Slot kSlot = MethodInfo::Slot::kCallback;
  static Callback convert(MethodInfo::Call& call, std::size_t i) { return call.callbacks[i]; }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
Dynamic resultToDynamic(R&& value) {
  using T = std::decay_t<R>;
  if constexpr (IsOptional<T>::value) {
    return value ? Dynamic(*std::forward<R>(value)) : Dynamic();
  } else {
    return Dynamic(std::forward<R>(value));
  }
}

}  // namespace detail

// Collects the methods of one module; handed to NativeModule::registerMethods().
class MethodTable {
 public:
  // Declares `method` of `module` under `name`; its kind follows from its signature
  // (see the top of this file). `module` must outlive the runtime host (it does:
  // the host owns it).
  template <class M, class R, class... A>
  void add(std::string name, M* module, R (M::*method)(A...)) {
    using Params = std::tuple<std::decay_t<A>...>;
    MethodInfo info;
    info.name = std::move(name);
    constexpr std::size_t count = sizeof...(A);
    constexpr bool endsWithPromise =
        count > 0 && std::is_same_v<std::tuple_element_t<count == 0 ? 0 : count - 1,
                                                         std::tuple<std::decay_t<A>..., void>>,
                                    Promise>;
    if constexpr (!std::is_void_v<R>) {
      info.kind = MethodInfo::Kind::kSync;
    } else if constexpr (endsWithPromise) {
      info.kind = MethodInfo::Kind::kPromise;
    } else {
      info.kind = MethodInfo::Kind::kAsync;
    }
    constexpr std::size_t scriptCount = endsWithPromise ? count - 1 : count;
    addSlots<Params>(info.slots, std::make_index_sequence<scriptCount>{});
    info.bind = [module, method](MethodInfo::Call& call) -> std::function<Dynamic()> {
      auto params = std::make_shared<Params>(
          convertAll<Params, endsWithPromise>(call, std::make_index_sequence<count>{}));
      return [module, method, params]() -> Dynamic {
        if constexpr (std::is_void_v<R>) {
          std::apply([&](auto&... p) { (module->*method)(p...); }, *params);
          return Dynamic();
        } else {
          return detail::resultToDynamic(
              std::apply([&](auto&... p) { return (module->*method)(p...); }, *params));
        }
      };
    };
    methods_.push_back(std::move(info));
  }

  [[nodiscard]] const std::vector<MethodInfo>& methods() const { return methods_; }

 private:
  template <class Params, std::size_t... I>
  static void addSlots(std::vector<MethodInfo::Slot>& slots, std::index_sequence<I...>) {
    (slots.push_back(detail::ArgTraits<std::tuple_element_t<I, Params>>::kSlot), ...);
  }

  template <class T, bool kLastIsPromise, std::size_t I, std::size_t N>
  static T convertOne(MethodInfo::Call& call) {
    if constexpr (kLastIsPromise && I == N - 1) {
      return call.promise;
    } else {
      return detail::ArgTraits<T>::convert(call, I);
    }
  }

  template <class Params, bool kLastIsPromise, std::size_t... I>
  static Params convertAll(MethodInfo::Call& call, std::index_sequence<I...>) {
    // Braced initialisation converts left to right, so the first bad argument is
    // the one reported.
    return Params{convertOne<std::tuple_element_t<I, Params>, kLastIsPromise, I, sizeof...(I)>(
        call)...};
  }

  std::vector<MethodInfo> methods_;
};

class NativeModule {
 public:
  virtual ~NativeModule() = default;

  // Declares the module's methods. Called once, after bridge() is set.
  virtual void registerMethods(MethodTable& methods) { (void)methods; }

  // Constants, copied onto `NativeModules.<Name>` once at start-up.
  virtual Dynamic::Object constantsToExport() { return {}; }

  // True when setUp() and constantsToExport() must run on the main thread.
  [[nodiscard]] virtual bool requiresMainQueueSetup() const { return false; }

  // One-time set-up, after registerMethods() and before constantsToExport().
  virtual void setUp() {}

  // The queue asynchronous and promise methods run on. nullptr (the default) asks
  // the runtime for a serial queue of the module's own; return
  // dispatch::MainQueue::sharedPtr() for the main queue.
  [[nodiscard]] virtual std::shared_ptr<dispatch::Queue> methodQueue() { return nullptr; }

  // The event names sendEvent() accepts.
  [[nodiscard]] virtual std::vector<std::string> supportedEvents() const { return {}; }

  // How the module's texts cross the bridge. False (the default): a lone surrogate
  // in a string from the bundle arrives as U+FFFD, as a text encoder gives it.
  // True: it arrives in its three-byte form (ED A0..BF 80..BF), which is not
  // UTF-8, so the module can tell '\ud800' from '\ufffd' and refuse it; and in
  // the texts the module hands to its callbacks that form becomes the lone
  // surrogate again, so a key the bundle gave comes back as it gave it. Member
  // names of objects always arrive as UTF-8 with U+FFFD. Read once, at set-up.
  [[nodiscard]] virtual bool keepsLoneSurrogates() const { return false; }

  // Called once when the runtime host shuts down, on the method queue, after which
  // no method is called any more.
  virtual void invalidate() {}

  // The runtime this module belongs to; nullptr for a module used on its own.
  [[nodiscard]] Bridge* bridge() const { return bridge_.load(std::memory_order_acquire); }

  // The name the bundle sees.
  [[nodiscard]] const std::string& moduleName() const { return moduleName_; }

  // Emits `eventName` with `body` to the bundle's listeners. Delivered (on the JS
  // thread) only while the bundle holds at least one subscription to the event
  // through NativeEventEmitter; otherwise dropped with a warning log line. Also
  // dropped with a warning when the name is not in supportedEvents() or the module
  // has no bridge.
  void sendEvent(std::string_view eventName, Dynamic body = {});

 private:
  friend class HostBridge;
  std::atomic<Bridge*> bridge_{nullptr};
  std::string moduleName_;
};

}  // namespace quorvi::uiruntime
