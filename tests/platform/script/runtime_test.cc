/*
 * Exercises the script Runtime through a fixture that gives each test a fresh Runtime. Native code
 * puts values into script with setGlobal, and expectTrue evaluates an expression that must yield
 * Boolean true. Most checks are therefore written in script and run against values built natively.
 * The tests cover value kinds, bit-exact numbers, string encodings, properties, host functions and
 * host objects, errors crossing both ways, garbage collection, binary views, promises, and call
 * and construct.
 */
#include "platform/script/runtime.h"

#include <cmath>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace quorvi::script {
namespace {

class ScriptRuntimeTest : public ::testing::Test {
 protected:
  // Evaluates `source` and expects a Boolean true.
  void expectTrue(const std::string& source) {
    SCOPED_TRACE(source);
    const Value result = rt.evaluate(source, "check.js");
    // ASSERT stops before asBoolean is read when the result is some other kind, and the message
    // names the kind that came back.
    ASSERT_TRUE(result.isBoolean()) << kindName(result.kind());
    EXPECT_TRUE(result.asBoolean());
  }
  void setGlobal(std::string_view name, const Value& value) {
    rt.setProperty(rt.global(), name, value);
  }

  Runtime rt;
};

TEST_F(ScriptRuntimeTest, ValueKinds) {
  // Arrays report kObject like plain objects; isArray below tells them apart.
  const std::map<std::string, Kind> cases = {
      {"undefined", Kind::kUndefined}, {"null", Kind::kNull},
      {"true", Kind::kBoolean},        {"1.5", Kind::kNumber},
      {"7", Kind::kNumber},            {"'text'", Kind::kString},
      {"Symbol('d')", Kind::kSymbol},  {"10n ** 30n", Kind::kBigInt},
      {"({a: 1})", Kind::kObject},     {"[1, 2]", Kind::kObject},
  };
  for (const auto& [source, kind] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(rt.evaluate(source, "kinds.js").kind(), kind);
  }
  EXPECT_EQ(rt.evaluate("7", "n.js").asNumber(), 7.0);
  // 10n ** 30n prints as 1 followed by 30 zeros, more than a double holds exactly.
  EXPECT_EQ(rt.bigIntToString(rt.evaluate("10n ** 30n", "b.js")), "1" + std::string(30, '0'));
  EXPECT_EQ(rt.symbolDescription(rt.evaluate("Symbol('d')", "s.js")), "d");
  // A symbol made without a description has none at all, not an empty one.
  EXPECT_EQ(rt.symbolDescription(rt.evaluate("Symbol()", "s.js")), std::nullopt);
  EXPECT_EQ(rt.toDisplayString(rt.evaluate("Symbol('d')", "s.js")), "Symbol(d)");
  EXPECT_TRUE(rt.isArray(rt.evaluate("[1]", "a.js")));
  // An object with a length property is still not an array.
  EXPECT_FALSE(rt.isArray(rt.evaluate("({length: 1})", "a.js")));
  EXPECT_TRUE(rt.isFunction(rt.evaluate("(function () {})", "f.js")));
  EXPECT_TRUE(rt.isError(rt.evaluate("new TypeError('x')", "e.js")));
  // Having a message property does not make an object an Error.
  EXPECT_FALSE(rt.isError(rt.evaluate("({message: 'x'})", "e.js")));
  // toUtf8 takes only strings; a number is refused, not converted.
  EXPECT_THROW((void)rt.toUtf8(Value::number(1)), ScriptError);
}

TEST_F(ScriptRuntimeTest, NumbersCrossBitForBit) {
  // Includes both zeros, both infinities, NaN, 1e308 near the top of the range and the smallest
  // subnormal, 5e-324.
  const double cases[] = {1.5, -0.0, 0.0, INFINITY, -INFINITY, NAN, 1e308, 5e-324, 2147483647.0};
  for (double d : cases) {
    SCOPED_TRACE(d);
    setGlobal("x", Value::number(d));
    const Value back = rt.evaluate("x", "n.js");
    ASSERT_TRUE(back.isNumber());
    const double got = back.asNumber();
    if (std::isnan(d)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      // memcmp compares bits, so a -0.0 that came back as 0.0 fails here even though == would
      // pass; NaN only has to stay NaN.
      EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0);
    }
  }
  setGlobal("x", Value::number(-0.0));
  // Object.is tells -0 from 0 inside script, showing the sign reached the script side.
  expectTrue("Object.is(x, -0)");
  const double negativeZero = rt.evaluate("-0", "z.js").asNumber();
  // A -0 made in script keeps its sign on the way out as well.
  EXPECT_TRUE(std::signbit(negativeZero));
}

TEST_F(ScriptRuntimeTest, StringsKeepNulAndReportLoneSurrogates) {
  const std::string withNul("a\0b", 3);
  // The embedded NUL is kept, so the string has length 3, not 1.
  setGlobal("s", rt.makeString(withNul));
  expectTrue("s.length === 3 && s.charCodeAt(1) === 0");
  // The C++ literal holds the script escape \0, which comes back as a real zero byte.
  EXPECT_EQ(rt.toUtf8(rt.evaluate("'x\\0y'", "s.js")), std::string("x\0y", 3));
  const Value lone = rt.evaluate("'a\\uD800b'", "s.js");
  // UTF-16 output keeps the lone high surrogate 0xD800 as it is.
  EXPECT_EQ(rt.toUtf16(lone), (std::u16string{u'a', 0xD800, u'b'}));
  // UTF-8 cannot carry a lone surrogate, so it becomes EF BF BD, the replacement character.
  EXPECT_EQ(rt.toUtf8(lone), "a\xef\xbf\xbd" "b");
  // U+1F600, a surrogate pair in script, becomes one four-byte sequence, followed by the two bytes
  // of U+00E9.
  EXPECT_EQ(rt.toUtf8(rt.evaluate("'\\u{1F600}\\u00e9'", "s.js")), "\xf0\x9f\x98\x80\xc3\xa9");
  // A lone low surrogate made natively reaches script unchanged.
  setGlobal("u", rt.makeString(std::u16string{0xDC00}));
  expectTrue("u.length === 1 && u.charCodeAt(0) === 0xDC00");
}

TEST_F(ScriptRuntimeTest, ObjectsArraysAndProperties) {
  const Value object = rt.makeObject();
  rt.setProperty(object, "b", Value::number(2));
  rt.setProperty(object, "a", rt.makeString("x"));
  rt.setProperty(object, "\xc3\xa9", Value::boolean(true));
  // Names come back in insertion order, not sorted, and the non-ASCII key arrives as UTF-8.
  EXPECT_EQ(rt.ownPropertyNames(object), (std::vector<std::string>{"b", "a", "\xc3\xa9"}));
  EXPECT_TRUE(rt.hasProperty(object, "a"));
  EXPECT_FALSE(rt.hasProperty(object, "z"));
  EXPECT_TRUE(rt.getProperty(object, "z").isUndefined());
  const Value array = rt.makeArray(std::vector<Value>{Value::number(1), rt.makeString("two")});
  // Writing index 2 into a two-element array grows its length to 3.
  rt.setIndex(array, 2, object);
  EXPECT_EQ(rt.arrayLength(array), 3u);
  EXPECT_EQ(rt.toUtf8(rt.getIndex(array, 1)), "two");
  setGlobal("arr", array);
  expectTrue("Array.isArray(arr) && arr[2].b === 2 && arr[2]['\\u00e9'] === true");
  // Getters run, and their errors surface as ScriptError.
  const Value withGetter = rt.evaluate("({get bad() { throw new RangeError('nope'); }})", "g.js");
  try {
    (void)rt.getProperty(withGetter, "bad");
    FAIL() << "no error";
  } catch (const ScriptError& error) {
    EXPECT_EQ(error.name(), "RangeError");
    EXPECT_EQ(error.message(), "nope");
  }
}

TEST_F(ScriptRuntimeTest, HostFunctionNameLengthAndMissingArguments) {
  std::vector<std::string> seen;
  // Script sees the declared 2 as f.length, while the callback sees only the arguments actually
  // passed.
  setGlobal("f", rt.makeFunction("KV.set", 2, [&](Runtime& r, const Arguments& args) {
    seen.push_back(std::to_string(args.size()) + ":" + kindName(args[0].kind()) + "," +
                   kindName(args[1].kind()) + "," + kindName(args[5].kind()));
    return r.makeString("ok");
  }));
  expectTrue("f.name === 'KV.set' && f.length === 2");
  expectTrue("f() === 'ok'");
  expectTrue("f('k') === 'ok'");
  expectTrue("f('k', 1, 2) === 'ok'");
  // There are three entries because only three of the checks above call f.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:undefined,undefined,undefined",
                                            "1:string,undefined,undefined",
                                            "3:string,number,undefined"}));
  setGlobal("self", rt.makeFunction("self", 0, [](Runtime&, const Arguments& args) {
    // thisValue is the receiver, so a method call through o returns o.
    return args.thisValue();
  }));
  expectTrue("const o = {self}; o.self() === o");
}

TEST_F(ScriptRuntimeTest, ErrorsCrossBothWays) {
  // Native errors reach script as Error objects with the message.
  setGlobal("fail", rt.makeFunction("fail", 0, [](Runtime&, const Arguments&) -> Value {
    throw ScriptError("First argument ('key') has to be of type string!");
  }));
  setGlobal("failStd", rt.makeFunction("failStd", 0, [](Runtime&, const Arguments&) -> Value {
    // A plain std exception also becomes a script error carrying its what() text.
    throw std::runtime_error("plain failure");
  }));
  expectTrue(
      "(() => { try { fail(); } catch (e) { return e instanceof Error && "
      "e.message === \"First argument ('key') has to be of type string!\"; } })()");
  expectTrue("(() => { try { failStd(); } catch (e) { return e.message === 'plain failure'; } })()");

  // A script exception passing through a host function stays the same value.
  setGlobal("through", rt.makeFunction("through", 1, [](Runtime& r, const Arguments& args) {
    // Forwards the call, so an exception raised inside the callee passes back out through native
    // code.
    return r.call(args[0], {});
  }));
  expectTrue(
      "(() => { const thrown = {tag: 1}; try { through(() => { throw thrown; }); } "
      "catch (e) { return e === thrown; } })()");

  struct Case {
    const char* source;
    const char* name;
    const char* message;
    const char* stackHas;
    const char* location;  // "" when there is none
  };
  const Case cases[] = {
      {"function inner() { throw new TypeError('bad type'); }\ninner();", "TypeError", "bad type",
       "inner@boom.js:1", "boom.js:1:26"},
      {"throw 'just text';", "", "just text", "", ""},
      // A compile error has no stack; its place counts lines and columns from 1.
      {"let = = 1;", "SyntaxError", "", "", "boom.js:1:7"},
      {"var x = 1;\n  let a = 2; let a = 3;", "SyntaxError", "redeclaration of let a", "", "boom.js:2:18"},
      {"fail();", "Error", "First argument ('key') has to be of type string!", "@boom.js:1", "boom.js:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      (void)rt.evaluate(c.source, "boom.js");
      ADD_FAILURE() << "no error";
    } catch (const ScriptError& error) {
      EXPECT_EQ(error.name(), c.name);
      // An empty expected message skips the exact compare, yet every error must still carry some
      // message.
      if (*c.message) {
        EXPECT_EQ(error.message(), c.message);
      }
      EXPECT_FALSE(error.message().empty());
      // An empty stackHas is found in any stack, so the later check turns it into a demand for an
      // empty stack.
      EXPECT_NE(error.stack().find(c.stackHas), std::string::npos) << error.stack();
      if (*c.location) {
        // rfind at position 0 is a prefix test, so boom.js:1 also matches a location that goes on
        // with a column.
        EXPECT_EQ(error.location().rfind(c.location, 0), 0u) << error.location();
      } else {
        EXPECT_EQ(error.location(), "");
      }
      if (!*c.stackHas) {
        EXPECT_EQ(error.stack(), "");
      }
    }
  }
}

// Logs every property read. fn yields a new function on each read, boom throws, other names read
// as undefined, and the listed names are fixed as fn then answer.
class RecordingHostObject final : public HostObject {
 public:
  Value get(Runtime& runtime, std::string_view name) override {
    reads.emplace_back(name);
    if (name == "answer") return Value::number(42);
    if (name == "fn") {
      return runtime.makeFunction("Host.fn", 1, [](Runtime&, const Arguments& args) {
        return Value::number(static_cast<double>(args.size()));
      });
    }
    if (name == "boom") throw ScriptError("cannot read boom");
    return Value::undefined();
  }
  std::vector<std::string> propertyNames(Runtime&) override { return {"fn", "answer"}; }

  std::vector<std::string> reads;
};

TEST_F(ScriptRuntimeTest, HostObjectReadsListsAndIgnoresWrites) {
  auto state = std::make_shared<RecordingHostObject>();
  const Value host = rt.makeHostObject(state);
  // The same shared state comes back from the wrapper, and a plain object has none.
  EXPECT_EQ(rt.hostObjectOf(host), state);
  EXPECT_EQ(rt.hostObjectOf(rt.makeObject()), nullptr);
  setGlobal("h", host);
  expectTrue("h.answer === 42 && h.missing === undefined");
  // Each read of fn calls get again and makes a new function, so two reads are never identical.
  expectTrue("h.fn !== h.fn && h.fn.name === 'Host.fn' && h.fn.length === 1");
  // Keys and for-in both follow the order propertyNames returns.
  expectTrue("JSON.stringify(Object.keys(h)) === '[\"fn\",\"answer\"]'");
  expectTrue("(() => { const k = []; for (const x in h) k.push(x); return k.join() === 'fn,answer'; })()");
  expectTrue("'answer' in h && !('missing' in h)");
  // The comma expression makes the writes and the delete first; afterwards answer still reads 42
  // and extra was never stored.
  expectTrue("h.answer = 1, h.extra = 2, delete h.answer, h.answer === 42 && h.extra === undefined");
  // The host object has no prototype, so even a well-known symbol reads as undefined.
  expectTrue("h[Symbol.iterator] === undefined && Object.getPrototypeOf(h) === null");
  expectTrue("(() => { try { h.boom; } catch (e) { return e.message === 'cannot read boom'; } })()");
  EXPECT_EQ(rt.ownPropertyNames(host), (std::vector<std::string>{"fn", "answer"}));
}

TEST_F(ScriptRuntimeTest, GarbageCollectionReleasesHostStateButKeepsHeldValues) {
  std::weak_ptr<HostObject> dropped;
  std::weak_ptr<HostObject> kept;
  struct Counter {
    explicit Counter(int* d) : destroyed(d) {}
    ~Counter() { ++*destroyed; }
    int* destroyed;
  };
  int functionStatesDestroyed = 0;
  const std::size_t statesBefore = rt.liveHostStateCount();
  {
    auto state = std::make_shared<RecordingHostObject>();
    // Only the weak pointer outlives this block, and both made values are discarded at once, so
    // only the runtime could keep their states alive.
    dropped = state;
    (void)rt.makeHostObject(state);
    // The lambda captures counter, so the Counter is destroyed only when the runtime releases the
    // function's state.
    auto counter = std::make_shared<Counter>(&functionStatesDestroyed);
    (void)rt.makeFunction("tmp", 0, [counter](Runtime&, const Arguments&) { return Value(); });
  }
  auto keptState = std::make_shared<RecordingHostObject>();
  kept = keptState;
  Value heldHost = rt.makeHostObject(std::move(keptState));
  // Held only through a native Value, which must keep the object alive through the churn and the
  // collections below.
  Value heldObject = rt.evaluate("({list: [1, 2, 3], text: 'kept' + String(1)})", "held.js");
  // Churn the heap so that collections move and sweep things.
  (void)rt.evaluate("let junk = []; for (let i = 0; i < 20000; ++i) junk.push({i, s: 'x' + i}); junk = null;",
                    "churn.js");
  rt.collectGarbage();
  rt.collectGarbage();
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(functionStatesDestroyed, 1);
  EXPECT_FALSE(kept.expired());
  // Of the states created here, only keptState's is still counted.
  EXPECT_EQ(rt.liveHostStateCount(), statesBefore + 1);
  EXPECT_EQ(rt.toUtf8(rt.getProperty(heldObject, "text")), "kept1");
  EXPECT_EQ(rt.arrayLength(rt.getProperty(heldObject, "list")), 3u);
  setGlobal("h", heldHost);
  expectTrue("h.answer === 42");
  setGlobal("h", Value::undefined());
  // With both the global and the native handle dropped, one more collection is enough to release
  // the kept state.
  heldHost = Value();
  rt.collectGarbage();
  EXPECT_TRUE(kept.expired());
}

TEST_F(ScriptRuntimeTest, BinaryDataAndViews) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  setGlobal("u8", rt.makeUint8Array(bytes));
  setGlobal("ab", rt.makeArrayBuffer(bytes));
  expectTrue("u8 instanceof Uint8Array && u8.length === 8 && u8[7] === 8");
  expectTrue("ab instanceof ArrayBuffer && ab.byteLength === 8 && new Uint8Array(ab)[0] === 1");

  struct Case {
    const char* source;
    bool isView;
    ViewType type;
    std::size_t offset;
    std::vector<std::uint8_t> covered;
  };
  // byteOffset and byteLength count bytes: Uint16Array(ab, 4, 2) is two 2-byte elements from
  // offset 4, covering bytes 5 to 8, and subarray(2, 5) covers 3, 4 and 5.
  const Case cases[] = {
      {"u8.subarray(2, 5)", true, ViewType::kUint8, 2, {3, 4, 5}},
      {"new DataView(ab, 1, 2)", true, ViewType::kDataView, 1, {2, 3}},
      {"new Uint16Array(ab, 4, 2)", true, ViewType::kUint16, 4, {5, 6, 7, 8}},
      {"new Float64Array(ab)", true, ViewType::kFloat64, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"new Uint8Array(0)", true, ViewType::kUint8, 0, {}},
      {"ab", false, ViewType::kUint8, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"[1, 2]", false, ViewType::kUint8, 0, {}},
      {"'text'", false, ViewType::kUint8, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Value v = rt.evaluate(c.source, "views.js");
    setGlobal("v", v);
    // Agrees with the runtime's own ArrayBuffer.isView.
    EXPECT_EQ(rt.isArrayBufferView(v), rt.evaluate("ArrayBuffer.isView(v)", "isview.js").asBoolean());
    EXPECT_EQ(rt.isArrayBufferView(v), c.isView);
    if (c.isView) {
      const ViewInfo info = rt.viewInfo(v);
      EXPECT_EQ(info.type, c.type);
      EXPECT_EQ(info.byteOffset, c.offset);
      EXPECT_EQ(info.byteLength, c.covered.size());
      EXPECT_EQ(rt.copyBytes(v), c.covered);
      // Every view's viewBuffer is an ArrayBuffer.
      EXPECT_TRUE(rt.isArrayBuffer(rt.viewBuffer(v)));
    } else if (rt.isArrayBuffer(v)) {
      EXPECT_EQ(rt.copyBytes(v), c.covered);
    } else {
      // Arrays and strings are neither, and viewInfo throws for them.
      EXPECT_THROW((void)rt.viewInfo(v), ScriptError);
    }
  }
}

TEST_F(ScriptRuntimeTest, PromisesSettleFromNativeAndRunOnDrain) {
  const Value resolved = rt.makePromise();
  const Value rejected = rt.makePromise();
  setGlobal("p1", resolved);
  setGlobal("p2", rejected);
  (void)rt.evaluate(
      "globalThis.log = [];"
      "p1.then(v => log.push('ok:' + v));"
      "p2.catch(e => log.push('err:' + e.message));",
      "promises.js");
  EXPECT_EQ(rt.promiseState(resolved), PromiseState::kPending);
  rt.resolvePromise(resolved, rt.makeString("value"));
  rt.rejectPromise(rejected, rt.makeError("went wrong"));
  expectTrue("log.length === 0");  // reactions wait for the job queue
  rt.drainJobs();
  expectTrue("log.join('|') === 'ok:value|err:went wrong'");
  EXPECT_EQ(rt.promiseState(resolved), PromiseState::kFulfilled);
  EXPECT_EQ(rt.toUtf8(rt.promiseResult(resolved)), "value");
  EXPECT_EQ(rt.promiseState(rejected), PromiseState::kRejected);
  // Settling something that is not a promise throws ScriptError.
  EXPECT_THROW(rt.resolvePromise(rt.makeObject(), Value()), ScriptError);
}

TEST_F(ScriptRuntimeTest, CallAndConstruct) {
  const Value add = rt.evaluate("(function (a, b) { return this.base + a + b; })", "add.js");
  const Value self = rt.evaluate("({base: 100})", "self.js");
  const std::vector<Value> args = {Value::number(1), Value::number(2)};
  // this.base comes from self, so the result is 100 + 1 + 2 = 103.
  EXPECT_EQ(rt.call(add, self, args).asNumber(), 103);
  const Value date = rt.construct(rt.getProperty(rt.global(), "Date"), std::vector<Value>{Value::number(0)});
  setGlobal("d", date);
  expectTrue("d instanceof Date && d.getTime() === 0");
  // Calling a number throws ScriptError instead of returning a value.
  EXPECT_THROW((void)rt.call(Value::number(1), {}), ScriptError);
}

}  // namespace
}  // namespace quorvi::script
