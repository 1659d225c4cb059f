// The string storage's six operations on arguments decoded from the fuzz input,
// run one after another on one storage directory and checked against a plain
// map of what must be stored.
//
// Input: a sequence of operations, each one byte (the operation) followed by its
// arguments; entries and keys are drawn from a small pool (so that operations
// meet each other's keys: case variants, a NUL inside, text outside the Basic
// Multilingual Plane) or taken from the input, and may be of the wrong kind
// (numbers, null, arrays of the wrong size, empty keys). Values are short,
// around the inline limit, JSON objects, or taken from the input. Texts are
// made valid UTF-8 first: the bundle can pass nothing else.
//
// After every operation: the answer has its documented shape, one error per
// rejected entry or key and no other; multiGet and getAllKeys answer what the
// map holds; on disk the manifest holds every key (inline values at most 1024
// UTF-16 code units, longer ones marked null with their value file present) and
// no value file or temporary file is left that nothing refers to. Reopening the
// directory with an empty cache (also an operation) sees the same.

#include <rapidjson/document.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "stringstore/error_object.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"

namespace quorvi::fuzz {
namespace {

using rapidjson::Document;
using rapidjson::Value;
using stringstore::StringStorage;
using Allocator = Document::AllocatorType;
using Model = std::map<std::string, std::string>;

// `bytes` with every byte that does not start a well-formed UTF-8 sequence
// replaced by '?'.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool taken = false;
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (stringstore::isValidUtf8(bytes.substr(i, n))) {
        out.append(bytes.substr(i, n));
        i += n;
        taken = true;
        break;
      }
    }
    if (!taken) {
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

std::string text(const Value& value) { return {value.GetString(), value.GetStringLength()}; }

Value textValue(std::string_view s, Allocator& allocator) {
  return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator);
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

class Decoder {
 public:
  explicit Decoder(InputReader& in) : in_(in) {}

  std::string key() {
    static const std::string_view kPool[] = {"a", "b", "A", "key", std::string_view("k\0x", 3),
                                             "k", "\xC3\xA9", "\xF0\x9F\x98\x80", "manifest.json"};
    const std::uint8_t choice = in_.takeByte();
    if (choice % 4 == 3) {
      std::string taken = validUtf8(in_.takeShortText());
      return taken.empty() ? std::string("k") : taken;
    }
    return std::string(kPool[choice % std::size(kPool)]);
  }

  std::string value() {
    const std::uint8_t choice = in_.takeByte();
    switch (choice % 8) {
      case 0: return "";
      case 1: return validUtf8(in_.takeShortText());
      case 2: return validUtf8(in_.takeText(4096));
      case 3: {
        // Around the inline limit of 1024 UTF-16 code units.
        const std::size_t n = 1020 + in_.takeBelow(10);
        return repeat("v", n);
      }
      case 4: {
        // Characters outside the Basic Multilingual Plane count two units each.
        const std::size_t n = 508 + in_.takeBelow(10);
        return repeat("\xF0\x9F\x98\x80", n);
      }
      case 5: {
        static const char* const kObjects[] = {
            R"({"a":1})", R"({"b":{"c":2}})", R"({"a":1,"b":{"d":3}})", R"({})",
            R"({"a":[1,2],"b":null})", R"({"a":{"x":"y"}})", R"([1,2])", R"(7)", R"("t")", "{not json"};
        return kObjects[in_.takeBelow(std::size(kObjects))];
      }
      case 6: return "{\"a\":\"" + repeat("w", 1100) + "\"}";
      default: return validUtf8(in_.takeShortText());
    }
  }

  // A key argument, possibly of the wrong kind. Sets `valid` when it is a key.
  Value keyArgument(Allocator& allocator, bool& valid) {
    const std::uint8_t kind = in_.takeByte();
    valid = false;
    switch (kind % 16) {
      case 0: return Value(static_cast<int>(in_.takeByte()));
      case 1: return Value(rapidjson::kNullType);
      case 2: return Value(rapidjson::kArrayType);
      case 3: return textValue("", allocator);
      default: {
        valid = true;
        return textValue(key(), allocator);
      }
    }
  }

  // An entry of multiSet/multiMerge, possibly malformed. Sets `valid` when it is
  // [key, text].
  Value entry(Allocator& allocator, bool merge, bool& valid) {
    const std::uint8_t shape = in_.takeByte();
    valid = false;
    Value out(rapidjson::kArrayType);
    switch (shape % 16) {
      case 0: return textValue("not an entry", allocator);
      case 1: return out;  // []
      case 2: {
        bool keyValid = false;
        out.PushBack(keyArgument(allocator, keyValid), allocator);
        return out;  // [key]
      }
      case 3: {
        bool keyValid = false;
        out.PushBack(keyArgument(allocator, keyValid), allocator);
        out.PushBack(textValue("x", allocator), allocator);
        out.PushBack(textValue("y", allocator), allocator);
        return out;  // three elements
      }
      case 4: {
        bool keyValid = false;
        out.PushBack(keyArgument(allocator, keyValid), allocator);
        out.PushBack(Value(in_.takeByte()), allocator);
        return out;  // a value that is not a text
      }
      default: {
        bool keyValid = false;
        out.PushBack(keyArgument(allocator, keyValid), allocator);
        const std::string v = merge && in_.takeByte() % 2 == 0 ? objectText() : value();
        out.PushBack(textValue(v, allocator), allocator);
        valid = keyValid;
        return out;
      }
    }
  }

 private:
  std::string objectText() {
    static const char* const kObjects[] = {R"({"a":2})", R"({"b":{"c":2}})", R"({"a":{"n":1}})",
                                           R"({"z":[3]})", R"({})", R"({"a":1,"b":2})"};
    return kObjects[in_.takeBelow(std::size(kObjects))];
  }

  InputReader& in_;
};

StringStorage openStorage(const std::filesystem::path& directory) {
  stringstore::StorageOptions options;
  options.directory = directory;
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  options.shared = std::make_shared<stringstore::SharedState>();
  return StringStorage(std::move(options));
}

// The number of error objects in an errors member (null: none).
std::size_t errorCount(const Value& errors, const Document& answer) {
  if (errors.IsNull()) return 0;
  QUORVI_FUZZ_CHECK(errors.IsArray() && errors.Size() > 0, "errors: " + stringstore::toJson(answer));
  for (const auto& error : errors.GetArray()) {
    QUORVI_FUZZ_CHECK(error.IsObject() && error.HasMember("message"), "error: " + stringstore::toJson(error));
  }
  return errors.Size();
}

std::map<std::string, std::optional<std::string>> readBack(StringStorage& storage, const Model& model,
                                                           const std::vector<std::string>& extraKeys) {
  Document request(rapidjson::kArrayType);
  std::vector<std::string> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  keys.insert(keys.end(), extraKeys.begin(), extraKeys.end());
  for (const std::string& k : keys) request.PushBack(textValue(k, request.GetAllocator()), request.GetAllocator());
  Document answer = storage.multiGet(request);
  QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 2 && answer[1].IsArray() && answer[1].Size() == keys.size(),
                    "multiGet: " + stringstore::toJson(answer));
  QUORVI_FUZZ_CHECK(answer[0].IsNull(), "multiGet reported " + stringstore::toJson(answer[0]));
  std::map<std::string, std::optional<std::string>> out;
  for (rapidjson::SizeType i = 0; i < answer[1].Size(); ++i) {
    const Value& row = answer[1][i];
    QUORVI_FUZZ_CHECK(row.IsArray() && row.Size() == 2 && row[0].IsString() && text(row[0]) == keys[i] &&
                          (row[1].IsNull() || row[1].IsString()),
                      "row: " + stringstore::toJson(row));
    out[keys[i]] = row[1].IsNull() ? std::nullopt : std::optional(text(row[1]));
  }
  return out;
}

void checkKeysAndValues(StringStorage& storage, const Model& model, const std::string& where) {
  Document all = storage.getAllKeys();
  QUORVI_FUZZ_CHECK(all.IsArray() && all.Size() == 2 && all[0].IsNull() && all[1].IsArray(),
                    where + " getAllKeys: " + stringstore::toJson(all));
  std::vector<std::string> keys;
  for (const auto& k : all[1].GetArray()) keys.push_back(text(k));
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> expected;
  for (const auto& [k, v] : model) expected.push_back(k);
  QUORVI_FUZZ_CHECK(keys == expected, where + ": keys " + stringstore::toJson(all[1]));

  const auto values = readBack(storage, model, {"never-stored"});
  for (const auto& [k, v] : model) {
    QUORVI_FUZZ_CHECK(values.at(k) == v, where + ": value of \"" + printable(k) + "\"");
  }
  // The probe key may itself be among the fuzzed keys; then the model says what it holds.
  if (model.count("never-stored") == 0) {
    QUORVI_FUZZ_CHECK(!values.at("never-stored"), where + ": a key that was never stored has a value");
  }
}

// The directory as the files say: the manifest's members and the value files.
void checkDisk(const std::filesystem::path& directory, const Model& model, const std::string& where) {
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) {
    QUORVI_FUZZ_CHECK(model.empty(), where + ": no directory but stored keys");
    return;
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    files.insert(entry.path().filename().string());
  }
  const bool hasManifest = files.erase(std::string(stringstore::kManifestFileName)) > 0;
  if (!hasManifest) {
    QUORVI_FUZZ_CHECK(model.empty() && files.empty(), where + ": files without a manifest");
    return;
  }
  Document manifest;
  const std::string content = readFile(directory / stringstore::kManifestFileName);
  manifest.Parse(content.data(), content.size());
  QUORVI_FUZZ_CHECK(!manifest.HasParseError() && manifest.IsObject(), where + ": manifest " + printable(content));
  QUORVI_FUZZ_CHECK(manifest.MemberCount() == model.size(), where + ": manifest " + printable(content));
  for (const auto& member : manifest.GetObject()) {
    const std::string k = text(member.name);
    auto it = model.find(k);
    QUORVI_FUZZ_CHECK(it != model.end(), where + ": manifest holds \"" + printable(k) + "\"");
    const bool inlineValue = stringstore::utf16Length(it->second) <= stringstore::kInlineLimit;
    if (inlineValue) {
      QUORVI_FUZZ_CHECK(member.value.IsString() && text(member.value) == it->second,
                        where + ": inline value of \"" + printable(k) + "\"");
    } else {
      QUORVI_FUZZ_CHECK(member.value.IsNull(), where + ": long value of \"" + printable(k) + "\" inline");
      const std::string name = stringstore::valueFileName(k);
      QUORVI_FUZZ_CHECK(files.erase(name) == 1, where + ": no value file for \"" + printable(k) + "\"");
      QUORVI_FUZZ_CHECK(readFile(directory / name) == it->second, where + ": value file of \"" + printable(k) + "\"");
    }
  }
  std::string left;
  for (const std::string& f : files) left += " " + f;
  QUORVI_FUZZ_CHECK(files.empty(), where + ": files nothing refers to:" + left);
}

int stringstoreOperationsTarget(const std::uint8_t* data, std::size_t size) {
  silenceLog();
  InputReader in({data, size});
  Decoder decode(in);
  const std::filesystem::path root = freshDirectory(scratchDirectory() / "operations");
  const std::filesystem::path directory = root / "storage";
  std::optional<StringStorage> storage = openStorage(directory);
  Model model;

  for (int step = 0; step < 24 && !in.empty(); ++step) {
    const std::uint8_t op = in.takeByte() % 7;
    const std::string where = "step " + std::to_string(step) + " op " + std::to_string(op);
    const std::size_t count = in.takeBelow(5);
    Document args(rapidjson::kArrayType);
    auto& allocator = args.GetAllocator();
    switch (op) {
      case 0: {  // multiGet
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i) keys.push_back(decode.key());
        const auto values = readBack(*storage, model, keys);
        for (const std::string& k : keys) {
          auto it = model.find(k);
          QUORVI_FUZZ_CHECK(values.at(k) == (it == model.end() ? std::nullopt : std::optional(it->second)),
                            where + ": multiGet \"" + printable(k) + "\"");
        }
        break;
      }
      case 1:
      case 2: {  // multiSet, multiMerge
        const bool merge = op == 2;
        std::size_t invalid = 0;
        std::vector<std::pair<std::string, std::string>> valid;
        for (std::size_t i = 0; i < count; ++i) {
          bool ok = false;
          Value entry = decode.entry(allocator, merge, ok);
          if (ok) {
            valid.emplace_back(text(entry[0]), text(entry[1]));
          } else {
            ++invalid;
          }
          args.PushBack(entry, allocator);
        }
        Document answer = merge ? storage->multiMerge(args) : storage->multiSet(args);
        QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 1, where + ": " + stringstore::toJson(answer));
        const std::size_t errors = errorCount(answer[0], answer);
        if (!merge) {
          QUORVI_FUZZ_CHECK(errors == invalid, where + ": multiSet " + stringstore::toJson(answer));
          for (const auto& [k, v] : valid) model[k] = v;
          break;
        }
        // A merge onto a stored value that is not a JSON object reports an
        // error and changes nothing; the merged result is read back below.
        QUORVI_FUZZ_CHECK(errors >= invalid && errors <= invalid + valid.size(),
                          where + ": multiMerge " + stringstore::toJson(answer));
        std::vector<std::string> merged;
        for (const auto& [k, v] : valid) {
          if (model.find(k) == model.end()) model[k] = v;  // stored unparsed
          merged.push_back(k);
        }
        const auto values = readBack(*storage, model, {});
        for (const std::string& k : merged) {
          QUORVI_FUZZ_CHECK(values.at(k).has_value(), where + ": merged key \"" + printable(k) + "\" lost");
          if (*values.at(k) != model[k]) {
            Document parsed;
            parsed.Parse(values.at(k)->data(), values.at(k)->size());
            QUORVI_FUZZ_CHECK(!parsed.HasParseError() && parsed.IsObject(),
                              where + ": merge stored " + printable(*values.at(k)));
            model[k] = *values.at(k);
          }
        }
        break;
      }
      case 3: {  // multiRemove
        std::size_t invalid = 0;
        std::vector<std::string> valid;
        for (std::size_t i = 0; i < count; ++i) {
          bool ok = false;
          Value key = decode.keyArgument(allocator, ok);
          if (ok) {
            valid.push_back(text(key));
          } else {
            ++invalid;
          }
          args.PushBack(key, allocator);
        }
        Document answer = storage->multiRemove(args);
        QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 1 && errorCount(answer[0], answer) == invalid,
                          where + ": multiRemove " + stringstore::toJson(answer));
        for (const std::string& k : valid) model.erase(k);
        break;
      }
      case 4: {  // clear
        Document answer = storage->clear();
        QUORVI_FUZZ_CHECK(answer.IsArray() && answer.Size() == 1 && answer[0].IsNull(),
                          where + ": clear " + stringstore::toJson(answer));
        model.clear();
        break;
      }
      case 5:  // getAllKeys, and every value
        checkKeysAndValues(*storage, model, where);
        break;
      default:  // a new instance with an empty cache, as after a restart
        storage.reset();
        storage = openStorage(directory);
        break;
    }
    checkDisk(directory, model, where);
  }
  storage = openStorage(directory);
  checkKeysAndValues(*storage, model, "after reopening");
  return 0;
}

}  // namespace
}  // namespace quorvi::fuzz

QUORVI_FUZZ_TARGET(stringstore_operations, quorvi::fuzz::stringstoreOperationsTarget)
