// The KV module seen from bundle scripts run by the engine: install and its
// globals, instance creation, the instance object's functions with their
// argument checks, value conversions both ways, and one store used from the JS
// thread and native threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/module/kv_module.h"
#include "kvstore/store_registry.h"
#include "util/log/log_sink.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "platform/uikit/property_list.h"
#include "tests/kvstore/test_util.h"
#include "tests/support/app_environment.h"
#include "tests/support/script_harness.h"

namespace quorvi::kvstore::module {
namespace {

namespace fs = std::filesystem;
using testing::hex;
using testing::TempDir;

// One application container and main bundle for the whole test program: the
// store subsystem is initialised once per process, by the first install.
class ContainerEnvironment final : public ::testing::Environment {
 public:
  // gtest runs this once before any test. The temporary folder must exist before the application
  // environment is built on its path, which is why both are optionals set up here and not in the
  // constructor.
  void SetUp() override {
    temp_.emplace();
    app_.emplace(temp_->path());
  }
  // Resets in the reverse order of SetUp, so the application environment is released before its
  // folder is removed.
  void TearDown() override {
    app_.reset();
    temp_.reset();
  }
  // Asks the current container rather than temp_, so tests compare against the same home the
  // container reports to the store code.
  static fs::path home() { return uikit::Container::current()->home(); }

 private:
  std::optional<TempDir> temp_;
  std::optional<test_support::AppEnvironment> app_;
};

// Registration happens during static initialisation, before main runs the tests. gtest takes
// ownership of the pointer, and the constant exists only to force the call.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ContainerEnvironment);

// Wraps text in double quotes and puts a backslash before each quote or backslash. For example,
// a\b"c becomes "a\\b\"c", so a folder path can be pasted into a script as a literal.
std::string jsString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Each test gets its own folder and script harness. SetUp installs the module first, because
// kvCreateNewInstance exists as a global only after install.
class KvModuleScriptTest : public ::testing::Test {
 protected:
  // Object.assign copies `more` over {id, path: DIR}, so options passed to open can override even
  // the path.
  void SetUp() override {
    // `open(id, options)` opens a store in this test's own directory.
    run("NativeModules.KV.install();"
        "globalThis.DIR = " + jsString(dir_.path()) + ";"
        "globalThis.open = (id, more) => kvCreateNewInstance(Object.assign({id, path: DIR}, more));");
  }

  // Runs `script`; returns the console lines it printed.
  std::vector<std::string> run(const std::string& script) { return script_.run(script); }

  // The message of the error `statement` throws, or "no error".
  std::string errorOf(const std::string& statement) {
    // A thrown value that is not an Error is printed with a prefix, so a test can tell it from a
    // real message. The last printed line is taken, so output the statement prints first does not
    // matter.
    const auto lines = run("try { " + statement + "; console.log('no error'); } catch (e) {"
                           " console.log(e instanceof Error ? e.message : 'not an Error: ' + e); }");
    // An empty result means the script printed nothing at all, not even 'no error'.
    return lines.empty() ? "nothing printed" : lines.back();
  }

  // The StoreInstance behind `open(id)`.
  std::shared_ptr<StoreInstance> nativeStore(const std::string& id) {
    // Uses the same identifier and root folder that open() gives, so the process-wide registry
    // hands back the store the script opened.
    OpenOptions options;
    options.identifier = id;
    options.rootDirectory = dir_.path();
    return StoreRegistry::process().open(options);
  }

  // Hex of the stored bytes, or "missing" when getRaw finds no key, so tests check the exact
  // encoding.
  static std::string raw(StoreInstance& store, const std::string& key) {
    const auto bytes = store.getRaw(key);
    return bytes ? hex(*bytes) : "missing";
  }

  TempDir dir_;
  // The filter lets through only the module class named "KV", so the scripts see no other native
  // module.
  test_support::ScriptHarness script_{module::registerKvModules,
                                     [](const uiruntime::ModuleClass& c) { return c.moduleName == "KV"; }};
};

// The cache object ignores property writes: a value assigned to it reads back as null, and so does
// length.
TEST_F(KvModuleScriptTest, InstallDefinesBothGlobalsAndLogsEachSide) {
  log::ScopedCapture capture;
  EXPECT_EQ(run(R"(
    console.log(NativeModules.KV.install());
    console.log(typeof kvCreateNewInstance, kvCreateNewInstance.length);
    const cache = kvArrayBufferPropNameIdCache;
    cache.anything = 5;
    console.log(typeof cache, cache.anything, cache.length);
  )"),
            (std::vector<std::string>{"true", "function 1", "object null null"}));
  // std::find over the captured lines gives iterators; comparing them checks that "Installing" was
  // logged before "Installed".
  const auto lines = capture.sink().lines();
  const auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text); };
  ASSERT_NE(at("Installing global.kvCreateNewInstance..."), lines.end());
  ASSERT_NE(at("Installed global.kvCreateNewInstance!"), lines.end());
  EXPECT_LT(at("Installing global.kvCreateNewInstance..."), at("Installed global.kvCreateNewInstance!"));
}

// With no bridge, install logs that it started but returns false and never logs a success line.
TEST(KvModuleTest, InstallWithoutBridgeDefinesNothing) {
  log::ScopedCapture capture;
  KvModule module;
  EXPECT_FALSE(module.install(std::nullopt));
  EXPECT_TRUE(capture.sink().contains("Installing global.kvCreateNewInstance..."));
  EXPECT_FALSE(capture.sink().contains("Installed global."));
}

// Without a path, the store goes to Documents/kv under the container home, as a data file named
// after the id plus a .crc file.
TEST_F(KvModuleScriptTest, StoresWithoutPathLieInTheDocumentsRoot) {
  run("kvCreateNewInstance({id: 'module.default-root'}).set('k', 1);");
  const fs::path root = ContainerEnvironment::home() / "Documents" / "kv";
  EXPECT_TRUE(fs::is_regular_file(root / "module.default-root"));
  EXPECT_TRUE(fs::is_regular_file(root / "module.default-root.crc"));
}

// The toString result being undefined shows the object does not inherit Object.prototype. Since
// s.set !== s.set is true, each read yields a new function object, and assigning 5 to set is
// ignored.
TEST_F(KvModuleScriptTest, InstanceObjectListsTenNamedFunctions) {
  EXPECT_EQ(run(R"(
    const s = open('shape');
    console.log(Object.keys(s).join(','));
    console.log(Object.keys(s).map((n) => s[n].name + '/' + s[n].length).join(' '));
    s.set = 5;
    console.log(typeof s.set, s.set !== s.set, s.close, s.toString);
  )"),
            (std::vector<std::string>{
                "set,getBoolean,getBuffer,getString,getNumber,contains,delete,getAllKeys,clearAll,recrypt",
                "KV.set/2 KV.getBoolean/1 KV.getBuffer/1 KV.getString/1 KV.getNumber/1 KV.contains/1 "
                "KV.delete/1 KV.getAllKeys/0 KV.clearAll/0 KV.recrypt/1",
                "function true undefined undefined"}));
}

// The argument count is checked before the id. A missing, empty, non-string or null id all give
// the same message.
TEST_F(KvModuleScriptTest, CreationRejectsBadCallsWithFixedMessages) {
  const std::string oneArgument = "KV.createNewInstance(..) expects one argument (object)!";
  const std::string emptyId = "Failed to create KV instance! `id` cannot be empty!";
  struct Case {
    const char* call;
    std::string message;
  };
  const Case cases[] = {
      {"kvCreateNewInstance()", oneArgument},
      {"kvCreateNewInstance({id: 'a', path: DIR}, {})", oneArgument},
      {"kvCreateNewInstance({path: DIR})", emptyId},
      {"kvCreateNewInstance({id: '', path: DIR})", emptyId},
      {"kvCreateNewInstance({id: 7, path: DIR})", emptyId},
      {"kvCreateNewInstance({id: null})", emptyId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(errorOf(c.call), c.message);
  }
  // A primitive is no configuration object: the runtime's own error.
  const std::string primitive = errorOf("kvCreateNewInstance(5)");
  EXPECT_NE(primitive, "no error");
  EXPECT_NE(primitive, oneArgument);
}

// The final control case makes sure errorOf reports "no error" when nothing is thrown.
TEST_F(KvModuleScriptTest, ArgumentChecksRaiseFixedMessagesAndStoreNothing) {
  const std::string setKey = "KV::set: First argument ('key') has to be of type string!";
  const std::string notView = "KV::set: 'value' argument is an object, but not of type Uint8Array!";
  const std::string badValue = "Second argument ('value') has to be of type bool, number or string!";
  const std::string key = "First argument ('key') has to be of type string!";
  const std::string recryptKey = "First argument ('encryptionKey') has to be of type string (or undefined)!";
  struct Case {
    const char* call;
    std::string message;
  };
  const Case cases[] = {
      {"s.set()", setKey},
      {"s.set(1, 'v')", setKey},
      {"s.set(new String('k'), 'v')", setKey},
      {"s.set(null, Symbol())", setKey},  // the key is checked first
      {"s.set('k', {})", notView},
      {"s.set('k', [1, 2])", notView},
      {"s.set('k', new ArrayBuffer(4))", notView},
      {"s.set('k', () => 1)", notView},
      {"s.set('k')", badValue},
      {"s.set('k', undefined)", badValue},
      {"s.set('k', null)", badValue},
      {"s.set('k', Symbol('x'))", badValue},
      {"s.set('k', 10n)", badValue},
      {"s.getBoolean()", key},
      {"s.getString(null)", key},
      {"s.getNumber(1)", key},
      {"s.getBuffer({})", key},
      {"s.contains(true)", key},
      {"s.delete(Symbol())", key},
      {"s.recrypt(null)", recryptKey},
      {"s.recrypt(5)", recryptKey},
      {"s.recrypt({})", recryptKey},
      {"s.contains('k')", "no error"},
  };
  run("globalThis.s = open('checks');");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(errorOf(c.call), c.message);
  }
  // No call that threw left a key behind.
  EXPECT_EQ(nativeStore("checks")->count(), 0u);
}

// A Boolean is one byte and a number is eight bytes. A string is a length byte plus its UTF-8
// bytes, so each getter decodes only the encodings that fit. For example, '01' read as text claims
// one byte that is missing, so it gives undefined.
TEST_F(KvModuleScriptTest, ValuesAreStoredAsTheirEncodingsAndReadAcrossTypes) {
  EXPECT_EQ(run(R"(
    const s = open('types');
    const show = (v) => v === undefined ? 'undefined' : JSON.stringify(v);
    const read = (k) => ['getBoolean', 'getNumber', 'getString'].map((f) => show(s[f](k))).join(' ');
    s.set('true', true);
    s.set('false', false);
    s.set('number', 1.5);
    s.set('text', 'héllo');
    s.set('empty', '');
    console.log(read('true'));
    console.log(read('false'));
    console.log(read('number'));
    console.log(read('text'));
    console.log(read('empty'), s.contains('empty'));
    console.log(show(s.getBoolean('missing')), s.contains('missing'));
    console.log(show(s.getBuffer('true')), Array.from(s.getBuffer('text')).join(','));
  )"),
            (std::vector<std::string>{
                "true undefined undefined",
                "false undefined \"\"",
                "false 1.5 \"\"",  // the first value byte 0 reads as an empty text
                "true undefined \"héllo\"",
                "false undefined \"\" true",
                "undefined false",
                "undefined 104,195,169,108,108,111",
            }));
  auto store = nativeStore("types");
  // The bytes 01 and 00 are a Boolean's whole encoding. That same single 00 also reads as an empty
  // string with zero length.
  EXPECT_EQ(raw(*store, "true"), "01");
  EXPECT_EQ(raw(*store, "false"), "00");
  // 1.5 is the double 0x3FF8000000000000, stored little-endian.
  EXPECT_EQ(raw(*store, "number"), "000000000000f83f");
  // A length byte of 06, then h (68), é (c3 a9), l, l, o: 6 bytes in all, although the text has
  // five characters.
  EXPECT_EQ(raw(*store, "text"), "0668c3a96c6c6f");
  // The empty string is stored as its zero length alone, the same bytes as false, which is why
  // getBoolean('empty') gives false.
  EXPECT_EQ(raw(*store, "empty"), "00");
}

// Object.is tells -0 from 0 and matches NaN with itself, so any change of sign or bits shows up.
// The value 2**53 + 2 is still an exact double.
TEST_F(KvModuleScriptTest, SpecialNumbersRoundTripBitForBit) {
  EXPECT_EQ(run(R"(
    const s = open('numbers');
    const values = [NaN, Infinity, -Infinity, -0, 0, Number.MIN_VALUE, -Number.MAX_VALUE, 2 ** 53 + 2];
    values.forEach((v, i) => s.set('n' + i, v));
    console.log(values.map((v, i) => Object.is(s.getNumber('n' + i), v)).join(' '));
  )"),
            (std::vector<std::string>{"true true true true true true true true"}));
  auto store = nativeStore("numbers");
  // Infinity is 0x7FF0000000000000; -Infinity adds the sign bit in the top byte.
  EXPECT_EQ(raw(*store, "n1"), "000000000000f07f");
  EXPECT_EQ(raw(*store, "n2"), "000000000000f0ff");
  // -0 differs from 0 only in the sign bit.
  EXPECT_EQ(raw(*store, "n3"), "0000000000000080");
  EXPECT_EQ(raw(*store, "n4"), "0000000000000000");
  // A NaN's payload bits are not fixed, so only its class is checked: the eleven exponent bits are
  // all ones, spread over byte 7's low seven bits and byte 6's high nibble, and the mantissa is
  // not zero.
  const auto nan = store->getRaw("n0");
  ASSERT_TRUE(nan && nan->size() == 8);
  EXPECT_EQ((*nan)[7] & 0x7f, 0x7f);  // exponent all ones, mantissa not zero
  EXPECT_GE((*nan)[6] & 0xf0, 0xf0);
  EXPECT_NE(((*nan)[6] & 0x0f) | (*nan)[5] | (*nan)[4] | (*nan)[3] | (*nan)[2] | (*nan)[1] | (*nan)[0], 0);
}

// A NUL inside a key or value is part of it: 'a\0' is neither 'a' nor 'a\0b'. An id with a NUL
// names a separate store from 'nul'.
TEST_F(KvModuleScriptTest, NulCharactersInKeysAndValuesAreKeptWhole) {
  EXPECT_EQ(run(R"(
    const s = open('nul');
    s.set('a\0b', 'x\0y');
    s.set('a\0c', '\0');
    s.set('a', 'plain');
    s.set('buf', new Uint8Array([0, 1, 0]));
    console.log(JSON.stringify([s.getString('a\0b'), s.getString('a\0c'), s.getString('a')]));
    console.log(JSON.stringify(s.getAllKeys().sort()));
    console.log(JSON.stringify(s.getString('buf')), s.contains('a\0'));
    open('nul\0other').set('k', 1);
    console.log(open('nul\0other').contains('k'), s.contains('k'));
  )"),
            (std::vector<std::string>{R"(["x\u0000y","\u0000","plain"])",
                                      R"(["a","a\u0000b","a\u0000c","buf"])", R"("\u0000\u0001\u0000" false)",
                                      "true false"}));
  auto store = nativeStore("nul");
  // The two literals join to 03 78 00 79: a length of 3, then x, NUL and y.
  EXPECT_EQ(raw(*store, std::string("a\0b", 3)), "0378" "0079");
}

// Only the bytes a view covers are stored. The DataView at offset 1 with length 2 gives 2,3; the
// Uint16Array of 2 elements at offset 2 covers 4 bytes, 3 to 6. getBuffer returns a new array on
// each call, so changing one leaves the store alone.
TEST_F(KvModuleScriptTest, ViewsStoreOnlyTheBytesTheyCover) {
  EXPECT_EQ(run(R"(
    const s = open('views');
    const bytes = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]);
    s.set('sub', bytes.subarray(2, 5));
    s.set('dataview', new DataView(bytes.buffer, 1, 2));
    s.set('uint16', new Uint16Array(bytes.buffer, 2, 2));
    s.set('none', new Uint8Array(0));
    const show = (k) => Array.from(s.getBuffer(k)).join(',');
    console.log(show('sub') + ' | ' + show('dataview') + ' | ' + show('uint16') + ' | ' + show('none'));
    const first = s.getBuffer('sub');
    first[0] = 99;
    console.log(first instanceof Uint8Array, first !== s.getBuffer('sub'), show('sub'));
    console.log(JSON.stringify(s.getString('none')), s.getBuffer('none').length);
  )"),
            (std::vector<std::string>{"3,4,5 | 2,3 | 3,4,5,6 | ", "true true 3,4,5", "\"\" 0"}));
  // A length byte of 3, then the subarray's bytes 3, 4 and 5.
  EXPECT_EQ(raw(*nativeStore("views"), "sub"), "03030405");
}

// The second open finds the store of that id already open, so its encryptionKey has no effect.
TEST_F(KvModuleScriptTest, TwoInstanceObjectsOfOneIdShareOneStore) {
  EXPECT_EQ(run(R"(
    const a = open('shared');
    const b = open('shared', {encryptionKey: 'ignored: the store is open already'});
    a.set('k', 'from a');
    console.log(b.getString('k'));
    b.delete('k');
    console.log(a.contains('k'), a.getAllKeys().length);
  )"),
            (std::vector<std::string>{"from a", "false 0"}));
  EXPECT_FALSE(nativeStore("shared")->encrypted());
}

// delete answers true even for a missing key, and the empty string is a valid key.
TEST_F(KvModuleScriptTest, DeleteGetAllKeysAndClearAll) {
  EXPECT_EQ(run(R"(
    const s = open('lifecycle');
    ['a', 'b', 'c'].forEach((k) => s.set(k, k));
    s.set('', 'empty key');
    console.log(s.delete('b'), s.delete('missing'), s.contains(''));
    console.log(s.getAllKeys().sort().join(','));
    console.log(s.clearAll(), s.getAllKeys().length, s.getString('a'));
  )"),
            (std::vector<std::string>{"true true false", "a,c", "true 0 undefined"}));
}

// The writes answer whether the change is stored: true, or false (nothing
// thrown) when the store's files cannot be used, the reason logged.
TEST_F(KvModuleScriptTest, WritesAnswerWhetherTheChangeIsStored) {
  // The blocked store's folder path runs through the data file of 'answers', so its files cannot
  // be made. Writes answer false and reads find nothing, rather than throwing.
  quorvi::log::ScopedCapture capture;
  EXPECT_EQ(run(R"(
    const s = open('answers', {encryptionKey: 'k1'});
    console.log(s.set('a', 1), s.set('b', 'two'), s.delete('a'), s.recrypt('k2'), s.recrypt(), s.clearAll());
    const blocked = kvCreateNewInstance({id: 'blocked', path: DIR + '/answers'});
    console.log(blocked.set('a', 1), blocked.delete('a'), blocked.recrypt('k3'), blocked.clearAll());
    console.log(blocked.getString('a'), blocked.contains('a'));
  )"),
            (std::vector<std::string>{"true true true true true true", "false false false false",
                                      "undefined false"}));
  EXPECT_TRUE(capture.sink().contains("KV.set failed: "));
  EXPECT_TRUE(capture.sink().contains("KV.clearAll failed: "));
}

TEST_F(KvModuleScriptTest, KeyTooLongForTheIndexRaisesInsteadOfBeingDropped) {
  // A Boolean takes one value byte: 3 bytes of key length + key + 1 byte of
  // value length fit the 16-bit header field up to a 65531-byte key.
  EXPECT_EQ(errorOf("open('long').set('x'.repeat(65531), true)"), "no error");
  EXPECT_EQ(errorOf("open('long').set('y'.repeat(65532), true)"),
            "KV::set: the key is too long to be stored (65532 UTF-8 bytes, at most 65531)!");
  // The limit counts UTF-8 bytes: 40000 copies of é at two bytes each is 80000.
  EXPECT_EQ(errorOf("open('long').set('é'.repeat(40000), 'v')"),
            "KV::set: the key is too long to be stored (80000 UTF-8 bytes, at most 65531)!");
  // Only the key at the limit was stored.
  auto store = nativeStore("long");
  EXPECT_TRUE(store->contains(std::string(65531, 'x')));
  EXPECT_EQ(store->count(), 1u);
}

TEST_F(KvModuleScriptTest, RecryptChecksItsArgumentAndChangesTheKey) {
  EXPECT_EQ(run(R"(
    const s = open('recrypt', {encryptionKey: 'first key'});
    s.set('k', 'secret value');
    s.recrypt('second key');
    console.log(s.getString('k'));
  )"),
            (std::vector<std::string>{"secret value"}));
  auto store = nativeStore("recrypt");
  EXPECT_TRUE(store->encrypted());
  {
    // Another "process" opening the files with the new key reads the value.
    StoreRegistry other;
    other.initialize(dir_.path(), 3);
    OpenOptions options;
    options.identifier = "recrypt";
    options.encryptionKey = "second key";
    EXPECT_EQ(other.open(options)->getString("k"), "secret value");
  }
  // A rejected argument leaves the key as it was.
  EXPECT_EQ(errorOf("open('recrypt').recrypt(null)"),
            "First argument ('encryptionKey') has to be of type string (or undefined)!");
  EXPECT_TRUE(store->encrypted());
  // An empty key, like recrypt() with no argument, turns encryption off and keeps the values.
  EXPECT_EQ(run("open('recrypt').recrypt(''); console.log(open('recrypt').getString('k'));"),
            (std::vector<std::string>{"secret value"}));
  EXPECT_FALSE(store->encrypted());
  EXPECT_EQ(run("const t = open('recrypt'); t.recrypt('third'); t.recrypt(); console.log(t.getString('k'));"),
            (std::vector<std::string>{"secret value"}));
  EXPECT_FALSE(store->encrypted());
  // An empty encryptionKey at open also gives a plain store.
  EXPECT_EQ(run("open('plain', {encryptionKey: ''}).set('k', 1);"), std::vector<std::string>{});
  EXPECT_FALSE(nativeStore("plain")->encrypted());
}

TEST_F(KvModuleScriptTest, AppGroupPutsStoresInTheGroupContainerAndIgnoresPath) {
  TempDir resources;
  ASSERT_EQ(uikit::writePropertyList(resources.path() / "Info.plist",
                                     uikit::Value(uikit::Dictionary{{"AppGroup", "group.quorvi.test"}}),
                                     uikit::PropertyListFormat::kXml),
            std::nullopt);
  // Restores the previous main bundle on leaving the scope, even when an assertion inside fails.
  struct MainBundleSwap {
    std::shared_ptr<const uikit::Bundle> previous = uikit::Bundle::main();
    explicit MainBundleSwap(const std::string& directory) {
      uikit::Bundle::setMain(std::make_shared<uikit::Bundle>(directory));
    }
    ~MainBundleSwap() { uikit::Bundle::setMain(previous); }
  };
  log::ScopedCapture capture;
  {
    MainBundleSwap swap(resources.path());
    // install runs again under the swapped bundle, so the group named in its Info.plist applies to
    // the store opened next.
    EXPECT_EQ(run("NativeModules.KV.install(); open('grouped').set('k', true); console.log('done');"),
              (std::vector<std::string>{"done"}));
  }

  EXPECT_TRUE(capture.sink().contains("Warning: `path` is ignored when `appGroup` is set!"));
  // The grouped store lies under Groups/<group>/kv in the container home, and nothing is made at
  // the given path.
  const fs::path groupRoot = ContainerEnvironment::home() / "Groups" / "group.quorvi.test" / "kv";
  EXPECT_TRUE(fs::is_regular_file(groupRoot / "grouped"));
  EXPECT_FALSE(fs::exists(dir_.path() / "grouped"));
  OpenOptions options;
  options.identifier = "grouped";
  options.mode = StoreMode::kMultiProcess;
  auto store = StoreRegistry::process().open(options);
  EXPECT_TRUE(store->multiProcess());
  EXPECT_EQ(store->getBoolean("k"), true);
}

// One store written and read from the JS thread and two native threads at once;
// each checks its own keys as it goes and the result at the end.
TEST_F(KvModuleScriptTest, OneStoreServesTheJsThreadAndNativeThreadsAtOnce) {
  // A worker's value length is i % 40 dots. Odd keys are removed again, and every hundredth round
  // lists all keys, so listings mix with the other writers' changes.
  constexpr int kRounds = 3000;
  auto store = nativeStore("stress");
  std::atomic<int> mismatches{0};
  auto worker = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = prefix + std::to_string(i);
      const std::string value = key + std::string(static_cast<std::size_t>(i % 40), '.');
      if (!store->setString(key, value) || store->getString(key) != value) ++mismatches;
      if (i % 2 == 1 && !store->remove(key)) ++mismatches;
      if (i % 100 == 0) (void)store->allKeys();
    }
  };
  // The threads start before the script runs, so native writes happen while the JS loop is
  // running.
  std::thread first(worker, "t1-");
  std::thread second(worker, "t2-");
  const auto lines = run(R"(
    const s = open('stress');
    let bad = 0;
    for (let i = 0; i < )" + std::to_string(kRounds) + R"(; ++i) {
      const key = 'js-' + i;
      s.set(key, i);
      if (s.getNumber(key) !== i || !s.contains(key)) ++bad;
      if (i % 2 === 1) s.delete(key);
      if (i % 100 === 0) s.getAllKeys();
    }
    console.log('bad ' + bad);
  )");
  first.join();
  second.join();
  EXPECT_EQ(lines, std::vector<std::string>{"bad 0"});
  EXPECT_EQ(mismatches.load(), 0);
  // Each of the three writers keeps its 1500 even keys: 3 × 3000 / 2 = 4500.
  EXPECT_EQ(store->count(), 3u * kRounds / 2);
  // 2998 is even, so the key stays, with 2998 % 40 = 38 dots.
  EXPECT_EQ(store->getString("t2-2998"), "t2-2998" + std::string(2998 % 40, '.'));
  // js-2999 is odd, so the loop deleted it.
  EXPECT_EQ(run("console.log(open('stress').getNumber('js-2998'), open('stress').contains('js-2999'));"),
            std::vector<std::string>{"2998 false"});
}

}  // namespace
}  // namespace quorvi::kvstore::module
