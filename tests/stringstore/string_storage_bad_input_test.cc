// NativeModules.StringStorage given every kind of wrong argument: each call
// either throws the runtime's argument error at once, or answers once with the
// storage's error objects, or is handled silently as documented; and the stored
// data, on disk and as the script reads it back, is the same afterwards.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/digest/md5.h"
#include "util/log/log_sink.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "platform/uikit/property_list.h"
#include "stringstore/module/string_storage_module.h"
#include "stringstore/storage_format.h"
#include "tests/stringstore/test_support.h"
#include "tests/support/script_harness.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::readFileText;
using testing::TempDir;

// `text` as a JSON string literal, as JSON.stringify writes it.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

constexpr std::string_view kEntries =
    "Entries must be arrays of the form [key: string, value: string], got: ";
// The two spaces before "Key:" are part of the expected text.
constexpr std::string_view kNotString = "Invalid key - must be a string.  Key: ";
constexpr std::string_view kEmpty = "Invalid key - must be at least one character.  Key: ";
constexpr std::string_view kNotObjects = "Values to merge must both be JSON objects.  Key: ";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The error objects as the script prints them.
std::string entryError(std::string_view detail) {
  // An entry error carries only a message, with no key member. Example: entryError("null") gives
  // {"message":"Entries must be arrays of the form [key: string, value: string], got: null"}.
  return "{\"message\":" + jsonText(std::string(kEntries) + std::string(detail)) + "}";
}
// The refusal of an entry whose key or value holds a lone surrogate.
std::string notUtf8(std::string_view keyJson) {
  // keyJson is spliced in raw, so the caller passes it already quoted, as in notUtf8("\"L\"").
  return R"({"message":"Keys and values must be valid UTF-8 text.","key":)" + std::string(keyJson) + "}";
}
// The key's JSON appears twice: escaped inside the message text and raw as the key member.
// Example: keyError("5") gives {"message":"Invalid key - must be a string.  Key: 5","key":5}.
std::string keyError(std::string_view keyJson) {
  return "{\"message\":" + jsonText(std::string(kNotString) + std::string(keyJson)) +
         ",\"key\":" + std::string(keyJson) + "}";
}
// The merge error for key "json".
const std::string kJsonNotObject =
    "{\"message\":" + jsonText(std::string(kNotObjects) + "json") + ",\"key\":\"json\"}";
// The message ends with "Key: " followed by nothing, and the key member is the empty string.
const std::string kEmptyKeyError = "{\"message\":" + jsonText(kEmpty) + ",\"key\":\"\"}";
// The code is the upper-cased domain with the parser's error number appended, and the offset
// appears in both the message and userInfo. Example: parseError(3, "Invalid value.", 5) has code
// "EQRVJSONERRORDOMAIN3" and message "Invalid value. (at offset 5)". The merge of '{"b":"' + BIG
// fails at kBig + 6, since the six characters {"b":" come before BIG.
std::string parseError(int number, std::string_view message, std::size_t offset) {
  return "{\"code\":\"EQRVJSONERRORDOMAIN" + std::to_string(number) + "\",\"message\":" +
         jsonText(std::string(message) + " (at offset " + std::to_string(offset) + ")") +
         ",\"domain\":\"QRVJSONErrorDomain\",\"userInfo\":{\"offset\":" + std::to_string(offset) +
         "},\"nativeStackIOS\":\"<stack>\"}";
}
// [[e1,e2,...]]: the errors argument of multiSet, multiMerge and multiRemove.
std::string errors(const std::vector<std::string>& list) {
  std::string out = "[[";
  // Items are joined by commas with none before the first. Example: errors({"a","b"}) gives
  // "[[a,b]]".
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]]";
}
// What brief() makes of a long text that starts with `head`.
std::string cut(std::string_view head, std::size_t length) {
  // Keeps at most the first 40 characters of head, then appends the full length. Example: cut(2000
  // 'L's, 2000) is 40 'L's followed by "...<2000 chars>".
  return std::string(head.substr(0, 40)) + "...<" + std::to_string(length) + " chars>";
}
std::string thrown(std::string_view method, std::string_view problem) {
  // The text the harness prints when a call throws at once. Example: thrown("clear", "argument 1
  // must be a function, got null").
  return "throws StringStorage." + std::string(method) + ": " + std::string(problem);
}

// 10485760. The rejected entry [BIG,"x","y"] prints as BIG plus 12 characters of brackets, quotes
// and commas, so its message is kEntries.size() + kBig + 12 characters long before brief() cuts
// it.
constexpr std::size_t kBig = 10 * 1024 * 1024;

class StringStorageBadInputTest : public ::testing::Test {
 protected:
  // SetUp opens a container under the temp directory and writes an Info.plist with a bundle
  // identifier. It makes both the container and the bundle current. The previous values are saved
  // first so TearDown can restore them for later tests.
  void SetUp() override {
    auto container = uikit::Container::open(temp_.path() / "home");
    ASSERT_TRUE(std::holds_alternative<uikit::Container>(container));
    previousContainer_ = uikit::Container::current();
    uikit::Container::setCurrent(std::get<uikit::Container>(container));
    fs::create_directories(temp_.path() / "resources");
    uikit::Dictionary info{{"CFBundleIdentifier", uikit::Value("com.example.badinput")}};
    // writePropertyList reports success with a false value, so success is asserted with
    // ASSERT_FALSE.
    ASSERT_FALSE(uikit::writePropertyList(temp_.path() / "resources" / "Info.plist",
                                          uikit::Value(info), uikit::PropertyListFormat::kXml));
    previousBundle_ = uikit::Bundle::main();
    uikit::Bundle::setMain(std::make_shared<uikit::Bundle>(temp_.path() / "resources"));
  }
  void TearDown() override {
    uikit::Container::setCurrent(previousContainer_);
    uikit::Bundle::setMain(previousBundle_);
  }

  // The test expects the module to keep its files under the container's Library/Application
  // Support, in a folder named by the bundle identifier set in SetUp.
  fs::path storageDirectory() const {
    return temp_.path() / "home" / "Library" / "Application Support" / "com.example.badinput" /
           kStorageDirectoryName;
  }

  // Everything stored on disk: each manifest member ("manifest <key>" to its
  // text or "<file>"), each other file ("file <name>" to its content, or its size
  // and digest when long), and "manifest" itself when it is not an object.
  std::map<std::string, std::string> onDisk() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The error_code overload makes a missing storage directory yield an empty map instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(storageDirectory(), ec)) {
      const std::string name = entry.path().filename().string();
      const std::string content = readFileText(entry.path());
      if (name != kManifestFileName) {
        // Files over 100 bytes are recorded by size and digest, which keeps the map small while
        // still catching any change to their content.
        files["file " + name] =
            content.size() <= 100
                ? content
                : std::to_string(content.size()) + " bytes, md5 " + digest::md5Hex(content);
        continue;
      }
      rapidjson::Document manifest;
      manifest.Parse(content.data(), content.size());
      if (manifest.HasParseError() || !manifest.IsObject()) {
        files["manifest"] = "not an object: " + content.substr(0, 100);
        continue;
      }
      for (const auto& member : manifest.GetObject()) {
        // The name is built with its length, so a member named "k\0" keeps its NUL and stays
        // distinct from "k".
        files["manifest " + std::string(member.name.GetString(), member.name.GetStringLength())] =
            member.value.IsString()
                ? std::string(member.value.GetString(), member.value.GetStringLength())
                : "<file>";
      }
    }
    return files;
  }

  TempDir temp_;
  std::optional<uikit::Container> previousContainer_;
  std::shared_ptr<const uikit::Bundle> previousBundle_;
};

TEST_F(StringStorageBadInputTest, WrongArgumentsGetTheirErrorsAndLeaveStoredDataAlone) {
  log::ScopedCapture capture;  // key and entry errors are logged; keep them off the test output
  // The filter keeps only the StringStorage module class in this runtime.
  test_support::ScriptHarness script(
      registerStringStorageModules, [](const uiruntime::ModuleClass& c) { return c.moduleName == "StringStorage"; });

  // A second runtime whose storage module was made while the process had no
  // container: it has no storage and every operation fails as a whole.
  const std::optional<uikit::Container> container = uikit::Container::current();
  uikit::Container::setCurrent(std::nullopt);
  test_support::ScriptHarness noStorage(
      registerStringStorageModules, [](const uiruntime::ModuleClass& c) { return c.moduleName == "StringStorage"; });
  // The container is restored at once, so only noStorage's module was created without one.
  uikit::Container::setCurrent(container);
  const std::string globals = R"JS(
    globalThis.S = NativeModules.StringStorage;
    globalThis.cb = () => (...answer) => show(answer);
  )JS";
  // cb() returns a new callback that prints all its arguments as one array, so a plain success
  // prints "[null]". script gets the same globals prepended to its first run below.
  noStorage.run(globals);

  // clear() first: the directory flag and value cache are process-wide, and an
  // earlier test of this program may have left them set for another container.
  ASSERT_EQ(script.run(globals + R"JS(
    S.clear(cb());
    S.multiSet([["short", "s"], ["long", "L".repeat(2000)], ["json", '{"a":1}'], ["k\0", "z"]], cb());
  )JS"),
            (std::vector<std::string>{"[null]", "[null]"}));
  // Keys are sorted before fetching, so the printed rows come in a fixed order whatever order
  // getAllKeys returns.
  const std::string readBack = R"JS(
    S.getAllKeys((e, keys) => S.multiGet(keys.sort(), (e2, rows) => show(e, e2, rows)));
  )JS";
  const std::vector<std::string> stored = {
      R"(null null [["json","{\"a\":1}"],["k\u0000","z"],["long",")" +
      cut(std::string(2000, 'L'), 2000) + R"("],["short","s"]])"};
  ASSERT_EQ(script.run(readBack), stored);
  const std::map<std::string, std::string> disk = onDisk();
  // This snapshot and stored are compared again after every case below.
  ASSERT_EQ(disk.size(), 5u) << "four members and the long value's file";

  // The 10 MiB key of 'x' is not stored, so its row holds the key as brief() prints it with a null
  // value.
  const std::string bigKeyRow =
      "[null,[[" + jsonText(cut(std::string(kBig, 'x'), kBig)) + ",null]]]";
  // The message runs "Failed to create storage directory." straight into the reason, with no space
  // between them.
  const std::string cannotRun =
      R"({"message":"Failed to create storage directory.no application container"})";
  // Runtime picks which harness runs a case; every case uses the one with storage unless it says
  // otherwise.
  enum class Runtime { kWithStorage, kWithoutStorage };
  struct Case {
    const char* call;
    std::vector<std::string> printed;
    Runtime runtime = Runtime::kWithStorage;
  };
  // A call that throws prints one "throws" line. Otherwise each callback invocation prints one
  // line, in order, so a case making three calls lists three lines. An array of 100000 items
  // shows, as brief() prints it, as its count then its first and last element. Cases that store
  // data remove or restore it, so the snapshots still match afterwards.
  const Case cases[] = {
      // multiGet: the arguments' kinds are checked by the runtime, keys are not checked at all.
      {"S.multiGet()", {thrown("multiGet", "argument 2 must be a function, got undefined")}},
      {"S.multiGet(['short'])",
       {thrown("multiGet", "argument 2 must be a function, got undefined")}},
      {"S.multiGet(['short'], null)",
       {thrown("multiGet", "argument 2 must be a function, got null")}},
      {"S.multiGet(['short'], 'cb')",
       {thrown("multiGet", "argument 2 must be a function, got string")}},
      {"S.multiGet(['short'], {})",
       {thrown("multiGet", "argument 2 must be a function, got object")}},
      {"S.multiGet(undefined, cb())",
       {thrown("multiGet", "argument 1 must be an array, got null")}},
      {"S.multiGet(null, cb())", {thrown("multiGet", "argument 1 must be an array, got null")}},
      {"S.multiGet('short', cb())",
       {thrown("multiGet", "argument 1 must be an array, got string")}},
      {"S.multiGet(5, cb())", {thrown("multiGet", "argument 1 must be an array, got number")}},
      {"S.multiGet(true, cb())", {thrown("multiGet", "argument 1 must be an array, got boolean")}},
      {"S.multiGet({0: 'short', length: 1}, cb())",
       {thrown("multiGet", "argument 1 must be an array, got object")}},
      {"S.multiGet(() => ['short'], cb())",
       {thrown("multiGet",
               "argument 1: a function can be passed to a native module only as a callback")}},
      {"S.multiGet([Symbol('k')], cb())",
       {thrown("multiGet", "argument 1: a symbol cannot be passed to a native module")}},
      {"S.multiGet([1n], cb())",
       {thrown("multiGet", "argument 1: a bigint cannot be passed to a native module")}},
      {"S.multiGet([new Uint8Array(1)], cb())",
       {thrown("multiGet",
               "argument 1: binary data cannot be passed to this native module method")}},
      {"const a = ['short']; a.push(a); S.multiGet(a, cb())",
       {thrown("multiGet", "argument 1: the value is nested too deeply (is it cyclic?)")}},
      {"S.multiGet(new Proxy(['short'], {get() { throw new Error('trap'); }}), cb())",
       {thrown("multiGet", "argument 1: trap")}},
      {"S.multiGet([5, null, undefined, true, {}, [], '', 'short'], cb())",
       {R"([null,[[5,null],[null,null],[null,null],[true,null],[{},null],[[],null],["",null],["short","s"]]])"}},
      {"S.multiGet(['short\\0', 'sh\\0ort', 'k', 'SHORT', ' short'], cb())",
       {R"([null,[["short\u0000",null],["sh\u0000ort",null],["k",null],["SHORT",null],[" short",null]]])"}},
      // A lone surrogate is no stored key's text: nothing is found, and the row
      // names the key as the bundle gave it.
      {"S.multiGet(['\\uD800', 'k\\uDC00'], cb())", {R"([null,[["\ud800",null],["k\udc00",null]]])"}},
      {"S.multiGet([BIG], cb())", {bigKeyRow}},
      {"S.multiGet(MANY(() => 'short'), cb())",
       {R"([null,["<100000 items>",["short","s"],["short","s"]]])"}},
      {"S.multiGet(MANY((i) => i), cb())", {R"([null,["<100000 items>",[0,null],[99999,null]]])"}},
      {"S.multiGet(['short'], cb(), 'extra', 5)", {R"([null,[["short","s"]]])"}},

      // multiSet: without a callback nothing runs; entries are checked one by one.
      {"S.multiSet()", {thrown("multiSet", "argument 2 must be a function, got undefined")}},
      {"S.multiSet([['short', 'x']])",
       {thrown("multiSet", "argument 2 must be a function, got undefined")}},
      {"S.multiSet([['short', 'x']], 'cb')",
       {thrown("multiSet", "argument 2 must be a function, got string")}},
      {"S.multiSet(null, cb())", {thrown("multiSet", "argument 1 must be an array, got null")}},
      {"S.multiSet('short', cb())",
       {thrown("multiSet", "argument 1 must be an array, got string")}},
      {"S.multiSet({short: 'x'}, cb())",
       {thrown("multiSet", "argument 1 must be an array, got object")}},
      {"S.multiSet(7, cb())", {thrown("multiSet", "argument 1 must be an array, got number")}},
      {"S.multiSet([['short', () => 'x']], cb())",
       {thrown("multiSet",
               "argument 1: a function can be passed to a native module only as a callback")}},
      {"S.multiSet([['short', Symbol()]], cb())",
       {thrown("multiSet", "argument 1: a symbol cannot be passed to a native module")}},
      {"S.multiSet([['short', new ArrayBuffer(2)]], cb())",
       {thrown("multiSet",
               "argument 1: binary data cannot be passed to this native module method")}},
      {"S.multiSet([null, 5, 'short', {}, [], ['short'], ['short', 'x', 'y']], cb())",
       {errors({entryError("null"), entryError("5"), entryError(R"("short")"), entryError("{}"),
                entryError("[]"), entryError(R"(["short"])"),
                entryError(R"(["short","x","y"])")})}},
      {"S.multiSet([[5, 'x'], [null, 'x'], [true, 'x'], [{}, 'x'], [['short'], 'x'], [new "
       "String('k'), 'x'], ['', 'x']], cb())",
       {errors({keyError("5"), keyError("null"), keyError("true"), keyError("{}"),
                keyError(R"(["short"])"), keyError(R"({"0":"k"})"), kEmptyKeyError})}},
      {"S.multiSet([['short', 5], ['short', null], ['short', undefined], ['short', true], "
       "['short', {}], ['short', ['x']]], cb())",
       {errors({entryError(R"(["short",5])"), entryError(R"(["short",null])"),
                entryError(R"(["short",null])"), entryError(R"(["short",true])"),
                entryError(R"(["short",{}])"), entryError(R"(["short",["x"]])")})}},
      {"S.multiSet(MANY(() => 7), cb())",
       {"[[\"<100000 items>\"," + entryError("7") + "," + entryError("7") + "]]"}},
      {"S.multiSet([[BIG, 'x', 'y']], cb())",
       {"[[{\"message\":" + jsonText(cut(kEntries, kEntries.size() + kBig + 12)) + "}]]"}},
      // The valid entry is stored (with the value it already had) despite its neighbours.
      {"S.multiSet([['short', 's'], ['', 'x'], 9], cb())",
       {errors({kEmptyKeyError, entryError("9")})}},

      // multiMerge: the same checks, then the JSON texts.
      {"S.multiMerge()", {thrown("multiMerge", "argument 2 must be a function, got undefined")}},
      {"S.multiMerge([['json', '{\"b\":2}']])",
       {thrown("multiMerge", "argument 2 must be a function, got undefined")}},
      {"S.multiMerge({json: '{}'}, cb())",
       {thrown("multiMerge", "argument 1 must be an array, got object")}},
      {"S.multiMerge('json', cb())",
       {thrown("multiMerge", "argument 1 must be an array, got string")}},
      {"S.multiMerge([['json', {b: 2}]], cb())", {errors({entryError(R"(["json",{"b":2}])")})}},
      {"S.multiMerge([[5, '{}'], ['', '{}'], ['json'], null], cb())",
       {errors({keyError("5"), kEmptyKeyError, entryError(R"(["json"])"), entryError("null")})}},
      {"S.multiMerge([['json', '{\"b\":']], cb())", {errors({parseError(3, "Invalid value.", 5)})}},
      {"S.multiMerge([['json', '']], cb())",
       {errors({parseError(1, "The document is empty.", 0)})}},
      {"S.multiMerge([['json', 'not json']], cb())",
       {errors({parseError(3, "Invalid value.", 1)})}},
      {"S.multiMerge([['json', '{\"b\":2} x']], cb())",
       {errors({parseError(2, "The document root must not be followed by other values.", 8)})}},
      {"S.multiMerge([['json', '{\"b\":\"\\\\uD800\"}']], cb())",
       {errors({parseError(9, "The surrogate pair in string is invalid.", 6)})}},
      // The parser takes a NUL character for the end of the text.
      {"S.multiMerge([['json', '{\"b\":\"\\0\"}']], cb())",
       {errors({parseError(11, "Missing a closing quotation mark in string.", 6)})}},
      {"S.multiMerge([['json', '['.repeat(100000)]], cb())",
       {errors({parseError(100, "JSON nested deeper than 512 levels.", 512)})}},
      {"S.multiMerge([['json', '{\"b\":\"' + BIG]], cb())",
       {errors({parseError(11, "Missing a closing quotation mark in string.", kBig + 6)})}},
      {"S.multiMerge([['json', '[1]'], ['json', '5'], ['json', '\"t\"'], ['json', 'null']], cb())",
       {errors({kJsonNotObject, kJsonNotObject, kJsonNotObject, kJsonNotObject})}},
      // The stored "s" is no JSON: its parse error is reported, "short" keeps "s".
      {"S.multiMerge([['short', '{\"b\":2}']], cb())",
       {errors({parseError(3, "Invalid value.", 0)})}},
      // Equal numbers and the empty object change nothing.
      {"S.multiMerge([['json', '{\"a\":1.0}'], ['json', '{}']], cb())", {"[null]"}},
      {"S.multiMerge(MANY(() => ['json', '[]']), cb())",
       {"[[\"<100000 items>\"," + kJsonNotObject + "," + kJsonNotObject + "]]"}},

      // multiRemove: keys are checked, a key that is not stored is no error.
      {"S.multiRemove()", {thrown("multiRemove", "argument 2 must be a function, got undefined")}},
      {"S.multiRemove(['short'])",
       {thrown("multiRemove", "argument 2 must be a function, got undefined")}},
      {"S.multiRemove(['short'], true)",
       {thrown("multiRemove", "argument 2 must be a function, got boolean")}},
      {"S.multiRemove('short', cb())",
       {thrown("multiRemove", "argument 1 must be an array, got string")}},
      {"S.multiRemove({0: 'short'}, cb())",
       {thrown("multiRemove", "argument 1 must be an array, got object")}},
      {"let d = ['short']; for (let i = 0; i < 70; ++i) d = [d]; S.multiRemove(d, cb())",
       {thrown("multiRemove", "argument 1: the value is nested too deeply (is it cyclic?)")}},
      {"S.multiRemove([['short']], cb())", {errors({keyError(R"(["short"])")})}},
      {"S.multiRemove([5, null, true, {}, '', new String('short')], cb())",
       {errors({keyError("5"), keyError("null"), keyError("true"), keyError("{}"), kEmptyKeyError,
                keyError(R"({"0":"s","1":"h","2":"o","3":"r","4":"t"})")})}},
      {"S.multiRemove(['missing', 'short\\0', 'SHORT', '\\uD800', 'k', 'lon', 'json '], cb())",
       {"[null]"}},
      {"S.multiRemove(MANY((i) => i), cb())",
       {"[[\"<100000 items>\"," + keyError("0") + "," + keyError("99999") + "]]"}},
      {"S.multiRemove(MANY(() => 'missing'), cb())", {"[null]"}},
      {"S.multiRemove([BIG], cb())", {"[null]"}},

      // clear and getAllKeys take only the callback; without one nothing is deleted.
      {"S.clear()", {thrown("clear", "argument 1 must be a function, got undefined")}},
      {"S.clear(null)", {thrown("clear", "argument 1 must be a function, got null")}},
      {"S.clear('now')", {thrown("clear", "argument 1 must be a function, got string")}},
      {"S.clear(true)", {thrown("clear", "argument 1 must be a function, got boolean")}},
      {"S.clear([cb()])", {thrown("clear", "argument 1 must be a function, got object")}},
      {"S.clear(5, cb())", {thrown("clear", "argument 1 must be a function, got number")}},
      {"S.getAllKeys()", {thrown("getAllKeys", "argument 1 must be a function, got undefined")}},
      {"S.getAllKeys({})", {thrown("getAllKeys", "argument 1 must be a function, got object")}},
      {"S.getAllKeys((e, keys) => show(e, keys.sort()), 'extra')",
       {R"(null ["json","k\u0000","long","short"])"}},

      // Without storage each operation answers once, its error where a failed
      // setup step puts it; the other runtime's storage is untouched, even by clear.
      {"S.multiGet(['short'], cb())", {"[[" + cannotRun + "],null]"}, Runtime::kWithoutStorage},
      {"S.multiSet([['short', 'x']], cb())", {"[[" + cannotRun + "]]"}, Runtime::kWithoutStorage},
      {"S.multiMerge([['json', '{}']], cb())", {"[[" + cannotRun + "]]"}, Runtime::kWithoutStorage},
      {"S.multiRemove(['short'], cb())", {"[[" + cannotRun + "]]"}, Runtime::kWithoutStorage},
      {"S.clear(cb())", {"[" + cannotRun + "]"}, Runtime::kWithoutStorage},
      {"S.getAllKeys(cb())", {"[" + cannotRun + ",null]"}, Runtime::kWithoutStorage},
      {"S.multiRemove(5, cb())",
       {thrown("multiRemove", "argument 1 must be an array, got number")},
       Runtime::kWithoutStorage},

      // A lone surrogate in a key or value is refused with the entry's own error,
      // and '\uD800' never reaches what '\uFFFD' names (each case removes what it
      // stored again).
      {"S.multiSet([['\\uD800', 'v'], ['k', 'v\\uDC00'], ['\\uFFFD', 'r']], cb()); "
       "S.multiGet(['\\uD800', 'k', '\\uFFFD'], cb()); S.multiRemove(['\\uD800', '\\uFFFD'], cb());",
       {"[[" + notUtf8("\"\\ud800\"") + "," + notUtf8("\"k\"") + "]]",
        "[null,[[\"\\ud800\",null],[\"k\",null],[\"" + std::string(kReplacement) + "\",\"r\"]]]",
        "[null]"}},
      {"S.multiSet([['L', 'x'.repeat(1500) + '\\uD800']], cb()); S.multiGet(['L'], cb());",
       {"[[" + notUtf8("\"L\"") + "]]", R"([null,[["L",null]]])"}},

      // Handled silently and stored; each case removes what it stored again.
      {"S.multiSet([['n\\0', 'a\\0b'], ['n\\0x', 'L'.repeat(1500)], ['n\\0y', 'M'.repeat(1500)]], "
       "cb());"
       "S.multiGet(['n\\0', 'n\\0x', 'n\\0y', 'n'], cb()); S.multiRemove(['n\\0', 'n\\0x', "
       "'n\\0y'], cb());",
       {"[null]",
        R"([null,[["n\u0000","a\u0000b"],["n\u0000x",")" + cut(std::string(1500, 'L'), 1500) +
            R"("],["n\u0000y",")" + cut(std::string(1500, 'M'), 1500) + R"("],["n",null]]])",
        "[null]"}},
      {"S.multiSet([['big', BIG]], cb()); S.multiGet(['big'], (e, rows) => show(e, rows[0][1] === "
       "BIG));"
       "S.multiRemove(['big'], cb());",
       {"[null]", "null true", "[null]"}},
      {"S.multiSet([[BIG, 'v']], cb()); S.multiGet([BIG], cb()); S.multiRemove([BIG], cb());",
       {"[null]", "[null,[[" + jsonText(cut(std::string(kBig, 'x'), kBig)) + ",\"v\"]]]",
        "[null]"}},
      {"S.multiSet(MANY((i) => ['m' + i, 'v' + i]), cb()); S.getAllKeys((e, keys) => show(e, "
       "keys.length));"
       "S.multiGet(['m0', 'm99999'], cb()); S.multiRemove(MANY((i) => 'm' + i), cb());",
       {"[null]", "null 100004", R"([null,[["m0","v0"],["m99999","v99999"]]])", "[null]"}},
      // With nothing stored, the incoming text is stored as it is, unparsed.
      {"S.multiMerge([['fresh', '{not json']], cb()); S.multiGet(['fresh'], cb()); "
       "S.multiRemove(['fresh'], cb());",
       {"[null]", R"([null,[["fresh","{not json"]]])", "[null]"}},
      {"S.multiMerge([['json', JSON.stringify({list: MANY((i) => i)})]], cb());"
       "S.multiGet(['json'], (e, rows) => show(e, JSON.parse(rows[0][1]).list.length, "
       "JSON.parse(rows[0][1]).a));"
       "S.multiSet([['json', '{\"a\":1}']], cb());",
       {"[null]", "null 100000 1", "[null]"}},
      {"S.multiMerge([['json', '{\"b\":\"\\uD800\"}']], cb()); S.multiGet(['json'], cb());",
       {"[[" + notUtf8("\"json\"") + "]]", R"([null,[["json","{\"a\":1}"]]])"}},
  };
  // attempt, unlike run, turns a thrown call into its "throws" line. After each case the stored
  // data is read back through the script and re-read from disk, and both must match the snapshots
  // taken before the cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ((c.runtime == Runtime::kWithStorage ? script : noStorage).attempt(c.call), c.printed);
    EXPECT_EQ(script.run(readBack), stored);
    EXPECT_EQ(onDisk(), disk);
  }
  // No callback or thrown error went uncaught in either runtime, including in cases whose printed
  // lines all matched.
  EXPECT_EQ(script.host().uncaughtErrorCount(), 0u);
  EXPECT_EQ(noStorage.host().uncaughtErrorCount(), 0u);
}

}  // namespace
}  // namespace quorvi::stringstore
