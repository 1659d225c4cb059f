// The storage's short cuts against the forms they stand in for: the manifest's
// own compact writer against rapidjson's writer, and multiGetValues against the
// JSON multiGet.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "stringstore/manifest.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::json;
using testing::Op;
using testing::StorageHarness;

// The manifest as rapidjson's writer puts it, members in the manifest's order.
std::string writtenByRapidjson(const Manifest& manifest) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (const std::string& key : manifest.keys()) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    const Manifest::Member* member = manifest.find(key);
    if (*member) {
      writer.String((*member)->data(), static_cast<rapidjson::SizeType>((*member)->size()));
    } else {
      writer.Null();
    }
  }
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

TEST(ManifestWriterTest, WritesTheBytesRapidjsonWrites) {
  // Every byte that needs an escape, at every position of the eight-byte steps
  // and around their ends, in keys and values.
  std::vector<std::string> texts = {"", "plain", "exactly8", "sixteen-letters!", "\xC3\xA9t\xC3\xA9",
                                    "\xF0\x9F\x98\x80 smile", "\x7F del", "a/b", std::string("nul\0in", 6)};
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string("x") + static_cast<char>(c) + "y");
  for (const char special : {'"', '\\', '\n', '\x01', '\x1F'}) {
    for (std::size_t at = 0; at < 18; ++at) {
      std::string text(19, 'v');
      text[at] = special;
      texts.push_back(text);
      texts.push_back(text.substr(0, at + 1));
    }
  }
  texts.push_back(std::string(40, '"'));
  texts.push_back(std::string(33, '\\') + "tail");

  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(texts[i]));
    Manifest manifest;
    manifest.set(texts[i], texts[(i + 1) % texts.size()]);
    manifest.set("k" + texts[i], std::nullopt);
    manifest.set(texts[i] + "v", texts[i]);
    const std::string written = manifest.serialize();
    EXPECT_EQ(written, writtenByRapidjson(manifest));
    // And the text reads back as the same members.
    ManifestParse parsed = Manifest::parse(written);
    ASSERT_TRUE(parsed.manifest) << parsed.error;
    EXPECT_EQ(parsed.manifest->size(), manifest.size());
    for (const std::string& key : manifest.keys()) {
      const Manifest::Member* back = parsed.manifest->find(key);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(*back, *manifest.find(key));
    }
  }
}

TEST(ManifestWriterTest, EmptyAndLargeManifests) {
  EXPECT_EQ(Manifest().serialize(), "{}");
  Manifest manifest;
  for (int i = 0; i < 2000; ++i) {
    manifest.set("key" + std::to_string(i), i % 7 == 0 ? Manifest::Member() : "value \"" + std::to_string(i) + "\"\n");
  }
  EXPECT_EQ(manifest.serialize(), writtenByRapidjson(manifest));
}

// A storage holding an inline value, a long value in its file, a long value whose
// file has vanished and one whose file cannot be read (a folder in its place).
class MultiGetValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h.run("multiSet", R"([["a","x"],["long",")" + longText + R"("],["gone",")" + longText +
                                    R"("],["bad",")" + longText + R"("]])"),
              "[null]");
    h.reopen();  // a fresh process: nothing cached
    fs::remove(h.dir / valueFileName("gone"));
    fs::remove(h.dir / valueFileName("bad"));
    fs::create_directory(h.dir / valueFileName("bad"));
  }

  const std::string longText = std::string(1500, 'L');
  StorageHarness h;
};

TEST_F(MultiGetValuesTest, AnswersWhatMultiGetAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string_view> keys;
    std::vector<std::optional<std::string>> values;
    std::vector<std::string> errorKeys;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, {}, {}},
      {"inline and missing, in request order", {"never", "a", "a"}, {std::nullopt, "x", "x"}, {}},
      {"long value from its file", {"long", "a"}, {longText, "x"}, {}},
      {"vanished file: not stored, no error", {"gone"}, {std::nullopt}, {}},
      {"unreadable file: an error naming the key, the others answered", {"a", "bad", "long"},
       {"x", std::nullopt, longText}, {"bad"}},
      {"empty key and text that is not UTF-8", {"", "\xFF"}, {std::nullopt, std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MultiGetValues got = h.storage.multiGetValues(c.keys);
    EXPECT_FALSE(got.setupError);
    EXPECT_EQ(std::vector<std::optional<std::string>>(got.values.begin(), got.values.end()), c.values);
    std::vector<std::string> errorKeys;
    for (const ErrorObject& error : got.errors) {
      EXPECT_TRUE(error.message().starts_with(kReadFileMessage)) << error.toJson();
      ASSERT_NE(error.key(), nullptr);
      errorKeys.push_back(toJson(*error.key()));
    }
    std::vector<std::string> expectedKeys;
    for (const std::string& key : c.errorKeys) expectedKeys.push_back("\"" + key + "\"");
    EXPECT_EQ(errorKeys, expectedKeys);

    // The JSON form of the same request gives the same rows and errors.
    rapidjson::Document request(rapidjson::kArrayType);
    for (std::string_view key : c.keys) {
      request.PushBack(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()),
                                        request.GetAllocator()),
                       request.GetAllocator());
    }
    const rapidjson::Document answer = h.storage.multiGet(request);
    ASSERT_EQ(answer[1].Size(), got.values.size());
    for (rapidjson::SizeType i = 0; i < answer[1].Size(); ++i) {
      const rapidjson::Value& value = answer[1][i][1];
      EXPECT_EQ(value.IsNull() ? std::nullopt : std::optional<std::string>(value.GetString()), got.values[i]);
    }
    EXPECT_EQ(answer[0].IsNull() ? 0u : answer[0].Size(), got.errors.size());
  }
  // The vanished key is gone from the keys too; the unreadable one stays.
  EXPECT_EQ(h.run("getAllKeys").find("gone"), std::string::npos);
  EXPECT_NE(h.run("getAllKeys").find("bad"), std::string::npos);
}

TEST_F(MultiGetValuesTest, SetupFailureAnswersOnlyTheError) {
  h.reopen();
  fs::remove_all(h.dir);
  h.files->failOn(Op::kCreateDirectories, "", EACCES);
  const std::string_view keys[] = {"a"};
  const MultiGetValues got = h.storage.multiGetValues(keys);
  ASSERT_TRUE(got.setupError);
  EXPECT_EQ(got.setupError->message(), std::string(kCreateDirectoryMessage) + "injected: Permission denied");
  EXPECT_TRUE(got.values.empty());
  EXPECT_TRUE(got.errors.empty());
}

}  // namespace
}  // namespace quorvi::stringstore
