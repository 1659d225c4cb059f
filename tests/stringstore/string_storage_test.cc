/*
 * Tests the string storage by running each operation through StorageHarness, which takes an
 * operation name and JSON arguments and returns the callback's arguments as JSON text. The
 * harness's file layer (h.files) records every change on disk as text such as "write
 * manifest.json", counts reads and can fail chosen operations with a given errno until
 * clearFaults. reopen and invalidate make the storage load its state again, while the shared cache
 * is kept across invalidate. The cases cover answer shapes, key validation and logging, setup
 * failures, inline versus file-held values, the order of disk writes, the cache, damaged
 * manifests, backup marking and directory paths.
 */
#include "stringstore/string_storage.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <functional>

#include "util/log/log_sink.h"
#include "stringstore/storage_format.h"
#include "stringstore/storage_log.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::FaultyFileLayer;
using testing::json;
using testing::Op;
using testing::readFileText;
using testing::StorageHarness;
using testing::TempDir;
using testing::writeFileText;

// Appends unit count times, so a count of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Adds quotes without escaping, so callers may pass only text with no quotes, backslashes or
// control characters.
std::string jsonText(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The answer of every operation for well-formed and malformed arguments.
TEST(StringStorageTest, ResultsOfEachOperation) {
  // One operation checked against the exact JSON answer of its callback.
  struct Case {
    const char* name;
    const char* before;  // multiSet arguments applied first
    const char* operation;
    const char* arguments;
    const char* expected;
  };
  // multiGet echoes malformed keys as null rows with no error. multiSet and multiRemove list one
  // error per bad key or entry, and succeed with [null] when every entry is valid, even for keys
  // never stored.
  const Case cases[] = {
      {"get of nothing", "[]", "multiGet", R"(["a"])", R"([null,[["a",null]]])"},
      {"get in request order", R"([["a","x"],["b","y"]])", "multiGet", R"(["b","c","a"])",
       R"([null,[["b","y"],["c",null],["a","x"]]])"},
      {"get does not validate keys", R"([["a","x"]])", "multiGet", R"([5,"",null])",
       R"([null,[[5,null],["",null],[null,null]]])"},
      {"set", "[]", "multiSet", R"([["a","x"]])", "[null]"},
      {"set empty key among valid ones", "[]", "multiSet", R"([["a","x"],["","y"],["b","z"]])",
       R"([[{"message":"Invalid key - must be at least one character.  Key: ","key":""}]])"},
      {"set key that is not a text", "[]", "multiSet", R"([[5,"x"]])",
       R"([[{"message":"Invalid key - must be a string.  Key: 5","key":5}]])"},
      {"set entry of three elements", "[]", "multiSet", R"([["a","b","c"]])",
       R"([[{"message":"Entries must be arrays of the form [key: string, value: string], got: [\"a\",\"b\",\"c\"]"}]])"},
      {"set entry that is not an array", "[]", "multiSet", R"(["a"])",
       R"([[{"message":"Entries must be arrays of the form [key: string, value: string], got: \"a\""}]])"},
      {"set value that is not a text", "[]", "multiSet", R"([["a",5]])",
       R"([[{"message":"Entries must be arrays of the form [key: string, value: string], got: [\"a\",5]"}]])"},
      {"merge", "[]", "multiMerge", R"([["a","{}"]])", "[null]"},
      {"merge empty key", "[]", "multiMerge", R"([["","{}"]])",
       R"([[{"message":"Invalid key - must be at least one character.  Key: ","key":""}]])"},
      {"remove", R"([["a","x"]])", "multiRemove", R"(["a","never stored"])", "[null]"},
      {"remove invalid keys", "[]", "multiRemove", R"(["",false])",
       R"([[{"message":"Invalid key - must be at least one character.  Key: ","key":""},)"
       R"({"message":"Invalid key - must be a string.  Key: false","key":false}]])"},
      {"clear", R"([["a","x"]])", "clear", "[]", "[null]"},
      {"all keys", R"([["a","x"]])", "getAllKeys", "[]", R"([null,["a"]])"},
      {"all keys of nothing", "[]", "getAllKeys", "[]", "[null,[]]"},
  };
  // Each case builds its own harness, so no stored data carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageHarness h;
    // The setup must succeed. An empty "[]" also answers [null].
    ASSERT_EQ(h.run("multiSet", c.before), "[null]");
    EXPECT_EQ(h.run(c.operation, c.arguments), c.expected);
  }
}

// The error for the bad entries does not stop the two good ones, and reopen shows they were
// persisted, not only held in memory.
TEST(StringStorageTest, ValidEntriesAreStoredBesideInvalidOnes) {
  StorageHarness h;
  EXPECT_NE(h.run("multiSet", R"([["a","x"],["","y"],[1,"q"],["b","z"]])"), "[null]");
  EXPECT_EQ(h.run("multiGet", R"(["a","b"])"), R"([null,[["a","x"],["b","z"]]])");
  h.reopen();
  EXPECT_EQ(h.run("multiGet", R"(["a","b"])"), R"([null,[["a","x"],["b","z"]]])");
}

// Two bad entries give exactly two log lines, each starting with "[E] <" and carrying the error
// JSON after "\nError: ".
TEST(StringStorageTest, KeyAndEntryErrorsAreLogged) {
  StorageHarness h;
  log::ScopedCapture capture;
  (void)h.run("multiSet", R"([["","y"],["a"]])");
  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 5), "[E] <");
  EXPECT_NE(lines[0].find(
                "> \nError: {\"message\":\"Invalid key - must be at least one character.  Key: \",\"key\":\"\"}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\nError: {\"message\":\"Entries must be arrays"), std::string::npos) << lines[1];
}

// Every operation but clear answers in its own setup-failure form, and nothing
// is created or overwritten.
TEST(StringStorageTest, SetupFailureForms) {
  // inject prepares the failure on a fresh harness before its first operation.
  struct Fault {
    const char* name;
    std::function<void(StorageHarness&)> inject;
    const char* error;
  };
  // The three setup faults are a directory that cannot be made, a manifest read that fails, and a
  // manifest in UTF-16 that is not read as UTF-8.
  const Fault faults[] = {
      {"directory cannot be created",
       [](StorageHarness& h) { h.files->failOn(Op::kCreateDirectories, "", EACCES); },
       R"({"message":"Failed to create storage directory.injected: Permission denied"})"},
      {"manifest unreadable",
       [](StorageHarness& h) {
         writeFileText(h.dir / kManifestFileName, R"({"kept":"yes"})");
         h.files->failOn(Op::kRead, std::string(kManifestFileName), EACCES);
       },
       R"({"message":"Failed to read storage file.injected: Permission denied","key":"manifest.json"})"},
      {"manifest in UTF-16",
       [](StorageHarness& h) { writeFileText(h.dir / kManifestFileName, std::string("\xFF\xFE{\0}\0", 6)); },
       R"({"message":"Incorrect encoding of storage file: 10","key":"manifest.json"})"},
  };
  // Gives the answer shape of each operation. Gets put the error list first and null second,
  // getAllKeys puts a single error first, and the writing operations return a one-element error
  // list.
  struct Form {
    const char* operation;
    const char* arguments;
    const char* shape;  // % stands for the error object
  };
  const Form forms[] = {
      {"multiGet", R"(["a"])", "[[%],null]"},      {"multiSet", R"([["a","x"]])", "[[%]]"},
      {"multiMerge", R"([["a","{}"]])", "[[%]]"}, {"multiRemove", R"(["a"])", "[[%]]"},
      {"getAllKeys", "[]", "[%,null]"},
  };
  for (const Fault& fault : faults) {
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(fault.name) + " / " + form.operation);
      StorageHarness h;
      fault.inject(h);
      // When the mkdir fault leaves no directory, the snapshot is "" so the comparison below still
      // works.
      const std::string before = fs::exists(h.dir) ? h.manifestText() : "";
      std::string expected = form.shape;
      // For example, multiSet's "[[%]]" becomes [[{"message":"Failed to create storage
      // directory..."}]].
      expected.replace(expected.find('%'), 1, fault.error);
      EXPECT_EQ(h.run(form.operation, form.arguments), expected);
      // The manifest stays unloaded, so the next call tries setup again instead of working on an
      // empty state.
      EXPECT_FALSE(h.storage.manifestLoaded());
      EXPECT_EQ(fs::exists(h.dir) ? h.manifestText() : "", before);
      // Only mkdir attempts may be recorded. Any write or remove would mean the failed setup
      // touched the data.
      for (const std::string& change : h.files->changes()) EXPECT_EQ(change.rfind("mkdir", 0), 0u) << change;
    }
  }
}

// A manifest read that fails is logged with a hint and not treated as an empty store. Once the
// fault is cleared, the same storage loads the kept data.
TEST(StringStorageTest, UnreadableManifestIsReportedLoggedAndRetried) {
  StorageHarness h;
  writeFileText(h.dir / kManifestFileName, R"({"kept":"yes"})");
  h.files->failOn(Op::kRead, std::string(kManifestFileName), EIO);
  {
    log::ScopedCapture capture;
    // Only the success answer is excluded here, since SetupFailureForms checks the exact error
    // form.
    EXPECT_NE(h.run("getAllKeys"), R"([null,["kept"]])");
    EXPECT_TRUE(capture.sink().contains(
        "Could not open the existing manifest, perhaps data protection is enabled?\n\n{\"message\":\"Failed to read"));
  }
  h.files->clearFaults();
  EXPECT_EQ(h.run("getAllKeys"), R"([null,["kept"]])");
}

// clear runs no setup step: a manifest that cannot be read is cleared too.
// (A clear that fails is in fault_test.cc.)
TEST(StringStorageTest, ClearIgnoresAnUnreadableManifest) {
  // After setup fails, clear still succeeds and deletes the whole directory. The next getAllKeys
  // rebuilds an empty store whose last change is the new directory.
  StorageHarness h;
  ASSERT_EQ(h.run("multiSet", R"([["a","x"]])"), "[null]");
  h.reopen();
  h.files->failOn(Op::kRead, std::string(kManifestFileName), EACCES);
  EXPECT_NE(h.run("getAllKeys"), R"([null,["a"]])");
  EXPECT_EQ(h.run("clear"), "[null]");
  EXPECT_FALSE(fs::exists(h.dir));
  h.files->clearFaults();
  EXPECT_EQ(h.run("getAllKeys"), "[null,[]]");
  // The file layer records mkdir with the directory's own name, not its full path.
  EXPECT_EQ(h.files->changes().back(), "mkdir " + h.dir.filename().string());
}

// clear removes the directory together with any value files, getAllKeys makes it again without a
// manifest, and two clears in a row both succeed.
TEST(StringStorageTest, ClearThenGetAllKeysRecreatesTheDirectory) {
  StorageHarness h;
  ASSERT_EQ(h.run("multiSet", "[[\"long\",\"" + repeat("v", 2000) + "\"],[\"a\",\"x\"]]"), "[null]");
  EXPECT_EQ(h.run("clear"), "[null]");
  EXPECT_FALSE(fs::exists(h.dir));
  EXPECT_EQ(h.run("getAllKeys"), "[null,[]]");
  EXPECT_TRUE(fs::is_directory(h.dir));
  EXPECT_FALSE(fs::exists(h.dir / kManifestFileName));
  // get returns the value as JSON text, so "null" means the key is absent.
  EXPECT_EQ(h.get("long"), "null");
  EXPECT_EQ(h.run("clear"), "[null]");
  EXPECT_EQ(h.run("clear"), "[null]") << "a missing directory is no failure";
}

// The inline limit of 1024 is counted in UTF-16 units, not bytes. 600 four-byte characters are
// surrogate pairs, giving 1200 units and a file, while 1024 three-byte characters are 3072 bytes
// but only 1024 units and stay inline.
TEST(StringStorageTest, InlineLimitCountsUtf16CodeUnits) {
  struct Case {
    const char* name;
    std::string value;
    bool inFile;
  };
  const Case cases[] = {
      {"1024 units stay inline", repeat("a", 1024), false},
      {"1025 units go to a file", repeat("a", 1025), true},
      {"600 astral characters are 1200 units", repeat("\xF0\x9F\x98\x80", 600), true},
      {"1024 two-byte characters stay inline", repeat("\xC3\xA9", 1024), false},
      {"1024 three-byte characters stay inline", repeat("\xE2\x82\xAC", 1024), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageHarness h;
    ASSERT_EQ(h.run("multiSet", "[[\"key\"," + jsonText(c.value) + "]]"), "[null]");
    EXPECT_EQ(h.hasValueFile("key"), c.inFile);
    // A file-held value appears in the manifest as null, and an inline one appears as its own
    // text.
    EXPECT_EQ(h.manifestText(), c.inFile ? R"({"key":null})" : "{\"key\":" + jsonText(c.value) + "}");
    if (c.inFile) {
      // This is the same literal file name that the next test expects for the key "key", and it
      // holds the raw value text.
      EXPECT_EQ(readFileText(h.dir / "3c6e0b8a9c15224a8228b9a98ca1531d"), c.value);
    }
    // After reopen, both forms read back the same text.
    h.reopen();
    EXPECT_EQ(h.get("key"), jsonText(c.value));
  }
}

// Value file names are derived from the key's full bytes, so keys that differ only in letter case
// or after an embedded NUL never share a file.
TEST(StringStorageTest, KeysDifferingInCaseOrAfterNulUseTheirOwnFiles) {
  StorageHarness h;
  const std::string a = repeat("A", 1500);
  const std::string b = repeat("B", 1500);
  ASSERT_EQ(h.run("multiSet", "[[\"key\",\"" + a + "\"],[\"Key\",\"" + b + "\"]]"), "[null]");
  EXPECT_EQ(readFileText(h.dir / "3c6e0b8a9c15224a8228b9a98ca1531d"), a);
  EXPECT_EQ(readFileText(h.dir / "897356954c2cd3d41b221e3f24f99bba"), b);

  ASSERT_EQ(h.run("multiSet", "[[\"a\\u0000b\",\"" + a + "\"],[\"a\\u0000c\",\"" + b + "\"]]"), "[null]");
  EXPECT_EQ(readFileText(h.dir / "70350f6027bce3713f6b76473084309b"), a);  // md5 of the bytes 'a' 0 'b'
  h.reopen();
  // The length 3 keeps the NUL inside the key instead of ending the string there.
  EXPECT_EQ(h.get(std::string("a\0b", 3)), jsonText(a));
  EXPECT_EQ(h.get(std::string("a\0c", 3)), jsonText(b));
  EXPECT_EQ(h.get("key"), jsonText(a));
  EXPECT_EQ(h.get("Key"), jsonText(b));
}

// Each step records the file layer's changes for one call. A long value writes its file before the
// manifest, and a long value replacing a long one rewrites only the file. Going from long to short
// rewrites the manifest before removing the old file, and calls that change nothing write nothing.
TEST(StringStorageTest, OrderOfEffectsOnDisk) {
  StorageHarness h;
  // This call makes the directory, so its mkdir does not appear in the first step's changes.
  ASSERT_EQ(h.run("getAllKeys"), "[null,[]]");
  const std::string longValue = repeat("v", 2000);
  const std::string file = valueFileName("k");
  struct Step {
    const char* name;
    std::string arguments;
    const char* operation;
    std::vector<std::string> changes;
  };
  const Step steps[] = {
      {"long value: file first, then the manifest", "[[\"k\",\"" + longValue + "\"]]", "multiSet",
       {"write " + file, "write manifest.json"}},
      {"long over long: only the file", "[[\"k\",\"" + repeat("w", 2000) + "\"]]", "multiSet", {"write " + file}},
      {"same key twice: the manifest once", R"([["a","x"],["a","y"]])", "multiSet", {"write manifest.json"}},
      {"long then short: the file goes after the manifest", R"([["k","short"]])", "multiSet",
       {"write manifest.json", "remove " + file}},
      {"same inline value again still rewrites", R"([["k","short"]])", "multiSet", {"write manifest.json"}},
      {"remove of a key never stored writes nothing", R"(["never"])", "multiRemove", {}},
      {"get writes nothing", R"(["k","a","never"])", "multiGet", {}},
      {"remove", R"(["k","a"])", "multiRemove", {"write manifest.json"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    h.files->clearChanges();
    // Only the first element of the answer, the error slot, is checked.
    EXPECT_EQ(toJson(json(h.run(step.operation, step.arguments))[0]), "null");
    EXPECT_EQ(h.files->changes(), step.changes);
  }
  // The final remove leaves an empty manifest object and no value file.
  EXPECT_EQ(h.get("a"), "null");
  EXPECT_EQ(h.manifestText(), "{}");
  EXPECT_FALSE(h.hasValueFile("k"));
}

// A value of 3000 characters is file-held. After invalidate, get reads only the manifest because
// the value is still cached, and it reads the value file again only after the cache is cleared.
TEST(StringStorageTest, LongValueServedFromTheCacheAfterOneRead) {
  StorageHarness h;
  const std::string value = repeat("v", 3000);
  ASSERT_EQ(h.run("multiSet", "[[\"k\",\"" + value + "\"]]"), "[null]");
  h.storage.invalidate();  // a reload of the bundle keeps the cache
  const int readsBefore = h.files->reads();
  EXPECT_EQ(h.get("k"), jsonText(value));
  EXPECT_EQ(h.files->reads() - readsBefore, 1) << "only the manifest is read";
  // The cache cost equals 3000 for this 3000-character ASCII value.
  EXPECT_EQ(h.shared->cache.totalCost(), 3000u);

  h.shared->cache.clear();  // memory pressure
  EXPECT_EQ(h.get("k"), jsonText(value));
  EXPECT_EQ(h.files->reads() - readsBefore, 2) << "the value file is read again";
}

// A value file that has vanished turns into a null answer without an error, and its key leaves the
// in-memory key list. Nothing is written until the next change stores a manifest without it.
TEST(StringStorageTest, VanishedValueFileDropsTheKeyWithoutWriting) {
  StorageHarness h;
  ASSERT_EQ(h.run("multiSet", "[[\"k\",\"" + repeat("v", 2000) + "\"],[\"a\",\"x\"]]"), "[null]");
  h.reopen();
  fs::remove(h.dir / valueFileName("k"));
  const std::string manifest = h.manifestText();
  // Only the length is compared, so the test holds whatever order getAllKeys lists the two keys
  // in.
  ASSERT_EQ(h.run("getAllKeys").size(), std::string(R"([null,["a","k"]])").size());
  h.files->clearChanges();
  EXPECT_EQ(h.run("multiGet", R"(["k"])"), R"([null,[["k",null]]])");
  EXPECT_EQ(h.run("getAllKeys"), R"([null,["a"]])");
  EXPECT_TRUE(h.files->changes().empty());
  EXPECT_EQ(h.manifestText(), manifest) << "written only with the next change";
  ASSERT_EQ(h.run("multiSet", R"([["b","y"]])"), "[null]");
  EXPECT_EQ(h.manifestText().find("\"k\""), std::string::npos) << h.manifestText();
}

// A value file that cannot be read or decoded gives an error naming the key and a null value, but
// the key stays in the store.
TEST(StringStorageTest, UnreadableValueFileIsReportedAndTheKeyKept) {
  StorageHarness h;
  ASSERT_EQ(h.run("multiSet", "[[\"k\",\"" + repeat("v", 2000) + "\"]]"), "[null]");
  h.reopen();
  h.files->failOn(Op::kRead, valueFileName("k"), EIO);
  EXPECT_EQ(h.run("multiGet", R"(["k"])"),
            R"([[{"message":"Failed to read storage file.injected: Input/output error","key":"k"}],[["k",null]]])");
  EXPECT_EQ(h.run("getAllKeys"), R"([null,["k"]])");
  h.files->clearFaults();
  // These bytes are not accepted as UTF-8 text, so the read fails with the encoding error.
  writeFileText(h.dir / valueFileName("k"), "\xFE\xFF\x00v");
  EXPECT_EQ(h.run("multiGet", R"(["k"])"),
            R"([[{"message":"Incorrect encoding of storage file: 10","key":"k"}],[["k",null]]])");
}

// A manifest that is not JSON, not an object, or a bare string loads as empty. A member whose
// value is neither text nor null is dropped alone, and each case logs exactly one line.
TEST(StringStorageTest, DamagedManifestStartsEmptyAndIsReplacedByTheNextChange) {
  struct Case {
    const char* name;
    std::string content;
    const char* keysAfterLoad;
  };
  const Case cases[] = {
      {"not JSON", "{\"a\":", "[null,[]]"},
      {"JSON but not an object", "[\"a\",\"b\"]", "[null,[]]"},
      {"a bare text", "\"a\"", "[null,[]]"},
      {"a member neither text nor null", R"({"a":"x","b":5})", R"([null,["a"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageHarness h;
    writeFileText(h.dir / kManifestFileName, c.content);
    {
      log::ScopedCapture capture;
      EXPECT_EQ(h.run("getAllKeys"), c.keysAfterLoad);
      EXPECT_EQ(capture.sink().lines().size(), 1u);
    }
    // Loading a damaged manifest leaves the file untouched. Only the multiSet below replaces it,
    // and after reopen "b" is gone.
    EXPECT_EQ(h.manifestText(), c.content) << "a read changes nothing";
    ASSERT_EQ(h.run("multiSet", R"([["c","z"]])"), "[null]");
    h.reopen();
    EXPECT_EQ(h.get("c"), "\"z\"");
    EXPECT_EQ(h.get("b"), "null");
  }
  // For the "{oops" manifest the log carries the parser's own message after the fixed prefix.
  StorageHarness h;
  writeFileText(h.dir / kManifestFileName, "{oops");
  log::ScopedCapture capture;
  EXPECT_EQ(h.run("multiGet", R"(["a"])"), R"([null,[["a",null]]])");
  EXPECT_TRUE(capture.sink().contains("Failed to parse manifest - creating a new one.\n\nMissing a name"));
}

// A member whose name or value holds an escaped lone surrogate cannot be served
// as text. It alone is dropped (and logged with its name as written); every
// other member, file-held ones included, survives the next write.
TEST(StringStorageTest, ManifestMemberWithLoneSurrogateIsDroppedAlone) {
  // Each manifest holds "keep", the damaged member, a member named U+FFFD and the file-held
  // "long". The collision case checks that a dropped name, which would decode to U+FFFD, does not
  // replace the real U+FFFD member.
  const std::string longValue(1500, 'L');
  struct Case {
    const char* name;
    std::string member;      // the damaged member, as written in the manifest
    const char* loggedName;  // its name as the log shows it
  };
  const Case cases[] = {
      {"lone high half in a value", R"("h":"x\ud800y")", "h"},
      {"lone low half in a value", R"("l":"\udc00")", "l"},
      {"lone high half in a name", R"("\ud800":"v")", "\\ud800"},
      {"lone low half in a name", R"("k\udc00":"v")", "k\\udc00"},
      {"halves in the wrong order", R"("r":"\udc00\ud800")", "r"},
      {"high half at the end of a value", R"("e":"\ud83d")", "e"},
      {"a name that decodes like another member's", R"("\ud800":"collides")", "\\ud800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageHarness h;
    writeFileText(h.dir / valueFileName("long"), longValue);
    writeFileText(h.dir / kManifestFileName,
                  "{\"keep\":\"v\"," + c.member + ",\"\xEF\xBF\xBD\":\"replacement\",\"long\":null}");
    {
      log::ScopedCapture capture;
      EXPECT_EQ(h.run("multiGet", R"(["keep","long","\ufffd"])"),
                R"([null,[["keep","v"],["long",")" + longValue + "\"],[\"\xEF\xBF\xBD\",\"replacement\"]]]");
      EXPECT_TRUE(capture.sink().contains(std::string("Dropped manifest member that is not valid text - key: ") +
                                          c.loggedName))
          << ::testing::PrintToString(capture.sink().lines());
    }
    ASSERT_EQ(h.run("multiSet", R"([["new","n"]])"), "[null]");
    h.reopen();
    std::vector<std::string> keys;
    // Element 1 of getAllKeys is the key array, and each key is copied with its explicit length.
    const rapidjson::Document all = h.storage.getAllKeys();
    for (const auto& key : all[1].GetArray()) keys.emplace_back(key.GetString(), key.GetStringLength());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"keep", "long", "new", "\xEF\xBF\xBD"}));
    EXPECT_EQ(h.get("long"), "\"" + longValue + "\"");
    // The rewritten manifest contains no lone surrogate escapes, so it is valid UTF-8.
    EXPECT_TRUE(isValidUtf8(h.manifestText()));
  }
}

// Reads and no-op removals make the directory but never the manifest. The first real change writes
// it.
TEST(StringStorageTest, FreshStorageCreatesTheManifestOnlyWithTheFirstChange) {
  StorageHarness h;
  // The trace threshold lets the debug line "[D] <" through, and it is restored right after so
  // later tests keep the previous level.
  const LogLevel previous = setLogThreshold(LogLevel::kTrace);
  log::ScopedCapture capture;
  EXPECT_EQ(h.run("multiGet", R"(["a"])"), R"([null,[["a",null]]])");
  setLogThreshold(previous);
  EXPECT_TRUE(capture.sink().contains("[D] <"));
  EXPECT_TRUE(capture.sink().contains("Manifest does not exist - creating a new one."));
  EXPECT_TRUE(fs::is_directory(h.dir));
  EXPECT_FALSE(fs::exists(h.dir / kManifestFileName));
  ASSERT_EQ(h.run("multiRemove", R"(["a"])"), "[null]");
  EXPECT_FALSE(fs::exists(h.dir / kManifestFileName));
  ASSERT_EQ(h.run("multiSet", R"([["a","x"]])"), "[null]");
  EXPECT_EQ(h.manifestText(), R"({"a":"x"})");
}

// A leading UTF-8 byte order mark is skipped before parsing.
TEST(StringStorageTest, ManifestWithUtf8ByteOrderMarkIsRead) {
  StorageHarness h;
  writeFileText(h.dir / kManifestFileName, "\xEF\xBB\xBF{\"a\":\"x\"}");
  EXPECT_EQ(h.get("a"), "\"x\"");
}

// kExclude marks the directory "1" and kInclude marks it "0", and the directory made again after
// clear is marked the same way.
TEST(StringStorageTest, BackupExclusionFollowsTheSetting) {
  struct Case {
    BackupExclusion setting;
    const char* attribute;
  };
  for (const Case& c : {Case{BackupExclusion::kExclude, "1"}, Case{BackupExclusion::kInclude, "0"}}) {
    SCOPED_TRACE(c.attribute);
    StorageHarness h;
    h.storage = h.open(c.setting);
    ASSERT_EQ(h.run("getAllKeys"), "[null,[]]");
    char value[8] = {};
    const ssize_t n = ::getxattr(h.dir.c_str(), std::string(kBackupExclusionAttribute).c_str(), value, sizeof value);
    // GTEST_SKIP leaves the whole test, so the remaining setting goes unchecked too.
    if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes on this file system";
    ASSERT_EQ(n, 1);
    EXPECT_EQ(std::string(value, 1), c.attribute);

    // The directory made again after clear is marked as well.
    ASSERT_EQ(h.run("clear"), "[null]");
    ASSERT_EQ(h.run("getAllKeys"), "[null,[]]");
    std::fill(std::begin(value), std::end(value), '\0');
    ASSERT_EQ(::getxattr(h.dir.c_str(), std::string(kBackupExclusionAttribute).c_str(), value, sizeof value), 1);
    EXPECT_EQ(std::string(value, 1), c.attribute);
  }
  StorageHarness h;
  h.storage = h.open(BackupExclusion::kExclude);
  // A failure to mark the directory is only logged, and the multiSet still succeeds.
  h.files->failOn(Op::kSetBackup, "", ENOTSUP);
  log::ScopedCapture capture;
  EXPECT_EQ(h.run("multiSet", R"([["a","x"]])"), "[null]");
  EXPECT_TRUE(capture.sink().contains("Failed to exclude the string storage directory from backups: injected"));
}

// The current directory lies under Application Support and the bundle identifier, the legacy ones
// lie under Documents, and backup exclusion is on unless excludeFromBackupSetting is false.
TEST(StringStorageTest, LocationsOfTheApplication) {
  StorageLocations locations;
  locations.documentsDirectory = "/c/Documents";
  locations.applicationSupportDirectory = "/c/Library/Application Support";
  locations.bundleIdentifier = "com.example.app";
  EXPECT_EQ(locations.storageDirectory(), "/c/Library/Application Support/com.example.app/QRVStringStorage_V1");
  EXPECT_EQ(locations.documentsLevelDirectory(), "/c/Documents/QRVStringStorage_V1");
  EXPECT_EQ(locations.firstLegacyDirectory(), "/c/Documents/QVSStringStorage_V1");
  EXPECT_EQ(locations.secondLegacyDirectory(), "/c/Documents/QRVStringStorage");
  EXPECT_TRUE(locations.excludeFromBackup());
  locations.excludeFromBackupSetting = false;
  EXPECT_FALSE(locations.excludeFromBackup());
}

}  // namespace
}  // namespace quorvi::stringstore
