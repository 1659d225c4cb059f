// The string storage's manifest load: the fuzz input is the content of
// manifest.json in a storage directory of its own.
//
// First the manifest reader alone: text it accepts must serialize to text that
// reads back to the same members, with nothing dropped. Then the storage: a
// manifest it cannot read as UTF-8 text is reported (key "manifest.json") and
// left untouched on disk; otherwise the keys are exactly those of the manifest
// (none when it is not a JSON object), inline values read back as stored, a
// file-held value reads back from its value file (written here for every
// second such key) and a file-held key without a file reads as null and is
// dropped. A change then rewrites the manifest, and a fresh storage on the
// directory sees the same keys and values.

#include <rapidjson/document.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "stringstore/error_object.h"
#include "stringstore/manifest.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"

namespace quorvi::fuzz {
namespace {

using stringstore::Manifest;
using stringstore::StringStorage;
using Stored = std::map<std::string, std::optional<std::string>>;

std::string text(const rapidjson::Value& value) { return {value.GetString(), value.GetStringLength()}; }

Stored membersOf(const Manifest& manifest) {
  Stored out;
  for (const std::string& key : manifest.keys()) out.emplace(key, *manifest.find(key));
  return out;
}

StringStorage openStorage(const std::filesystem::path& directory) {
  stringstore::StorageOptions options;
  options.directory = directory;
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  options.shared = std::make_shared<stringstore::SharedState>();  // nothing cached from before
  return StringStorage(std::move(options));
}

// The keys of a getAllKeys() answer, sorted; checks its shape.
std::vector<std::string> allKeys(StringStorage& storage) {
  rapidjson::Document answer = storage.getAllKeys();
  QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 2 && answer[0].IsNull() && answer[1].IsArray(),
                    "getAllKeys: " + stringstore::toJson(answer));
  std::vector<std::string> keys;
  for (const auto& key : answer[1].GetArray()) keys.push_back(text(key));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The values of `keys` by multiGet(); checks its shape and that nothing failed.
std::vector<std::optional<std::string>> values(StringStorage& storage, const std::vector<std::string>& keys) {
  rapidjson::Document request(rapidjson::kArrayType);
  for (const std::string& key : keys) {
    request.PushBack(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()),
                                      request.GetAllocator()),
                     request.GetAllocator());
  }
  rapidjson::Document answer = storage.multiGet(request);
  QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 2 && answer[0].IsNull() && answer[1].IsArray() &&
                        answer[1].Size() == keys.size(),
                    "multiGet: " + stringstore::toJson(answer));
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const rapidjson::Value& row = answer[1][static_cast<rapidjson::SizeType>(i)];
    QUORVI_FUZZ_CHECK(row.IsArray() && row.Size() == 2 && row[0].IsString() && text(row[0]) == keys[i],
                      "row " + stringstore::toJson(row));
    if (row[1].IsNull()) {
      out.emplace_back();
    } else {
      QUORVI_FUZZ_CHECK(row[1].IsString(), "row " + stringstore::toJson(row));
      out.emplace_back(text(row[1]));
    }
  }
  return out;
}

void checkReader(std::string_view input) {
  const stringstore::ManifestParse parsed = Manifest::parse(input);
  QUORVI_FUZZ_CHECK(parsed.manifest.has_value() == parsed.error.empty(), "error text and result disagree");
  if (!parsed.manifest) return;
  const std::string serialized = parsed.manifest->serialize();
  const stringstore::ManifestParse again = Manifest::parse(serialized);
  QUORVI_FUZZ_CHECK(again.manifest && again.droppedKeys.empty(), "serialized manifest does not read back: " +
                                                                      printable(serialized));
  QUORVI_FUZZ_CHECK(membersOf(*again.manifest) == membersOf(*parsed.manifest),
                    "members changed by a round trip of " + printable(input));
}

int stringstoreManifestTarget(const std::uint8_t* data, std::size_t size) {
  silenceLog();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkReader(input);

  const std::filesystem::path directory = freshDirectory(scratchDirectory() / "manifest");
  const std::filesystem::path manifestPath = directory / stringstore::kManifestFileName;
  writeFile(manifestPath, input);

  // What the storage should find: the manifest as read, after an optional UTF-8
  // byte-order mark, when the text is UTF-8.
  std::string_view body = input;
  const bool otherEncoding = body.starts_with(std::string_view("\xFF\xFE", 2)) ||
                             body.starts_with(std::string_view("\xFE\xFF", 2)) ||
                             body.starts_with(std::string_view("\0\0\xFE\xFF", 4));
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const bool readable = !otherEncoding && stringstore::isValidUtf8(body);

  StringStorage storage = openStorage(directory);
  if (!readable) {
    rapidjson::Document answer = storage.getAllKeys();
    QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 2 && answer[0].IsObject() && answer[1].IsNull(),
                      "unreadable manifest answered " + stringstore::toJson(answer));
    const rapidjson::Value& error = answer[0];
    QUORVI_FUZZ_CHECK(error.HasMember("key") && error["key"].IsString() && text(error["key"]) == "manifest.json",
                      "error key: " + stringstore::toJson(error));
    QUORVI_FUZZ_CHECK(!storage.manifestLoaded(), "manifest marked loaded after a failed read");
    QUORVI_FUZZ_CHECK(readFile(manifestPath) == input, "unreadable manifest was changed");
    return 0;
  }

  const stringstore::ManifestParse parsed = Manifest::parse(body);
  Stored expected = parsed.manifest ? membersOf(*parsed.manifest) : Stored{};
  if (skippingKnownFault("F1")) {
    // F1: text that is not UTF-8 once unescaped (a lone surrogate) is written
    // back raw and makes the manifest unreadable.
    for (const auto& [key, member] : expected) {
      if (!stringstore::isValidUtf8(key) || (member && !stringstore::isValidUtf8(*member))) return 0;
    }
  }
  // Every second file-held key gets a value file; the others have lost theirs.
  std::map<std::string, std::string> files;
  bool write = false;
  for (const auto& [key, member] : expected) {
    if (member) continue;
    write = !write;
    const std::string name = stringstore::valueFileName(key);
    if (write && files.find(name) == files.end()) {
      files.emplace(name, "long value of " + printable(key));
      writeFile(directory / name, files[name]);
    }
  }

  std::vector<std::string> keys;
  for (const auto& [key, member] : expected) keys.push_back(key);
  QUORVI_FUZZ_CHECK(allKeys(storage) == keys, "keys differ from the manifest " + printable(body));

  const std::vector<std::optional<std::string>> got = values(storage, keys);
  Stored remaining;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::optional<std::string>& member = expected[keys[i]];
    std::optional<std::string> want = member;
    if (!member) {
      auto file = files.find(stringstore::valueFileName(keys[i]));
      if (file != files.end()) want = file->second;
    }
    QUORVI_FUZZ_CHECK(got[i] == want, "value of \"" + printable(keys[i]) + "\"");
    if (want) remaining.emplace(keys[i], want);
  }
  std::vector<std::string> remainingKeys;
  for (const auto& [key, value] : remaining) remainingKeys.push_back(key);
  QUORVI_FUZZ_CHECK(allKeys(storage) == remainingKeys, "keys without value files were not dropped");

  // A change writes the manifest; a fresh storage reads the same back.
  rapidjson::Document pairs;
  pairs.Parse(R"([["fuzz-extra","x"]])");
  rapidjson::Document answer = storage.multiSet(pairs);
  QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 1 && answer[0].IsNull(),
                    "multiSet: " + stringstore::toJson(answer));
  remaining["fuzz-extra"] = "x";
  remainingKeys.clear();
  for (const auto& [key, value] : remaining) remainingKeys.push_back(key);

  StringStorage reopened = openStorage(directory);
  QUORVI_FUZZ_CHECK(allKeys(reopened) == remainingKeys, "keys after reopening");
  const std::vector<std::optional<std::string>> reread = values(reopened, remainingKeys);
  for (std::size_t i = 0; i < remainingKeys.size(); ++i) {
    QUORVI_FUZZ_CHECK(reread[i] == remaining[remainingKeys[i]],
                      "value of \"" + printable(remainingKeys[i]) + "\" after reopening");
  }
  return 0;
}

}  // namespace
}  // namespace quorvi::fuzz

QUORVI_FUZZ_TARGET(stringstore_manifest, quorvi::fuzz::stringstoreManifestTarget)
