// The engine binding. This is the only file of the project that includes engine
// headers; everything else sees the plain types of runtime.h and value.h.

#include "platform/script/runtime.h"

#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/ValueArray.h>
#include <js/experimental/TypedData.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/log/log_sink.h"
#include "platform/script/utf.h"

namespace quorvi::script {

namespace {
// The runtime that owns the calling thread. The Runtime constructor sets it and the destructor
// clears it. Every thread check, Root and ValueAccess::make compares against it or attaches to it,
// so a thread holds at most one runtime at a time.
thread_local Runtime::Impl* currentImpl = nullptr;

// Logs through the shared sink before aborting, so an error that cannot become a script exception
// still leaves one line behind.
[[noreturn]] void fatal(const std::string& message) {
  log::writeLine("[E] <script> " + message);
  std::abort();
}

// Every non-object tag is tested first, so anything left over counts as an object, functions
// included.
Kind kindOf(const JS::Value& v) {
  if (v.isUndefined()) return Kind::kUndefined;
  if (v.isNull()) return Kind::kNull;
  if (v.isBoolean()) return Kind::kBoolean;
  if (v.isNumber()) return Kind::kNumber;
  if (v.isString()) return Kind::kString;
  if (v.isSymbol()) return Kind::kSymbol;
  if (v.isBigInt()) return Kind::kBigInt;
  return Kind::kObject;
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime::Impl

struct Runtime::Impl {
  JSContext* cx = nullptr;
  Runtime* self = nullptr;
  std::thread::id owner;
  // The realm that was current before the global's realm was entered; the destructor returns to
  // it.
  JS::Realm* previousRealm = nullptr;
  std::optional<JS::PersistentRooted<JSObject*>> global;
  // The last exception taken from script, so that a ScriptError made from it can
  // be rethrown as the original value when it passes back through a host function.
  std::optional<JS::PersistentRooted<JS::Value>> lastException;
  // Raised by each takeError. A ScriptError carries the serial that was current when it was made,
  // and only an error with the latest serial is rethrown as the stored value.
  std::uint64_t lastExceptionSerial = 0;
  // Counts the Root objects alive for this runtime. It must reach zero by destruction, after one
  // garbage collection; otherwise the process aborts.
  std::size_t liveRoots = 0;
  // Counts host function and host object states that have been allocated and not yet finalized;
  // liveHostStateCount reports it.
  std::size_t liveHostStates = 0;
  // Rejected promises without a handler, in rejection order.
  std::vector<Value> unhandledRejections;

  // Every public Runtime member starts with this check. A call from a thread whose currentImpl is
  // not this runtime aborts before it touches the context.
  void checkThread(const char* what) const {
    if (currentImpl != this) {
      fatal(std::string("Runtime::") + what +
            " called on a thread that does not own the script runtime");
    }
  }

  // Takes the pending exception (if any) and turns it into a ScriptError.
  ScriptError takeError();
  // A ScriptError describing `thrown` (an Error object or any other value).
  ScriptError errorFromValue(JS::HandleValue thrown, std::uint64_t serial);
  // Makes the C++ exception in flight the pending script exception.
  void setPendingFromCurrentException();
  void throwNewError(std::string_view message);
  std::string displayString(JS::HandleValue value);
  std::string propertyText(JS::HandleObject object, const char* name);
};

namespace detail {

// Keeps one GC-thing value alive through garbage collections for as long as a Value holds it, and
// counts itself in its owner's liveRoots. It must be destroyed on the owning thread.
struct Root {
  Root(Runtime::Impl* impl, const JS::Value& v) : owner(impl), value(impl->cx, v) {
    ++owner->liveRoots;
  }
  ~Root() {
    if (currentImpl != owner) fatal("a script value was released on a thread that does not own its runtime");
    --owner->liveRoots;
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  Runtime::Impl* owner;
  JS::PersistentRooted<JS::Value> value;
};

// Converts between Value and engine values. Undefined, null, booleans and numbers live as raw bits
// inside the Value; strings, symbols, bigints and objects get a Root.
struct ValueAccess {
  static JS::Value get(const Value& v) {
    return v.root_ ? v.root_->value.get() : JS::Value::fromRawBits(v.bits_);
  }
  static Value make(const JS::Value& v) {
    Value out;
    out.kind_ = kindOf(v);
    // Only GC things need rooting, and a Root can be made only while a runtime owns this thread.
    if (v.isGCThing()) {
      if (currentImpl == nullptr) fatal("a script value was made on a thread without a script runtime");
      out.root_ = std::make_unique<Root>(currentImpl, v);
    } else {
      out.bits_ = v.asRawBits();
    }
    return out;
  }
};

}  // namespace detail

using detail::ValueAccess;

// ---------------------------------------------------------------------------
// Value

Value::Value() noexcept : bits_(JS::UndefinedValue().asRawBits()) {}
Value::~Value() = default;

// Copying a rooted value makes a second Root, so each Value releases its own root. The copy must
// happen on the owning thread.
Value::Value(const Value& other) : kind_(other.kind_), bits_(other.bits_) {
  if (other.root_) {
    if (currentImpl != other.root_->owner) fatal("a script value was copied on a thread that does not own its runtime");
    root_ = std::make_unique<detail::Root>(other.root_->owner, other.root_->value.get());
  }
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_), bits_(other.bits_), root_(std::move(other.root_)) {
  // The moved-from value becomes undefined with no root, so destroying it later touches no
  // runtime.
  other.kind_ = Kind::kUndefined;
  other.bits_ = JS::UndefinedValue().asRawBits();
}

Value& Value::operator=(const Value& other) {
  // The temporary makes the new Root before the move assignment releases the old one.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Assigning root_ first destroys any Root this value held, which aborts unless the caller is
    // on that root's thread.
    root_ = std::move(other.root_);
    kind_ = other.kind_;
    bits_ = other.bits_;
    other.kind_ = Kind::kUndefined;
    other.bits_ = JS::UndefinedValue().asRawBits();
  }
  return *this;
}

Value Value::null() noexcept {
  Value v;
  v.kind_ = Kind::kNull;
  v.bits_ = JS::NullValue().asRawBits();
  return v;
}

Value Value::boolean(bool b) noexcept {
  Value v;
  v.kind_ = Kind::kBoolean;
  v.bits_ = JS::BooleanValue(b).asRawBits();
  return v;
}

Value Value::number(double d) noexcept {
  Value v;
  v.kind_ = Kind::kNumber;
  // A NaN with a payload would read as a tagged value; the engine keeps one NaN.
  v.bits_ = JS::NumberValue(JS::CanonicalizeNaN(d)).asRawBits();
  return v;
}

// These accessors decode the raw bits of the unrooted kinds. The wrong kind throws a ScriptError
// that names the actual kind, e.g. "Value::asNumber: the value is string".
bool Value::asBoolean() const {
  if (kind_ != Kind::kBoolean) throw ScriptError(std::string("Value::asBoolean: the value is ") + kindName(kind_));
  return JS::Value::fromRawBits(bits_).toBoolean();
}

double Value::asNumber() const {
  if (kind_ != Kind::kNumber) throw ScriptError(std::string("Value::asNumber: the value is ") + kindName(kind_));
  return JS::Value::fromRawBits(bits_).toNumber();
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kUndefined: return "undefined";
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kSymbol: return "symbol";
    case Kind::kBigInt: return "bigint";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Errors

std::string Runtime::Impl::displayString(JS::HandleValue value) {
  // Symbols are described by hand because converting a symbol to a string throws in script.
  // Symbol('x') gives "Symbol(x)", and a symbol without a description gives "Symbol()".
  if (value.isSymbol()) {
    JS::RootedSymbol symbol(cx, value.toSymbol());
    JS::RootedString description(cx, JS::GetSymbolDescription(symbol));
    if (!description) return "Symbol()";
    JS::RootedValue text(cx, JS::StringValue(description));
    return "Symbol(" + self->toUtf8(ValueAccess::make(text)) + ")";
  }
  // Other values go through script string conversion, which may run a toString method. If that
  // throws, the exception is dropped and the result is "[object]".
  JS::RootedString string(cx, JS::ToString(cx, value));
  if (!string) {
    JS_ClearPendingException(cx);
    return "[object]";
  }
  JS::RootedValue text(cx, JS::StringValue(string));
  return self->toUtf8(ValueAccess::make(text));
}

// Reads one property of an error object as text. The result is empty when the read fails (the
// exception is cleared) or the value is undefined. Strings are taken as they are; anything else
// goes through displayString, so a lineNumber of 12 becomes "12".
std::string Runtime::Impl::propertyText(JS::HandleObject object, const char* name) {
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, object, name, &value)) {
    JS_ClearPendingException(cx);
    return {};
  }
  if (value.isUndefined()) return {};
  if (value.isString()) return self->toUtf8(ValueAccess::make(value));
  return displayString(value);
}

// Takes the pending exception off the context, keeps it as lastException under a fresh serial, and
// describes it. If the call failed with nothing pending, the engine gave no exception, so a fixed
// message with serial 0 is used.
ScriptError Runtime::Impl::takeError() {
  if (!JS_IsExceptionPending(cx)) {
    return ScriptError("", "uncatchable script error (out of memory, or the script was terminated)",
                       "", "", 0);
  }
  JS::RootedValue exception(cx);
  if (!JS_GetPendingException(cx, &exception)) exception.setUndefined();
  JS_ClearPendingException(cx);
  ++lastExceptionSerial;
  // The rooted slot is created once and then reused, so only the latest exception is remembered.
  if (lastException) {
    lastException->set(exception);
  } else {
    lastException.emplace(cx, exception);
  }

  return errorFromValue(exception, lastExceptionSerial);
}

// Builds name, message, location and stack from an Error object's properties. Any other thrown
// value (a string, a number, a plain object) leaves name, location and stack empty, and its
// display string becomes the message.
ScriptError Runtime::Impl::errorFromValue(JS::HandleValue exception, std::uint64_t serial) {
  std::string name, message, location, stack;
  bool isError = false;
  if (exception.isObject()) {
    JS::RootedObject object(cx, &exception.toObject());
    js::ESClass cls = js::ESClass::Other;
    // Error objects are recognised by their builtin class, not by their properties. A failed class
    // query counts as not an error, and the next line clears its exception.
    if (JS::GetBuiltinClass(cx, object, &cls) && cls == js::ESClass::Error) isError = true;
    JS_ClearPendingException(cx);
    if (isError) {
      name = propertyText(object, "name");
      message = propertyText(object, "message");
      stack = propertyText(object, "stack");
      while (!stack.empty() && stack.back() == '\n') stack.pop_back();
      const std::string file = propertyText(object, "fileName");
      const std::string line = propertyText(object, "lineNumber");
      std::string column = propertyText(object, "columnNumber");
      // This engine counts the columns of the errors its compiler reports from
      // 0 and those of errors raised while running from 1. A syntax error with
      // no stack is one the compiler found before anything ran: count from 1.
      if (name == "SyntaxError" && stack.empty() && !column.empty() &&
          column.find_first_not_of("0123456789") == std::string::npos && column.size() < 10) {
        // Requiring only digits and fewer than ten characters keeps stoul from throwing or
        // overflowing. For example, a column of "4" is reported as "5".
        column = std::to_string(std::stoul(column) + 1);
      }
      // The location is file, file:line or file:line:column, and a zero line or column is left
      // out. "app.js", "12" and "5" give "app.js:12:5"; a line of "0" gives just "app.js".
      if (!file.empty()) {
        location = file;
        if (!line.empty() && line != "0") {
          location += ":" + line;
          if (!column.empty() && column != "0") location += ":" + column;
        }
      }
    }
  }
  if (!isError) message = displayString(exception);
  while (!stack.empty() && stack.back() == '\n') stack.pop_back();
  // The serial ties this error to lastException. setPendingFromCurrentException restores the
  // stored value only while the serial is still the latest.
  return ScriptError(std::move(name), std::move(message), std::move(location), std::move(stack),
                     serial);
}

// Leaves new Error(message) pending by looking up the global Error constructor and calling it with
// the message string. The message goes through makeString, which checks the thread and may throw.
void Runtime::Impl::throwNewError(std::string_view message) {
  JS::RootedValue text(cx, ValueAccess::get(self->makeString(message)));
  JS::RootedObject global_(cx, global->get());
  JS::RootedValue ctor(cx);
  JS::RootedObject error(cx);
  if (JS_GetProperty(cx, global_, "Error", &ctor) &&
      JS::Construct(cx, ctor, JS::HandleValueArray(text), &error)) {
    JS::RootedValue errorValue(cx, JS::ObjectValue(*error));
    JS_SetPendingException(cx, errorValue);
  }
  // Otherwise the failure left its own exception pending.
}

// Must run inside a catch block, because the bare rethrow inspects the C++ exception in flight. A
// ScriptError with the latest serial puts back the exact value the script threw, so its identity
// and custom fields survive a pass through native code. Any other exception becomes a fresh Error
// carrying its message or what() text.
void Runtime::Impl::setPendingFromCurrentException() {
  try {
    throw;
  } catch (const ScriptError& error) {
    if (error.exceptionSerial() != 0 && error.exceptionSerial() == lastExceptionSerial &&
        lastException) {
      JS::RootedValue original(cx, lastException->get());
      JS_SetPendingException(cx, original);
    } else {
      throwNewError(error.message());
    }
  } catch (const std::exception& error) {
    throwNewError(error.what());
  } catch (...) {
    throwNewError("unknown native exception");
  }
}

// ---------------------------------------------------------------------------
// Host functions and host objects

namespace {

// The native side of a host function: the callable and its runtime. A holder object owns it
// through a reserved slot and deletes it when that holder is finalized.
struct FunctionState {
  HostFunction function;
  Runtime::Impl* impl;
};

// A holder whose slot was never filled has nothing to release.
void finalizeFunctionState(JS::GCContext*, JSObject* object) {
  auto* state = JS::GetMaybePtrFromReservedSlot<FunctionState>(object, 0);
  if (state == nullptr) return;
  --state->impl->liveHostStates;
  delete state;
}

// Only the finalize hook is set. The class has one reserved slot for the state pointer, and it
// asks for foreground finalization, so the state is deleted on the script thread.
const JSClassOps kFunctionStateOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, finalizeFunctionState, nullptr, nullptr,
                                      nullptr};
const JSClass kFunctionStateClass = {
    "HostFunctionState", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
    &kFunctionStateOps};

// Engine entry point for every host function. It finds the state through the function's reserved
// slot, which holds the holder object, wraps this and each argument as Values, and calls the C++
// function. A C++ exception becomes the pending script exception, and returning false makes the
// engine throw it.
bool callHostFunction(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject callee(cx, &args.callee());
  const JS::Value& holder = js::GetFunctionNativeReserved(callee, 0);
  auto* state = JS::GetMaybePtrFromReservedSlot<FunctionState>(&holder.toObject(), 0);
  Runtime::Impl* impl = state->impl;
  try {
    std::vector<Value> values;
    values.reserve(argc);
    // Each argument stays rooted for the duration of the call; the Values release their roots when
    // the vector goes out of scope.
    for (unsigned i = 0; i < argc; ++i) values.push_back(ValueAccess::make(args[i]));
    const Arguments arguments(ValueAccess::make(args.thisv()), std::move(values));
    const Value result = state->function(*impl->self, arguments);
    args.rval().set(ValueAccess::get(result));
    return true;
  } catch (...) {
    impl->setPendingFromCurrentException();
    return false;
  }
}

// The native side of a host object: a shared owner of the HostObject plus its runtime. It is
// stored as the proxy's private value and deleted in the handler's finalize.
struct HostObjectState {
  std::shared_ptr<HostObject> object;
  Runtime::Impl* impl;
};

HostObjectState* hostState(JSObject* proxy) {
  return static_cast<HostObjectState*>(js::GetProxyPrivate(proxy).toPrivate());
}

// Property names of a host object as UTF-8, or nullopt for symbol keys.
std::optional<std::string> idName(JSContext* cx, JS::HandleId id) {
  // Integer keys come back as decimal text, so obj[3] asks get() for "3". Callers tell a failed
  // character copy apart from a symbol key by checking for a pending exception.
  if (id.isInt()) return std::to_string(id.toInt());
  if (!id.isString()) return std::nullopt;
  JS::RootedString string(cx, id.toString());
  const std::size_t length = JS_GetStringLength(string);
  std::u16string units(length, u'\0');
  if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(units.data(), length), string)) {
    return std::nullopt;
  }
  return utf16ToUtf8(units);
}

// The engine's handler base has no virtual destructor; handlers are static objects
// that are never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class HostObjectHandler final : public js::BaseProxyHandler {
 public:
  // Only the address of kFamily matters; the engine uses it to identify this handler's proxies.
  // hostObjectOf compares handler pointers with kSingleton.
  static const char kFamily;
  static const HostObjectHandler kSingleton;

  constexpr HostObjectHandler() : js::BaseProxyHandler(&kFamily) {}

  // Keeps finalization on the script thread, where the HostObject states that its native state is
  // released.
  bool finalizeInBackground(const JS::Value&) const override { return false; }

  // Symbol keys read as undefined without calling get(). A pending exception means the name could
  // not be copied, so the read fails. A C++ exception from get() becomes the script exception, and
  // a ScriptError that came from script is rethrown as its original value.
  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    const std::optional<std::string> name = idName(cx, id);
    if (!name) {
      vp.setUndefined();
      return !JS_IsExceptionPending(cx);
    }
    HostObjectState* state = hostState(proxy);
    try {
      const Value result = state->object->get(*state->impl->self, *name);
      vp.set(ValueAccess::get(result));
      return true;
    } catch (...) {
      state->impl->setPendingFromCurrentException();
      return false;
    }
  }

  bool set(JSContext*, JS::HandleObject, JS::HandleId, JS::HandleValue, JS::HandleValue,
           JS::ObjectOpResult& result) const override {
    return result.succeed();  // writes are ignored
  }

  // Only the names that propertyNames() lists count, so 'x' in obj is true only when the list
  // contains "x".
  bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    return hasOwn(cx, proxy, id, bp);
  }

  // Each check calls propertyNames() again and scans the whole list, so duplicate names do no
  // harm.
  bool hasOwn(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    *bp = false;
    const std::optional<std::string> name = idName(cx, id);
    if (!name) return !JS_IsExceptionPending(cx);
    std::vector<std::string> names;
    if (!listNames(cx, proxy, names)) return false;
    for (const auto& candidate : names) {
      if (candidate == *name) *bp = true;
    }
    return true;
  }

  // A listed name is reported as a configurable, enumerable, writable data property holding
  // get()'s value, which lets Object.keys and JSON.stringify see it. An unlisted name has no
  // descriptor, even if get() would answer it.
  bool getOwnPropertyDescriptor(
      JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
      JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    desc.set(mozilla::Nothing());
    bool present = false;
    if (!hasOwn(cx, proxy, id, &present)) return false;
    if (!present) return true;
    JS::RootedValue value(cx);
    JS::RootedValue receiver(cx, JS::ObjectValue(*proxy));
    if (!get(cx, proxy, receiver, id, &value)) return false;
    desc.set(mozilla::Some(JS::PropertyDescriptor::Data(
        value, {JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Enumerable,
                JS::PropertyAttribute::Writable})));
    return true;
  }

  bool defineProperty(JSContext*, JS::HandleObject, JS::HandleId,
                      JS::Handle<JS::PropertyDescriptor>,
                      JS::ObjectOpResult& result) const override {
    return result.succeed();  // ignored, like writes
  }

  // Turns each listed UTF-8 name into a string key, in propertyNames() order. Any allocation or
  // append failure ends the listing with false.
  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy,
                       JS::MutableHandleIdVector props) const override {
    std::vector<std::string> names;
    if (!listNames(cx, proxy, names)) return false;
    for (const auto& name : names) {
      const std::u16string units = utf8ToUtf16(name);
      JS::RootedString string(cx, JS_NewUCStringCopyN(cx, units.data(), units.size()));
      JS::RootedId id(cx);
      if (!string || !JS_StringToId(cx, string, &id) || !props.append(id)) return false;
    }
    return true;
  }

  bool delete_(JSContext*, JS::HandleObject, JS::HandleId,
               JS::ObjectOpResult& result) const override {
    return result.succeed();
  }

  // The object reports a null prototype, so script sees no inherited members. Even obj.toString is
  // answered by get().
  bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject, bool* isOrdinary,
                              JS::MutableHandleObject protop) const override {
    *isOrdinary = true;
    protop.set(nullptr);
    return true;
  }

  // Refuses to become non-extensible, so Object.preventExtensions and Object.freeze fail on it.
  // This matches isExtensible, which always reports true.
  bool preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const override {
    return result.failCantPreventExtensions();
  }

  bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
    *extensible = true;
    return true;
  }

  const char* className(JSContext*, JS::HandleObject) const override { return "HostObject"; }

  // Runs when the proxy is collected or the context is destroyed. Deleting the state drops this
  // proxy's share of the HostObject.
  void finalize(JS::GCContext*, JSObject* proxy) const override {
    HostObjectState* state = hostState(proxy);
    if (state == nullptr) return;
    --state->impl->liveHostStates;
    delete state;
  }

 private:
  // A C++ exception from propertyNames() becomes the pending script exception, and false makes the
  // calling trap fail.
  static bool listNames(JSContext*, JS::HandleObject proxy, std::vector<std::string>& names) {
    HostObjectState* state = hostState(proxy);
    try {
      names = state->object->propertyNames(*state->impl->self);
      return true;
    } catch (...) {
      state->impl->setPendingFromCurrentException();
      return false;
    }
  }
};

#pragma GCC diagnostic pop

const char HostObjectHandler::kFamily = 0;
const HostObjectHandler HostObjectHandler::kSingleton;

// The global uses the engine's default class hooks; the constructor then adds the standard
// classes.
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The engine calls this whenever a promise's handled state changes. A rejection with no handler is
// recorded in order, and a handler attached later removes that promise again. So
// takeUnhandledRejections only sees promises that are still unhandled when it runs.
void trackRejection(JSContext*, bool, JS::HandleObject promise,
                    JS::PromiseRejectionHandlingState state, void* data) {
  auto* impl = static_cast<Runtime::Impl*>(data);
  if (state == JS::PromiseRejectionHandlingState::Unhandled) {
    // The promise is rooted through a Value, which keeps it alive until it is taken or handled; it
    // counts in liveRoots meanwhile.
    impl->unhandledRejections.push_back(ValueAccess::make(JS::ObjectValue(*promise)));
    return;
  }
  auto& list = impl->unhandledRejections;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (&ValueAccess::get(*it).toObject() == promise.get()) {
      list.erase(it);
      return;
    }
  }
}

// Counts runtimes alive across all threads; the exit hook shuts the engine down only when the
// count is zero.
std::atomic<int> liveRuntimes{0};

// The engine is initialised once per process and shut down at exit: its helper
// threads must stop before the static objects they use are destroyed. A runtime
// still alive at exit keeps the engine up (shutting down under it would crash).
void initEngineOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!JS_Init()) fatal("the script engine failed to initialise (JS_Init)");
    std::atexit([] {
      if (liveRuntimes.load() == 0) JS_ShutDown();
    });
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime

Runtime::Runtime() : Runtime(Options{}) {}

// Builds a context and a global on the calling thread. Each failing step destroys what was made so
// far and throws. currentImpl is set, and the runtime counted, only after every step succeeds, so
// a failed construction leaves the thread free for another runtime.
Runtime::Runtime(const Options& options) : impl_(std::make_unique<Impl>()) {
  if (currentImpl != nullptr) {
    throw std::runtime_error("script runtime: this thread already has a script runtime");
  }
  initEngineOnce();
  Impl& impl = *impl_;
  impl.self = this;
  impl.owner = std::this_thread::get_id();
  impl.cx = JS_NewContext(options.heapMaxBytes);
  if (impl.cx == nullptr) throw std::runtime_error("script runtime: JS_NewContext failed");
  JSContext* cx = impl.cx;
  // Promise jobs go to the engine's internal job queue, which drainJobs runs.
  if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    throw std::runtime_error("script runtime: setting up the engine context failed");
  }
  JS_SetNativeStackQuota(cx, options.nativeStackQuota);
  JS::RealmOptions realmOptions;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr,
                                                 JS::FireOnNewGlobalHook, realmOptions));
  if (!global) {
    JS_DestroyContext(cx);
    throw std::runtime_error("script runtime: creating the global object failed");
  }
  // The realm stays entered for the runtime's whole life, so later calls work in this global
  // without entering it again.
  impl.previousRealm = JS::EnterRealm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) {
    JS::LeaveRealm(cx, impl.previousRealm);
    JS_DestroyContext(cx);
    throw std::runtime_error("script runtime: initialising the standard classes failed");
  }
  impl.global.emplace(cx, global);
  currentImpl = impl_.get();
  // Passes this runtime's Impl as the callback data that trackRejection casts back.
  JS::SetPromiseRejectionTrackerCallback(cx, trackRejection, impl_.get());
  ++liveRuntimes;
}

// Tear-down order: first drop the held exception and the recorded rejections, which are roots.
// Then collect garbage once if roots remain. Then abort if native code still holds a Value of this
// runtime, since its Root would outlive the context.
Runtime::~Runtime() {
  Impl& impl = *impl_;
  impl.checkThread("~Runtime");
  impl.lastException.reset();
  impl.unhandledRejections.clear();
  if (impl.liveRoots != 0) {
    // States of unreachable host objects and functions may hold values; let them go.
    JS_GC(impl.cx, JS::GCReason::API);
  }
  if (impl.liveRoots != 0) {
    fatal("script runtime destroyed while native code still holds " +
          std::to_string(impl.liveRoots) + " script value(s)");
  }
  // The global root is released before the realm is left and the context destroyed. currentImpl is
  // cleared last, so the thread may create another runtime.
  impl.global.reset();
  JS::LeaveRealm(impl.cx, impl.previousRealm);
  JS_DestroyContext(impl.cx);  // finalizes every remaining host state
  currentImpl = nullptr;
  --liveRuntimes;
}

Runtime* Runtime::current() { return currentImpl ? currentImpl->self : nullptr; }

// Compiles and runs the UTF-8 source as a script; fileName and line appear in error locations and
// stacks. A compile or run-time error is taken off the context and thrown as a ScriptError.
Value Runtime::evaluate(std::string_view source, std::string_view fileName, unsigned line) {
  impl_->checkThread("evaluate");
  JSContext* cx = impl_->cx;
  const std::string file(fileName);
  JS::CompileOptions options(cx);
  options.setFileAndLine(file.c_str(), line);
  JS::SourceText<mozilla::Utf8Unit> text;
  // An empty view may carry a null data pointer; the empty literal gives the source text a valid
  // pointer.
  const char* chars = source.empty() ? "" : source.data();
  // The source is borrowed, so it only needs to stay valid for this call, since evaluation
  // finishes before the call returns.
  if (!text.init(cx, chars, source.size(), JS::SourceOwnership::Borrowed)) throw impl_->takeError();
  JS::RootedValue result(cx);
  if (!JS::Evaluate(cx, options, text, &result)) throw impl_->takeError();
  return ValueAccess::make(result);
}

// The function, this and every argument are copied into rooted storage first, so a garbage
// collection during the call cannot invalidate them. A script exception is thrown as a
// ScriptError.
Value Runtime::call(const Value& function, const Value& thisValue, std::span<const Value> args) {
  impl_->checkThread("call");
  JSContext* cx = impl_->cx;
  JS::RootedValue fn(cx, ValueAccess::get(function));
  JS::RootedValue self(cx, ValueAccess::get(thisValue));
  JS::RootedValueVector argv(cx);
  for (const Value& arg : args) {
    if (!argv.append(ValueAccess::get(arg))) throw impl_->takeError();
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, self, fn, argv, &result)) throw impl_->takeError();
  return ValueAccess::make(result);
}

Value Runtime::construct(const Value& constructor, std::span<const Value> args) {
  impl_->checkThread("construct");
  JSContext* cx = impl_->cx;
  JS::RootedValue ctor(cx, ValueAccess::get(constructor));
  JS::RootedValueVector argv(cx);
  for (const Value& arg : args) {
    if (!argv.append(ValueAccess::get(arg))) throw impl_->takeError();
  }
  JS::RootedObject result(cx);
  if (!JS::Construct(cx, ctor, argv, &result)) throw impl_->takeError();
  return ValueAccess::make(JS::ObjectValue(*result));
}

// Runs the queued promise jobs. Any exception left pending afterwards is cleared, not reported.
void Runtime::drainJobs() {
  impl_->checkThread("drainJobs");
  js::RunJobs(impl_->cx);
  if (JS_IsExceptionPending(impl_->cx)) JS_ClearPendingException(impl_->cx);
}

// Hands over the recorded rejections and empties the list. Each reason is described like a thrown
// value with serial 0, so it never matches the last exception, and the message gets a prefix: a
// reason of Error('x') gives "Unhandled promise rejection: x".
std::vector<ScriptError> Runtime::takeUnhandledRejections() {
  impl_->checkThread("takeUnhandledRejections");
  std::vector<Value> promises = std::move(impl_->unhandledRejections);
  // Clearing after the move leaves the moved-from vector in a known empty state.
  impl_->unhandledRejections.clear();
  std::vector<ScriptError> errors;
  JSContext* cx = impl_->cx;
  for (const Value& promise : promises) {
    JS::RootedObject p(cx, &ValueAccess::get(promise).toObject());
    JS::RootedValue reason(cx, JS::GetPromiseResult(p));
    const ScriptError error = impl_->errorFromValue(reason, 0);
    errors.emplace_back(error.name(), "Unhandled promise rejection: " + error.message(),
                        error.location(), error.stack(), 0);
  }
  return errors;
}

void Runtime::collectGarbage() {
  impl_->checkThread("collectGarbage");
  JS_GC(impl_->cx, JS::GCReason::API);
}

Value Runtime::global() {
  impl_->checkThread("global");
  return ValueAccess::make(JS::ObjectValue(*impl_->global->get()));
}

// Converts to UTF-16 first, because engine strings are built from UTF-16 code units.
Value Runtime::makeString(std::string_view utf8) { return makeString(utf8ToUtf16(utf8)); }

Value Runtime::makeString(std::u16string_view utf16) {
  impl_->checkThread("makeString");
  JSContext* cx = impl_->cx;
  // An empty view may have a null pointer; u"" supplies a valid one for the zero-length copy.
  JS::RootedString string(cx, JS_NewUCStringCopyN(cx, utf16.empty() ? u"" : utf16.data(),
                                                    utf16.size()));
  if (!string) throw impl_->takeError();
  return ValueAccess::make(JS::StringValue(string));
}

namespace {
[[noreturn]] void wrongKind(const char* call, const char* expected, const Value& got) {
  throw ScriptError(std::string("Runtime::") + call + ": expected " + expected + ", got " +
                    kindName(got.kind()));
}
}  // namespace

// Copies the string's UTF-16 units out. A non-string throws a ScriptError that names the kind it
// got.
std::u16string Runtime::toUtf16(const Value& string) {
  impl_->checkThread("toUtf16");
  if (!string.isString()) wrongKind("toUtf16", "a string", string);
  JSContext* cx = impl_->cx;
  JS::RootedString str(cx, ValueAccess::get(string).toString());
  const std::size_t length = JS_GetStringLength(str);
  std::u16string units(length, u'\0');
  if (!JS_CopyStringChars(cx, mozilla::Range<char16_t>(units.data(), length), str)) {
    throw impl_->takeError();
  }
  return units;
}

std::string Runtime::toUtf8(const Value& string) { return utf16ToUtf8(toUtf16(string)); }

std::string Runtime::toDisplayString(const Value& value) {
  impl_->checkThread("toDisplayString");
  JS::RootedValue v(impl_->cx, ValueAccess::get(value));
  return impl_->displayString(v);
}

// Returns nullopt for Symbol() and an empty string for Symbol(''), keeping "no description" apart
// from an empty one.
std::optional<std::string> Runtime::symbolDescription(const Value& symbol) {
  impl_->checkThread("symbolDescription");
  if (!symbol.isSymbol()) wrongKind("symbolDescription", "a symbol", symbol);
  JSContext* cx = impl_->cx;
  JS::RootedSymbol sym(cx, ValueAccess::get(symbol).toSymbol());
  JS::RootedString description(cx, JS::GetSymbolDescription(sym));
  if (!description) return std::nullopt;
  return toUtf8(ValueAccess::make(JS::StringValue(description)));
}

std::string Runtime::bigIntToString(const Value& bigint) {
  impl_->checkThread("bigIntToString");
  if (!bigint.isBigInt()) wrongKind("bigIntToString", "a bigint", bigint);
  JSContext* cx = impl_->cx;
  JS::Rooted<JS::BigInt*> big(cx, ValueAccess::get(bigint).toBigInt());
  // Uses radix 10, so 12345678901234567890n gives "12345678901234567890", without the n suffix.
  JS::RootedString text(cx, JS::BigIntToString(cx, big, 10));
  if (!text) throw impl_->takeError();
  return toUtf8(ValueAccess::make(JS::StringValue(text)));
}

Value Runtime::makeObject() {
  impl_->checkThread("makeObject");
  JSObject* object = JS_NewPlainObject(impl_->cx);
  if (object == nullptr) throw impl_->takeError();
  return ValueAccess::make(JS::ObjectValue(*object));
}

// Builds a dense array of the given values, in order.
Value Runtime::makeArray(std::span<const Value> elements) {
  impl_->checkThread("makeArray");
  JSContext* cx = impl_->cx;
  JS::RootedValueVector values(cx);
  for (const Value& element : elements) {
    if (!values.append(ValueAccess::get(element))) throw impl_->takeError();
  }
  JSObject* array = JS::NewArrayObject(cx, values);
  if (array == nullptr) throw impl_->takeError();
  return ValueAccess::make(JS::ObjectValue(*array));
}

namespace {
// Every object accessor passes through here, so a non-object throws a ScriptError, e.g.
// "Runtime::getProperty: expected an object, got number".
JSObject* objectOf(const Value& value, const char* call) {
  if (!value.isObject()) wrongKind(call, "an object", value);
  return &ValueAccess::get(value).toObject();
}
}  // namespace

// The UTF-8 name becomes a UTF-16 key. The read follows the prototype chain and runs getters, and
// a getter's exception is thrown as a ScriptError.
Value Runtime::getProperty(const Value& object, std::string_view name) {
  impl_->checkThread("getProperty");
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, objectOf(object, "getProperty"));
  const std::u16string key = utf8ToUtf16(name);
  JS::RootedValue result(cx);
  if (!JS_GetUCProperty(cx, obj, key.data(), key.size(), &result)) throw impl_->takeError();
  return ValueAccess::make(result);
}

void Runtime::setProperty(const Value& object, std::string_view name, const Value& value) {
  impl_->checkThread("setProperty");
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, objectOf(object, "setProperty"));
  const std::u16string key = utf8ToUtf16(name);
  JS::RootedValue v(cx, ValueAccess::get(value));
  if (!JS_SetUCProperty(cx, obj, key.data(), key.size(), v)) throw impl_->takeError();
}

// Inherited properties count, as with the in operator.
bool Runtime::hasProperty(const Value& object, std::string_view name) {
  impl_->checkThread("hasProperty");
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, objectOf(object, "hasProperty"));
  const std::u16string key = utf8ToUtf16(name);
  bool found = false;
  if (!JS_HasUCProperty(cx, obj, key.data(), key.size(), &found)) throw impl_->takeError();
  return found;
}

// Lists the object's own keys only. Symbol keys are dropped because idName gives nullopt for them,
// and integer keys come back as decimal text.
std::vector<std::string> Runtime::ownPropertyNames(const Value& object) {
  impl_->checkThread("ownPropertyNames");
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, objectOf(object, "ownPropertyNames"));
  JS::RootedIdVector ids(cx);
  if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) throw impl_->takeError();
  std::vector<std::string> names;
  names.reserve(ids.length());
  for (std::size_t i = 0; i < ids.length(); ++i) {
    JS::RootedId id(cx, ids[i]);
    std::optional<std::string> name = idName(cx, id);
    if (name) names.push_back(std::move(*name));
  }
  return names;
}

Value Runtime::getIndex(const Value& array, std::uint32_t index) {
  impl_->checkThread("getIndex");
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, objectOf(array, "getIndex"));
  JS::RootedValue result(cx);
  if (!JS_GetElement(cx, obj, index, &result)) throw impl_->takeError();
  return ValueAccess::make(result);
}

void Runtime::setIndex(const Value& array, std::uint32_t index, const Value& value) {
  impl_->checkThread("setIndex");
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, objectOf(array, "setIndex"));
  JS::RootedValue v(cx, ValueAccess::get(value));
  if (!JS_SetElement(cx, obj, index, v)) throw impl_->takeError();
}

std::uint32_t Runtime::arrayLength(const Value& array) {
  impl_->checkThread("arrayLength");
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, objectOf(array, "arrayLength"));
  std::uint32_t length = 0;
  if (!JS::GetArrayLength(cx, obj, &length)) throw impl_->takeError();
  return length;
}

// Non-objects are simply false.
bool Runtime::isArray(const Value& value) {
  impl_->checkThread("isArray");
  if (!value.isObject()) return false;
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, &ValueAccess::get(value).toObject());
  bool result = false;
  if (!JS::IsArrayObject(cx, obj, &result)) throw impl_->takeError();
  return result;
}

bool Runtime::isFunction(const Value& value) {
  impl_->checkThread("isFunction");
  return value.isObject() && JS::IsCallable(&ValueAccess::get(value).toObject());
}

// Decided by builtin class, so a plain object that merely has name and message properties is not
// an error.
bool Runtime::isError(const Value& value) {
  impl_->checkThread("isError");
  if (!value.isObject()) return false;
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, &ValueAccess::get(value).toObject());
  js::ESClass cls = js::ESClass::Other;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) throw impl_->takeError();
  return cls == js::ESClass::Error;
}

// Allocates a buffer of exactly the needed size, then copies the bytes in while garbage collection
// is ruled out, because the data pointer is only valid while nothing can move or free the buffer.
Value Runtime::makeArrayBuffer(std::span<const std::uint8_t> bytes) {
  impl_->checkThread("makeArrayBuffer");
  JSContext* cx = impl_->cx;
  JS::RootedObject buffer(cx, JS::NewArrayBuffer(cx, bytes.size()));
  if (!buffer) throw impl_->takeError();
  if (!bytes.empty()) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::memcpy(JS::GetArrayBufferData(buffer, &shared, nogc), bytes.data(), bytes.size());
  }
  return ValueAccess::make(JS::ObjectValue(*buffer));
}

// Follows the same pattern for a new Uint8Array and its own buffer; an empty span gives a
// zero-length array.
Value Runtime::makeUint8Array(std::span<const std::uint8_t> bytes) {
  impl_->checkThread("makeUint8Array");
  JSContext* cx = impl_->cx;
  JS::RootedObject array(cx, JS_NewUint8Array(cx, bytes.size()));
  if (!array) throw impl_->takeError();
  if (!bytes.empty()) {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    std::memcpy(JS_GetArrayBufferViewData(array, &shared, nogc), bytes.data(), bytes.size());
  }
  return ValueAccess::make(JS::ObjectValue(*array));
}

bool Runtime::isArrayBuffer(const Value& value) {
  impl_->checkThread("isArrayBuffer");
  return value.isObject() && JS::IsArrayBufferObject(&ValueAccess::get(value).toObject());
}

bool Runtime::isArrayBufferView(const Value& value) {
  impl_->checkThread("isArrayBufferView");
  return value.isObject() && JS_IsArrayBufferViewObject(&ValueAccess::get(value).toObject());
}

// Typed arrays map to their element type, and any other view is a DataView. Offset and length are
// in bytes: new Int32Array(buf, 8, 2) gives kInt32 with offset 8 and length 8.
ViewInfo Runtime::viewInfo(const Value& view) {
  impl_->checkThread("viewInfo");
  if (!isArrayBufferView(view)) wrongKind("viewInfo", "a typed array or data view", view);
  JSObject* obj = &ValueAccess::get(view).toObject();
  ViewType type = ViewType::kDataView;
  if (JS_IsTypedArrayObject(obj)) {
    switch (JS_GetArrayBufferViewType(obj)) {
      case js::Scalar::Int8: type = ViewType::kInt8; break;
      case js::Scalar::Uint8: type = ViewType::kUint8; break;
      case js::Scalar::Uint8Clamped: type = ViewType::kUint8Clamped; break;
      case js::Scalar::Int16: type = ViewType::kInt16; break;
      case js::Scalar::Uint16: type = ViewType::kUint16; break;
      case js::Scalar::Int32: type = ViewType::kInt32; break;
      case js::Scalar::Uint32: type = ViewType::kUint32; break;
      case js::Scalar::Float32: type = ViewType::kFloat32; break;
      case js::Scalar::Float64: type = ViewType::kFloat64; break;
      case js::Scalar::BigInt64: type = ViewType::kBigInt64; break;
      case js::Scalar::BigUint64: type = ViewType::kBigUint64; break;
      // Element types with no matching ViewType are reported as kUint8.
      default: type = ViewType::kUint8; break;
    }
  }
  return ViewInfo{type, JS_GetArrayBufferViewByteOffset(obj), JS_GetArrayBufferViewByteLength(obj)};
}

Value Runtime::viewBuffer(const Value& view) {
  impl_->checkThread("viewBuffer");
  if (!isArrayBufferView(view)) wrongKind("viewBuffer", "a typed array or data view", view);
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx, &ValueAccess::get(view).toObject());
  bool shared = false;
  JS::RootedObject buffer(cx, JS_GetArrayBufferViewBuffer(cx, obj, &shared));
  if (!buffer) throw impl_->takeError();
  return ValueAccess::make(JS::ObjectValue(*buffer));
}

// Returns a copy of the bytes. A detached buffer gives an empty vector. For a view, only its own
// window of byteLength bytes is copied, not the whole underlying buffer.
std::vector<std::uint8_t> Runtime::copyBytes(const Value& bufferOrView) {
  impl_->checkThread("copyBytes");
  std::vector<std::uint8_t> bytes;
  if (isArrayBuffer(bufferOrView)) {
    JSObject* obj = &ValueAccess::get(bufferOrView).toObject();
    if (JS::IsDetachedArrayBufferObject(obj)) return bytes;
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    const std::size_t length = JS::GetArrayBufferByteLength(obj);
    const std::uint8_t* data = JS::GetArrayBufferData(obj, &shared, nogc);
    if (data != nullptr) bytes.assign(data, data + length);
    return bytes;
  }
  if (!isArrayBufferView(bufferOrView)) {
    wrongKind("copyBytes", "an ArrayBuffer, typed array or data view", bufferOrView);
  }
  JSObject* obj = &ValueAccess::get(bufferOrView).toObject();
  // The view's data pointer already points at its byte offset.
  const std::size_t length = JS_GetArrayBufferViewByteLength(obj);
  JS::AutoCheckCannotGC nogc;
  bool shared = false;
  const auto* data = static_cast<const std::uint8_t*>(JS_GetArrayBufferViewData(obj, &shared, nogc));
  if (data != nullptr && length > 0) bytes.assign(data, data + length);
  return bytes;
}

// Two objects work together. A holder of kFunctionStateClass owns the FunctionState in slot 0, and
// the function keeps the holder in its reserved slot 0. So the state lives while the function is
// reachable and is freed when the holder is finalized.
Value Runtime::makeFunction(std::string_view name, unsigned parameterCount, HostFunction function) {
  impl_->checkThread("makeFunction");
  JSContext* cx = impl_->cx;
  auto state = std::make_unique<FunctionState>(FunctionState{std::move(function), impl_.get()});
  JS::RootedObject holder(cx, JS_NewObject(cx, &kFunctionStateClass));
  if (!holder) throw impl_->takeError();
  // From here the holder owns the state; the count goes up to match the decrement in
  // finalizeFunctionState.
  JS::SetReservedSlot(holder, 0, JS::PrivateValue(state.release()));
  ++impl_->liveHostStates;
  const std::string fnName(name);
  JSFunction* fn = js::NewFunctionWithReserved(cx, callHostFunction, parameterCount, 0, fnName.c_str());
  // If creating the function fails, nothing references the holder any more, and its finalizer
  // frees the state later.
  if (fn == nullptr) throw impl_->takeError();
  JS::RootedObject fnObject(cx, JS_GetFunctionObject(fn));
  js::SetFunctionNativeReserved(fnObject, 0, JS::ObjectValue(*holder));
  return ValueAccess::make(JS::ObjectValue(*fnObject));
}

// Ownership passes to the proxy only after the proxy exists, so if creation fails the unique_ptr
// frees the state.
Value Runtime::makeHostObject(std::shared_ptr<HostObject> object) {
  impl_->checkThread("makeHostObject");
  JSContext* cx = impl_->cx;
  auto state = std::make_unique<HostObjectState>(HostObjectState{std::move(object), impl_.get()});
  JS::RootedValue priv(cx, JS::PrivateValue(state.get()));
  js::ProxyOptions options;
  JS::RootedObject proxy(cx, js::NewProxyObject(cx, &HostObjectHandler::kSingleton, priv, nullptr, options));
  if (!proxy) throw impl_->takeError();
  state.release();  // owned by the proxy from now on; released by finalize()
  ++impl_->liveHostStates;
  return ValueAccess::make(JS::ObjectValue(*proxy));
}

// Recognises host objects by their handler. Any other value gives null; a match returns another
// shared owner of the HostObject.
std::shared_ptr<HostObject> Runtime::hostObjectOf(const Value& value) {
  impl_->checkThread("hostObjectOf");
  if (!value.isObject()) return nullptr;
  JSObject* obj = &ValueAccess::get(value).toObject();
  if (!js::IsProxy(obj) || js::GetProxyHandler(obj) != &HostObjectHandler::kSingleton) return nullptr;
  return hostState(obj)->object;
}

// Uses throwNewError to construct Error(message), then takes whatever exception ended up pending
// off the context and returns it instead of throwing. If nothing is pending, takeError throws.
Value Runtime::makeError(std::string_view message) {
  impl_->checkThread("makeError");
  impl_->throwNewError(message);
  JSContext* cx = impl_->cx;
  JS::RootedValue error(cx);
  if (!JS_GetPendingException(cx, &error)) throw impl_->takeError();
  JS_ClearPendingException(cx);
  return ValueAccess::make(error);
}

// A new pending promise with no executor; resolvePromise or rejectPromise settles it.
Value Runtime::makePromise() {
  impl_->checkThread("makePromise");
  JSObject* promise = JS::NewPromiseObject(impl_->cx, nullptr);
  if (promise == nullptr) throw impl_->takeError();
  return ValueAccess::make(JS::ObjectValue(*promise));
}

namespace {
// Throws a ScriptError unless the value is a promise object. wrongKind never returns, so every
// path ends with a promise or an exception.
JSObject* promiseOf(JSContext* cx, const Value& value, const char* call) {
  if (value.isObject()) {
    JS::RootedObject obj(cx, &ValueAccess::get(value).toObject());
    if (JS::IsPromiseObject(obj)) return obj;
  }
  wrongKind(call, "a promise", value);
}
}  // namespace

// Resolving with a thenable adopts its state through promise jobs, which drainJobs runs.
void Runtime::resolvePromise(const Value& promise, const Value& value) {
  impl_->checkThread("resolvePromise");
  JSContext* cx = impl_->cx;
  JS::RootedObject p(cx, promiseOf(cx, promise, "resolvePromise"));
  JS::RootedValue v(cx, ValueAccess::get(value));
  if (!JS::ResolvePromise(cx, p, v)) throw impl_->takeError();
}

// If no handler has seen the rejection yet, trackRejection records it.
void Runtime::rejectPromise(const Value& promise, const Value& reason) {
  impl_->checkThread("rejectPromise");
  JSContext* cx = impl_->cx;
  JS::RootedObject p(cx, promiseOf(cx, promise, "rejectPromise"));
  JS::RootedValue v(cx, ValueAccess::get(reason));
  if (!JS::RejectPromise(cx, p, v)) throw impl_->takeError();
}

PromiseState Runtime::promiseState(const Value& promise) {
  impl_->checkThread("promiseState");
  JSContext* cx = impl_->cx;
  JS::RootedObject p(cx, promiseOf(cx, promise, "promiseState"));
  switch (JS::GetPromiseState(p)) {
    case JS::PromiseState::Pending: return PromiseState::kPending;
    case JS::PromiseState::Fulfilled: return PromiseState::kFulfilled;
    case JS::PromiseState::Rejected: return PromiseState::kRejected;
  }
  return PromiseState::kPending;
}

// The fulfilment value or the rejection reason; read it once promiseState is no longer pending.
Value Runtime::promiseResult(const Value& promise) {
  impl_->checkThread("promiseResult");
  JSContext* cx = impl_->cx;
  JS::RootedObject p(cx, promiseOf(cx, promise, "promiseResult"));
  return ValueAccess::make(JS::GetPromiseResult(p));
}

// Both counts are read without a thread check. The number of rooted Values must be zero by the
// time the runtime is destroyed.
std::size_t Runtime::liveValueCount() const { return impl_->liveRoots; }
std::size_t Runtime::liveHostStateCount() const { return impl_->liveHostStates; }

}  // namespace quorvi::script
