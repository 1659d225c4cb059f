#pragma once
// The script engine binding: one engine context with one global object, bound to
// the thread that created it.
//
// The engine allows one context per thread, so a Runtime belongs to the thread that
// constructed it: every member must be called there (a call from another thread
// aborts the process with a message). Code on other threads posts work to that
// thread; ScriptThread pairs a Runtime with a serial queue for that purpose.
//
// Failures: calls that run script code throw ScriptError when the script throws.
// Calls given a value of the wrong kind (a precondition named in the comment)
// throw ScriptError with a message naming the call and the kind received.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script/host_object.h"
#include "platform/script/script_error.h"
#include "platform/script/value.h"

namespace quorvi::script {

// The arguments of a host function call.
class Arguments {
 public:
  Arguments(Value thisValue, std::vector<Value> values)
      : this_(std::move(thisValue)), values_(std::move(values)) {}

  // The number of arguments the caller passed.
  [[nodiscard]] std::size_t size() const { return values_.size(); }
  // Argument `index`; undefined when the caller passed fewer.
  [[nodiscard]] const Value& operator[](std::size_t index) const {
    return index < values_.size() ? values_[index] : undefined_;
  }
  [[nodiscard]] const Value& thisValue() const { return this_; }

 private:
  Value this_;
  std::vector<Value> values_;
  Value undefined_;
};

// A native function callable from script. Throwing ScriptError (or any
// std::exception) raises a script error with its message.
using HostFunction = std::function<Value(Runtime& runtime, const Arguments& args)>;

// The element type of a typed array, or kDataView.
enum class ViewType {
  kInt8, kUint8, kUint8Clamped, kInt16, kUint16, kInt32, kUint32, kFloat32, kFloat64,
  kBigInt64, kBigUint64, kDataView
};

// What a typed array or data view covers of its buffer.
struct ViewInfo {
  ViewType type;
  std::size_t byteOffset;
  std::size_t byteLength;
};

enum class PromiseState { kPending, kFulfilled, kRejected };

class Runtime {
 public:
  struct Options {
    // Upper bound of the garbage-collected heap.
    std::uint32_t heapMaxBytes = 512u * 1024 * 1024;
    // How deep native recursion through script may go before a "too much
    // recursion" error; must stay below the thread's stack size.
    std::size_t nativeStackQuota = 2u * 1024 * 1024;
  };

  // Creates the engine context and its global object (with the standard classes)
  // on the calling thread. Throws std::runtime_error when the engine cannot be set
  // up or the thread already has a Runtime.
  Runtime();
  explicit Runtime(const Options& options);
  // Releases the global, runs a final collection (releasing every host object's
  // native state) and destroys the context. Every Value referring to this runtime
  // must be gone by then.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The Runtime of the calling thread, or nullptr.
  [[nodiscard]] static Runtime* current();

  // ---- Running code --------------------------------------------------------

  // Evaluates `source` (UTF-8) as a classic script under `fileName`; returns its
  // completion value. Throws ScriptError when compiling or running it throws.
  Value evaluate(std::string_view source, std::string_view fileName, unsigned line = 1);

  // Calls `function` with `thisValue` and `args`. Throws ScriptError when the call
  // throws or `function` is not callable.
  Value call(const Value& function, const Value& thisValue, std::span<const Value> args);
  Value call(const Value& function, std::span<const Value> args) {
    return call(function, Value::undefined(), args);
  }
  // `new constructor(...args)`.
  Value construct(const Value& constructor, std::span<const Value> args);

  // Runs every queued promise job (reactions and their follow-ups) until none is left.
  void drainJobs();

  // The promises rejected with no handler attached that are still unhandled, as
  // errors built from their rejection reasons ("Unhandled promise rejection: ..."),
  // oldest first; the list is emptied. A rejection that gets a handler before this
  // is called is not reported. Call it after drainJobs().
  std::vector<ScriptError> takeUnhandledRejections();

  // A full, non-incremental collection; host object states whose objects are
  // unreachable are released before it returns.
  void collectGarbage();

  // ---- Values --------------------------------------------------------------

  [[nodiscard]] Value global();

  // A string from UTF-8 (each ill-formed sequence becomes U+FFFD) or UTF-16.
  // U+0000 is kept like any other character.
  Value makeString(std::string_view utf8);
  Value makeString(std::u16string_view utf16);
  // The UTF-16 code units of a string, exactly. Precondition: isString().
  std::u16string toUtf16(const Value& string);
  // A string as UTF-8; lone surrogates become U+FFFD. Precondition: isString().
  std::string toUtf8(const Value& string);
  // Any value as text, the way String(value) shows it; symbols as "Symbol(desc)".
  // Never throws: a value whose conversion throws shows as "[object]".
  std::string toDisplayString(const Value& value);

  // The description of a symbol, or nullopt when it has none. Precondition: isSymbol().
  std::optional<std::string> symbolDescription(const Value& symbol);
  // The decimal text of a big integer. Precondition: isBigInt().
  std::string bigIntToString(const Value& bigint);

  // ---- Objects and arrays --------------------------------------------------

  Value makeObject();
  Value makeArray(std::span<const Value> elements);

  // Property access by UTF-8 name. Getters and proxies run; throws ScriptError when
  // they throw. Precondition: `object` isObject().
  Value getProperty(const Value& object, std::string_view name);
  void setProperty(const Value& object, std::string_view name, const Value& value);
  bool hasProperty(const Value& object, std::string_view name);
  // The object's own enumerable string-keyed property names, in property order.
  std::vector<std::string> ownPropertyNames(const Value& object);

  // Element access. Precondition: `array` isObject().
  Value getIndex(const Value& array, std::uint32_t index);
  void setIndex(const Value& array, std::uint32_t index, const Value& value);
  // The length of an array. Precondition: isArray().
  std::uint32_t arrayLength(const Value& array);

  [[nodiscard]] bool isArray(const Value& value);
  [[nodiscard]] bool isFunction(const Value& value);
  // True for objects made by `new Error` or its subclasses.
  [[nodiscard]] bool isError(const Value& value);

  // ---- Binary data ---------------------------------------------------------

  // A new ArrayBuffer holding a copy of `bytes`.
  Value makeArrayBuffer(std::span<const std::uint8_t> bytes);
  // A new Uint8Array of the runtime's own Uint8Array class holding a copy of `bytes`.
  Value makeUint8Array(std::span<const std::uint8_t> bytes);

  [[nodiscard]] bool isArrayBuffer(const Value& value);
  // What the runtime's own ArrayBuffer.isView answers: true for typed arrays and
  // data views.
  [[nodiscard]] bool isArrayBufferView(const Value& value);
  // Type, byte offset and byte length of a view. Precondition: isArrayBufferView().
  ViewInfo viewInfo(const Value& view);
  // The ArrayBuffer a view covers. Precondition: isArrayBufferView().
  Value viewBuffer(const Value& view);
  // A copy of the bytes of an ArrayBuffer, or of the bytes a view covers (only
  // those, not its whole buffer). A detached buffer has no bytes.
  // Precondition: isArrayBuffer() or isArrayBufferView().
  std::vector<std::uint8_t> copyBytes(const Value& bufferOrView);

  // ---- Native functions and objects ----------------------------------------

  // A function object with the given `name` and declared parameter count (its
  // "length"). Calls with fewer arguments see the missing ones as undefined.
  Value makeFunction(std::string_view name, unsigned parameterCount, HostFunction function);

  // A host object backed by `object`; see host_object.h. The runtime keeps
  // `object` until the script object is collected.
  Value makeHostObject(std::shared_ptr<HostObject> object);
  // The native state behind a host object, or nullptr for any other value.
  std::shared_ptr<HostObject> hostObjectOf(const Value& value);

  // ---- Errors and promises ---------------------------------------------------

  // `new Error(message)` with the runtime's own Error constructor.
  Value makeError(std::string_view message);

  // A new pending promise, settled from native code with the calls below.
  Value makePromise();
  void resolvePromise(const Value& promise, const Value& value);
  void rejectPromise(const Value& promise, const Value& reason);
  PromiseState promiseState(const Value& promise);
  // The fulfilment value or rejection reason. Precondition: not pending.
  Value promiseResult(const Value& promise);

  // ---- Diagnostics ---------------------------------------------------------

  // The number of Values referring to engine-managed things that native code holds.
  [[nodiscard]] std::size_t liveValueCount() const;
  // The number of host function and host object states not yet released.
  [[nodiscard]] std::size_t liveHostStateCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvi::script
