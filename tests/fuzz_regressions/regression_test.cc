// Faults found by the fuzz targets, each pinned to the smallest input that
// shows it and to the behaviour that must hold instead. The inputs themselves
// are kept in inputs/<target>/ and replayed by corpus_replay_test.cc.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attribution/configuration.h"
#include "util/log/log_sink.h"
#include "platform/sdk/recording_air_bridge.h"
#include "platform/uikit/value.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/support/temp_dir.h"

namespace quorvi::fuzz {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

stringstore::StringStorage openStorage(const fs::path& directory) {
  stringstore::StorageOptions options;
  options.directory = directory;
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  options.shared = std::make_shared<stringstore::SharedState>();
  return stringstore::StringStorage(std::move(options));
}

std::string json(const rapidjson::Value& value) { return stringstore::toJson(value); }

// F1: text that is not UTF-8 once unescaped (a lone surrogate in the manifest,
// or bytes handed to the C++ API) must not reach the disk: the manifest written
// afterwards has to stay readable, with every other key in it.
TEST(FuzzRegressionTest, LoneSurrogateInManifestDoesNotBrickTheStorage) {
  struct Case {
    const char* name;
    std::string manifest;  // written before opening; empty: none
    std::string pairs;     // the multiSet that follows
  };
  const Case cases[] = {
      {"escaped lone surrogate value", R"({"k":"\udc00","other":"kept"})", R"([["new","v"]])"},
      {"escaped lone surrogate name", R"({"\udc00":"x","other":"kept"})", R"([["new","v"]])"},
      {"value bytes not UTF-8", R"({"other":"kept"})", "[[\"new\",\"v\"],[\"bad\",\"\xED\xB0\x80\"]]"},
  };
  log::ScopedCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path storageDir = dir.path() / "storage";
    fs::create_directories(storageDir);
    std::ofstream(storageDir / "manifest.json", std::ios::binary) << c.manifest;
    {
      stringstore::StringStorage storage = openStorage(storageDir);
      rapidjson::Document pairs;
      pairs.Parse(c.pairs.data(), c.pairs.size());
      ASSERT_FALSE(pairs.HasParseError());
      (void)storage.multiSet(pairs);
    }
    stringstore::StringStorage reopened = openStorage(storageDir);
    rapidjson::Document keys = reopened.getAllKeys();
    ASSERT_TRUE(keys.IsArray() && keys.Size() == 2);
    EXPECT_TRUE(keys[0].IsNull()) << "the storage no longer loads: " << json(keys);
    EXPECT_TRUE(stringstore::isValidUtf8(readAll(storageDir / "manifest.json")));
    rapidjson::Document request;
    request.Parse(R"(["other","new"])");
    rapidjson::Document rows = reopened.multiGet(request);
    EXPECT_EQ(json(rows), R"([null,[["other","kept"],["new","v"]]])");
  }
}

// F2: numbers whose significand is zero before a large exponent, and some
// integers above 64 bits, came out of the JSON reader as unrelated values.
TEST(FuzzRegressionTest, JsonNumbersParseToTheirValue) {
  const std::pair<const char*, double> cases[] = {
      {"[0e300]", 0.0},
      {"[0.0e300]", 0.0},
      {"[-0.000E+250]", 0.0},
      {"[184467440737095516155]", 184467440737095516155.0},
      {"[1e20]", 1e20},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::optional<uikit::Value> parsed = uikit::parseJson(text);
    ASSERT_TRUE(parsed && parsed->isArray() && parsed->array().size() == 1);
    const uikit::Value& number = parsed->array().front();
    ASSERT_TRUE(number.isNumber());
    EXPECT_DOUBLE_EQ(number.numberValue(), expected);
  }
}

// F2 as the configuration sees it: the timeouts follow the numbers written.
TEST(FuzzRegressionTest, ConfigurationTimeoutsFromUnusualNumbers) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"sessionTimeoutSeconds": 0e300})", {"AirBridge.setSessionTimeout: 0", "AirBridge.setLogLevel: 3"}},
      {R"({"sessionTimeoutSeconds": 184467440737095516155})",
       {"AirBridge.setSessionTimeout: 2147483647000", "AirBridge.setLogLevel: 3"}},
      {R"({"trackingAuthorizeTimeoutSeconds": 184467440737095516155})",
       {"setting.setTrackingAuthorizeTimeout: 18446744073709551615", "AirBridge.setLogLevel: 3"}},
  };
  for (const auto& [text, calls] : cases) {
    SCOPED_TRACE(text);
    const std::optional<uikit::Value> config = uikit::parseJson(text);
    ASSERT_TRUE(config && config->isDictionary());
    sdk::RecordingAirBridge sdk;
    attribution::applyConfiguration(sdk, &config->dictionary());
    EXPECT_EQ(sdk.calls(), calls);
  }
}

// F3: nesting must not exhaust the stack; a document too deep to serve is no
// configuration (nullopt), like any other text the reader refuses. Shallow
// nesting still reads.
TEST(FuzzRegressionTest, DeeplyNestedJsonIsRejectedNotACrash) {
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_FALSE(uikit::parseJson(deep).has_value());
  const std::string deepObject = std::string(depth, '[') + "{}" + std::string(depth, ']');
  EXPECT_FALSE(uikit::parseJson(deepObject).has_value());
  EXPECT_TRUE(uikit::parseJson(std::string(100, '[') + std::string(100, ']')).has_value());
}

}  // namespace
}  // namespace quorvi::fuzz
