/*
 * Tests JSON merging in the string store in three layers: `multiMerge` on a `StringStorage` kept
 * in a temporary directory, `deepMerge` called directly on rapidjson documents, and the
 * `ErrorObject` values that failed entries report. Storage tests compare three things: the
 * per-entry answer, the text `multiGet` returns afterwards, and the file changes recorded by a
 * `FaultyFileLayer`. Each test or table row builds its own directory and storage, so no state
 * passes between cases. `SCOPED_TRACE` names the failing row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stringstore/json_merge.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::FaultyFileLayer;
using testing::json;
using testing::TempDir;

// Wraps arbitrary text as a JSON string literal so it can be spliced into an argument array. For
// example, `{"a":1}` becomes `"{\"a\":1}"`, and non-JSON text like `plain` becomes `"plain"`.
// `StringRef` does not copy, which holds here because `text` outlives `value` within this call.
std::string jsonText(std::string_view text) {
  rapidjson::Value value(rapidjson::StringRef(text.data(), text.size()));
  return toJson(value);
}

// multiMerge of one entry onto a stored value: the answer, the value afterwards
// and whether anything was written.
TEST(StringStorageMergeTest, MergeTable) {
  // One row of the merge table; `after` is compared against the raw text stored under key `k` once
  // the merge has run.
  struct Case {
    const char* name;
    const char* stored;  // nullptr: nothing stored
    const char* incoming;
    const char* after;
    // True when the file layer records at least one change during the merge itself.
    bool writes;
    const char* errorMessage;  // prefix of the single error's message, or nullptr
  };
  const Case cases[] = {
      {"nested objects merge", R"({"a":1,"b":{"d":3}})", R"({"b":{"c":2}})", R"({"a":1,"b":{"d":3,"c":2}})", true,
       nullptr},
      {"a part of the stored object changes nothing", R"({"a":1,"b":2})", R"({"a":1})", R"({"a":1,"b":2})", false,
       nullptr},
      {"numbers compare by value", R"({"a":1,"b":[1,{"c":2}]})", R"({"a":1.0,"b":[1,{"c":2}]})",
       R"({"a":1,"b":[1,{"c":2}]})", false, nullptr},
      {"arrays are replaced whole", R"({"a":[1,2,3]})", R"({"a":[4]})", R"({"a":[4]})", true, nullptr},
      {"an object replaces another kind", R"({"a":5,"b":"t"})", R"({"a":{"x":true}})",
       R"({"a":{"x":true},"b":"t"})", true, nullptr},
      {"null is a value", R"({"a":1})", R"({"a":null})", R"({"a":null})", true, nullptr},
      {"new members are added", R"({"a":1})", R"({"b":"two"})", R"({"a":1,"b":"two"})", true, nullptr},
      {"empty incoming object rewrites compactly", R"({ "a" : 1 ,  "b" : [ 1 ] })", "{}", R"({"a":1,"b":[1]})", true,
       nullptr},
      {"nothing stored takes the text unparsed", nullptr, "not json at all", "not json at all", true, nullptr},
      {"stored value not JSON", "plain text", R"({"a":1})", "plain text", false, "Invalid value."},
      {"incoming value not JSON", R"({"a":1})", R"({"a":)", R"({"a":1})", false, "Invalid value."},
      {"both not JSON: the incoming error", "plain", "{", "plain", false, "Missing a name for object member."},
      {"stored JSON not an object", "[1,2]", R"({"a":1})", "[1,2]", false,
       "Values to merge must both be JSON objects.  Key: k"},
      {"incoming JSON not an object", R"({"a":1})", "3", R"({"a":1})", false,
       "Values to merge must both be JSON objects.  Key: k"},
      // A repeated name means what a script's JSON.parse makes of it: the last
      // value, at the place of the first. A merge result never repeats a name.
      {"stored object repeats a name", R"({"a":3,"a":2})", R"({"a":5})", R"({"a":5})", true, nullptr},
      {"stored repeat already holds the merged value", R"({"a":3,"b":0,"a":2})", R"({"a":2})",
       R"({"a":3,"b":0,"a":2})", false, nullptr},
      {"stored repeat with the first value merged", R"({"a":3,"a":2})", R"({"a":3})", R"({"a":3})", true, nullptr},
      {"nested repeat", R"({"o":{"x":1,"x":{"y":1}}})", R"({"o":{"x":{"z":2}}})", R"({"o":{"x":{"y":1,"z":2}}})",
       true, nullptr},
      {"incoming object repeats a name", R"({"a":1})", R"({"a":7,"b":1,"a":8})", R"({"a":8,"b":1})", true, nullptr},
      {"empty incoming object rewrites a repeat once", R"({"a":1,"b":2,"a":3})", "{}", R"({"a":3,"b":2})", true,
       nullptr},
      // An escaped lone surrogate has no UTF-8 form: high and low halves alike.
      {"incoming lone high surrogate", R"({"a":1})", R"({"b":"\ud800"})", R"({"a":1})", false,
       "The surrogate pair in string is invalid. (at offset 6)"},
      {"incoming lone low surrogate", R"({"a":1})", R"({"b":"x\udc00"})", R"({"a":1})", false,
       "The surrogate pair in string is invalid. (at offset 7)"},
      {"stored lone low surrogate", R"({"a":"\udc00"})", R"({"b":1})", R"({"a":"\udc00"})", false,
       "The surrogate pair in string is invalid. (at offset 6)"},
      {"a valid pair merges", R"({"a":1})", R"({"b":"\ud83d\ude00"})", "{\"a\":1,\"b\":\"\xF0\x9F\x98\x80\"}", true,
       nullptr},
  };
  // A fresh directory and storage per row keeps one row's stored value from leaking into the next;
  // an `ASSERT` failure inside the loop ends the whole test, not just the row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    auto files = std::make_shared<FaultyFileLayer>();
    StringStorage storage({temp.path() / "s", BackupExclusion::kLeaveAlone, files, std::make_shared<SharedState>()});
    if (c.stored != nullptr) {
      // The stored value goes in through `multiSet` as text, so invalid JSON can be stored and
      // merged against.
      ASSERT_EQ(toJson(storage.multiSet(json("[[\"k\"," + jsonText(c.stored) + "]]"))), "[null]");
    }
    // Forgets the setup write so that `writes` measures only the merge.
    files->clearChanges();
    // The argument is `[["k", <incoming text>]]`, and the result holds one slot per entry: null on
    // success or an array of errors.
    const rapidjson::Document result = storage.multiMerge(json("[[\"k\"," + jsonText(c.incoming) + "]]"));
    if (c.errorMessage == nullptr) {
      EXPECT_EQ(toJson(result), "[null]");
    } else {
      ASSERT_TRUE(result[0].IsArray()) << toJson(result);
      ASSERT_EQ(result[0].Size(), 1u);
      const std::string message = result[0][0]["message"].GetString();
      // `rfind(prefix, 0) == 0` is a prefix test, so messages may carry more text after the
      // expected part, such as the key or an offset.
      EXPECT_EQ(message.rfind(c.errorMessage, 0), 0u) << message;
    }
    EXPECT_EQ(files->changes().empty(), !c.writes);
    const rapidjson::Document got = storage.multiGet(json(R"(["k"])"));
    // `multiGet` answers `[error, [[key, value]]]`, so `got[1][0][1]` is the stored value. An
    // unchanged value keeps its original spacing, while a rewritten one comes back compact.
    EXPECT_EQ(toJson(got[1][0][1]), jsonText(c.after));
  }
}

// A parse failure is reported as a full platform error object rather than a bare message. In `{"a"
// 1}` the `1` sits at zero-based offset 5 where a colon was expected, and both the message and
// `userInfo` carry that offset.
TEST(StringStorageMergeTest, ParseErrorHasThePlatformErrorForm) {
  TempDir temp;
  StringStorage storage({temp.path() / "s", BackupExclusion::kLeaveAlone, nullptr, std::make_shared<SharedState>()});
  ASSERT_EQ(toJson(storage.multiSet(json(R"([["k","{\"a\":1}"]])"))), "[null]");
  const rapidjson::Document result = storage.multiMerge(json(R"([["k","{\"a\" 1}"]])"));
  ASSERT_TRUE(result[0].IsArray());
  const rapidjson::Value& error = result[0][0];
  EXPECT_STREQ(error["code"].GetString(), "EQRVJSONERRORDOMAIN5");  // a colon missing after a name
  EXPECT_STREQ(error["message"].GetString(), "Missing a colon after a name of object member. (at offset 5)");
  EXPECT_STREQ(error["domain"].GetString(), "QRVJSONErrorDomain");
  EXPECT_EQ(toJson(error["userInfo"]), R"({"offset":5})");
  ASSERT_TRUE(error["nativeStackIOS"].IsArray());
  EXPECT_GT(error["nativeStackIOS"].Size(), 0u);
}

// An incoming value nested 200000 arrays deep must come back as an error, and the stored `{}` must
// stay as it was.
TEST(StringStorageMergeTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  TempDir temp;
  StringStorage storage({temp.path() / "s", BackupExclusion::kLeaveAlone, nullptr, std::make_shared<SharedState>()});
  ASSERT_EQ(toJson(storage.multiSet(json(R"([["k","{}"]])"))), "[null]");
  // Builds `{"a":[[[...]]]}` with 200000 brackets on each side.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  rapidjson::Document args(rapidjson::kArrayType);
  rapidjson::Value entry(rapidjson::kArrayType);
  entry.PushBack("k", args.GetAllocator());
  // The deep text is copied into the argument document's allocator, so the entry owns it
  // independently of `deep`.
  entry.PushBack(rapidjson::Value(deep.c_str(), static_cast<rapidjson::SizeType>(deep.size()), args.GetAllocator()),
                 args.GetAllocator());
  args.PushBack(entry, args.GetAllocator());
  const rapidjson::Document result = storage.multiMerge(args);
  ASSERT_TRUE(result[0].IsArray());
  EXPECT_STREQ(result[0][0]["code"].GetString(), "EQRVJSONERRORDOMAIN100");
  EXPECT_EQ(toJson(storage.multiGet(json(R"(["k"])"))), R"([null,[["k","{}"]]])");
}

// Three entries in one call, two of them for key `a`, produce a single manifest write. The entries
// for `a` apply in order: `{"x":1}` becomes `{"x":1,"y":2}` and then `{"x":1,"y":3}`.
TEST(StringStorageMergeTest, SeveralEntriesWriteTheManifestOnce) {
  TempDir temp;
  auto files = std::make_shared<FaultyFileLayer>();
  StringStorage storage({temp.path() / "s", BackupExclusion::kLeaveAlone, files, std::make_shared<SharedState>()});
  ASSERT_EQ(toJson(storage.multiSet(json(R"([["a","{\"x\":1}"]])"))), "[null]");
  files->clearChanges();
  EXPECT_EQ(toJson(storage.multiMerge(json(R"([["a","{\"y\":2}"],["b","{\"z\":3}"],["a","{\"y\":3}"]])"))),
            "[null]");
  EXPECT_EQ(files->changes(), std::vector<std::string>{"write manifest.json"});
  EXPECT_EQ(toJson(storage.multiGet(json(R"(["a","b"])"))),
            R"([null,[["a","{\"x\":1,\"y\":3}"],["b","{\"z\":3}"]]])");
}

// `deepMerge` returns true only when the target's content actually changes. An empty nested source
// object, an equal number, or an equal array leaves it alone; a value of another kind, such as the
// string `"1"` against the number `1`, replaces it.
TEST(StringStorageDeepMergeTest, ReportsWhetherTheTargetChanged) {
  struct Case {
    const char* target;
    const char* source;
    bool changed;
    const char* after;
  };
  const Case cases[] = {
      {"{}", "{}", false, "{}"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":1}}})", false, R"({"a":{"b":{"c":1}}})"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"d":1}}})", true, R"({"a":{"b":{"c":1,"d":1}}})"},
      {R"({"a":{"b":1}})", R"({"a":{}})", false, R"({"a":{"b":1}})"},
      {R"({"a":"1"})", R"({"a":1})", true, R"({"a":1})"},
      {R"({"a":2.5})", R"({"a":2.5})", false, R"({"a":2.5})"},
      {R"({"a":[{"b":1}]})", R"({"a":[{"b":1}]})", false, R"({"a":[{"b":1}]})"},
      {R"({"a":[{"b":1}]})", R"({"a":[{"c":1}]})", true, R"({"a":[{"c":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.source);
    rapidjson::Document target = json(c.target);
    const rapidjson::Document source = json(c.source);
    // The target is merged in place, and any new values are allocated with its own allocator.
    EXPECT_EQ(deepMerge(target, source, target.GetAllocator()), c.changed);
    EXPECT_EQ(toJson(target), c.after);
  }
}

// `{` + member(0) + `,` + ... + member(count - 1) + tail + `}`.
std::string objectText(int count, const std::function<std::string(int)>& member, std::string_view tail = "") {
  // With `count` 0 the result is just `{` + tail + `}`. Otherwise `tail` must begin with a comma
  // to stay valid JSON; for example, 2 members named `k` give `{"k0":0,"k1":1}`.
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += member(i);
  }
  return text.append(tail) + "}";
}

std::string named(std::string_view name, int i, std::string_view value) {
  // For example, `("k", 3, "x")` gives `"k3":x`; the value is inserted raw, so a string value
  // needs its own quotes.
  return "\"" + std::string(name) + std::to_string(i) + "\":" + std::string(value);
}

// A merge of many members gives what merging them one at a time gives: member
// order, values compared by content, repeated names (the first of a name is the
// one merged into) and nested objects alike.
TEST(StringStorageDeepMergeTest, ManyMembersMergeAsIfOneAtATime) {
  struct Case {
    const char* name;
    std::string target;
    std::string source;
    const char* after;  // the expected result when short enough to spell out, or nullptr
  };
  const auto number = [](int i) { return std::to_string(i); };
  const Case cases[] = {
      {"equal, replaced, new and repeated names",
       objectText(300, [&](int i) { return named("k", i, number(i)); }, R"(,"k0":"second","o":{"p":1})"),
       objectText(
           300,
           [&](int i) {
             // Every third member repeats the stored number as a fraction (equal by value), the
             // next replaces the number with an array, and the third adds a new name `n<i>`. The
             // tail then repeats `n2`, merges into the nested `o`, and finally turns `k0` into an
             // object.
             if (i % 3 == 0) return named("k", i, number(i) + ".0");
             if (i % 3 == 1) return named("k", i, "[" + number(i) + "]");
             return named("n", i, number(i));
           },
           R"(,"n2":"again","o":{"q":2},"k0":{"now":"object"})"),
       nullptr},
      {"into an empty object", "{}", objectText(200, [&](int i) { return named("r", i % 50, number(i)); }),
       nullptr},
      {"nested large objects",
       R"({"big":)" + objectText(300, [&](int i) { return named("k", i, number(i)); }) + "}",
       R"({"big":)" + objectText(300, [&](int i) { return named("k", i + 150, number(i + 150)); }) + "}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rapidjson::Document target = json(c.target);
    rapidjson::Document oneByOne = json(c.target);
    const rapidjson::Document source = json(c.source);
    const bool changed = deepMerge(target, source, target.GetAllocator());
    bool changedOneByOne = false;
    // The reference result merges each source member, repeats included and in source order, as a
    // one-member object of its own; the flags are ORed together.
    for (const auto& member : source.GetObject()) {
      rapidjson::Document single(rapidjson::kObjectType);
      single.AddMember(rapidjson::Value(member.name, single.GetAllocator()),
                       rapidjson::Value(member.value, single.GetAllocator()), single.GetAllocator());
      if (deepMerge(oneByOne, single, oneByOne.GetAllocator())) changedOneByOne = true;
    }
    // Every row includes at least one real change, so the flag must be set.
    EXPECT_TRUE(changed);
    EXPECT_EQ(changed, changedOneByOne);
    EXPECT_EQ(toJson(target), toJson(oneByOne));
  }
  // Spelled out: the first of a repeated name keeps its place and takes the last value.
  rapidjson::Document target = json("{}");
  // Member `i` goes to name `r(i%50)`, so `r_j` receives `j`, `j+50`, `j+100` and `j+150` in turn.
  // The result has 50 members in first-seen order, each holding `j+150`.
  deepMerge(target, json(objectText(200, [](int i) { return named("r", i % 50, std::to_string(i)); })),
            target.GetAllocator());
  EXPECT_EQ(toJson(target), objectText(50, [](int i) { return named("r", i, std::to_string(i + 150)); }));
}

// An array is kept when it equals the incoming one; large objects inside it are
// compared member by member, in any order, numbers by value.
TEST(StringStorageDeepMergeTest, ArraysOfLargeObjectsCompareByContent) {
  // Builds `{"a":[{...}]}`, an array holding one object of `count` members `m<i>`. The member at
  // `changedAt` gets `changedTo` instead of its index (-1 matches none), and `reversed` lists the
  // members backwards.
  const auto big = [](int count, int changedAt, std::string_view changedTo, bool reversed) {
    return R"({"a":[)" + objectText(count, [&](int i) {
             const int at = reversed ? count - 1 - i : i;
             return named("m", at, at == changedAt ? std::string(changedTo) : std::to_string(at));
           }) + "]}";
  };
  struct Case {
    const char* name;
    std::string source;
    bool changed;
  };
  const Case cases[] = {
      {"same members in reverse order", big(100, -1, "", true), false},
      {"a number written as a fraction", big(100, 70, "70.0", false), false},
      {"one value differs", big(100, 70, "71", true), true},
      {"one member more", big(101, -1, "", false), true},
      {"one member fewer", big(99, -1, "", false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = big(100, -1, "", false);
    rapidjson::Document target = json(before);
    const rapidjson::Document source = json(c.source);
    EXPECT_EQ(deepMerge(target, source, target.GetAllocator()), c.changed);
    // A changed array is replaced whole by the source's. An unchanged one keeps the target's exact
    // text, member order and `70` rather than `70.0` included.
    EXPECT_EQ(toJson(target), c.changed ? toJson(source) : before);
  }
}

// Error objects keep their content through keys set later, copies and moves,
// whatever its size.
TEST(StringStorageErrorObjectTest, ContentSurvivesKeysCopiesAndMoves) {
  const std::string longDetail(20000, 'd');
  // The same checks run with a short detail and a 20000-character one.
  for (const std::string& detail : {std::string("[1]"), longDetail}) {
    SCOPED_TRACE(detail.size());
    // `withMessage` joins the constant message and the detail with nothing in between.
    const std::string message = std::string(kInvalidEntryMessage) + detail;
    ErrorObject error = ErrorObject::withMessage(kInvalidEntryMessage, detail);
    // `setKey` returns the object for chaining; the second key, a JSON array, takes the place of
    // the first string key rather than adding a second `key` member.
    error.setKey("first").setKey(json("[1,{\"k\":null}]"));  // replaced in place
    const std::string expected = R"({"message":")" + message + R"(","key":[1,{"k":null}]})";
    EXPECT_EQ(error.toJson(), expected);
    EXPECT_EQ(error.message(), message);

    ErrorObject copy(error);
    copy.setKey(std::string(3000, 'k'));
    EXPECT_EQ(error.toJson(), expected);  // the original is untouched
    EXPECT_EQ(copy.key()->GetStringLength(), 3000u);
    // Copy-assignment here, and the moves below, target objects that already hold other content,
    // so the old content must be fully replaced.
    copy = error;
    EXPECT_EQ(copy.toJson(), expected);
    ErrorObject moved(std::move(copy));
    EXPECT_EQ(moved.toJson(), expected);
    ErrorObject assigned = ErrorObject::withMessage(kReadFileMessage);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.toJson(), expected);
  }
  const rapidjson::Document userInfo = json(R"({"offset":7})");
  // A platform error built from a domain, number, message and `userInfo` keeps the `userInfo` and
  // a non-empty `nativeStackIOS` through a copy.
  const ErrorObject platform = ErrorObject::platformError(kJsonErrorDomain, 3, "Broken.", userInfo);
  const ErrorObject copy = platform;
  EXPECT_EQ(copy.toJson(), platform.toJson());
  EXPECT_EQ(toJson(copy.value()["userInfo"]), R"({"offset":7})");
  EXPECT_GT(copy.value()["nativeStackIOS"].Size(), 0u);
}

}  // namespace
}  // namespace quorvi::stringstore
