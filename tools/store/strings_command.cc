// `quorvi-store strings ...`: inspect and edit a string storage directory, for
// example one copied off a device. keys, get and dump only read: they go through
// a read-only file layer, so they never create, migrate, mark or rewrite anything.
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "stringstore/error_object.h"
#include "stringstore/file_layer.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tools/store/commands.h"

namespace quorvi::tools {
namespace {
namespace fs = std::filesystem;
using stringstore::StringStorage;

enum class Access { kReadOnly, kReadWrite };

StringStorage openStorage(const std::string& dir, Access access) {
  stringstore::StorageOptions options;
  options.directory = dir;
  // A folder under inspection keeps whatever backup marking it has.
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  auto posix = std::make_shared<stringstore::PosixFileLayer>();
  if (access == Access::kReadOnly) {
    options.files = std::make_shared<stringstore::ReadOnlyFileLayer>(posix);
  } else {
    options.files = posix;
  }
  options.shared = std::make_shared<stringstore::SharedState>();
  return StringStorage(std::move(options));
}

rapidjson::Document textArray(const std::vector<std::string>& texts) {
  rapidjson::Document array(rapidjson::kArrayType);
  for (const std::string& text : texts) {
    array.PushBack(rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), array.GetAllocator()),
                   array.GetAllocator());
  }
  return array;
}

// Prints every error object of `errors` (an array or null) to stderr; true when there were any.
bool reportErrors(std::string_view command, const rapidjson::Value& errors) {
  if (errors.IsNull()) return false;
  if (errors.IsArray()) {
    for (const auto& error : errors.GetArray()) {
      std::cerr << "quorvi-store: strings " << command << ": " << stringstore::toJson(error) << "\n";
    }
  } else {
    std::cerr << "quorvi-store: strings " << command << ": " << stringstore::toJson(errors) << "\n";
  }
  return true;
}

bool requireDirectory(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  std::cerr << "quorvi-store: no string storage directory at \"" << dir << "\"\n";
  return false;
}

bool requireUtf8(std::string_view what, const std::string& text) {
  if (stringstore::isValidUtf8(text)) return true;
  std::cerr << "quorvi-store: the " << what << " is not valid UTF-8 text\n";
  return false;
}

// Every stored key, sorted; nothing when the storage reported an error.
std::optional<std::vector<std::string>> allKeys(StringStorage& storage, std::string_view command) {
  const rapidjson::Document result = storage.getAllKeys();
  if (reportErrors(command, result[0])) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& key : result[1].GetArray()) keys.emplace_back(key.GetString(), key.GetStringLength());
  std::sort(keys.begin(), keys.end());
  return keys;
}

int runKeys(const std::string& dir) {
  if (!requireDirectory(dir)) return 1;
  StringStorage storage = openStorage(dir, Access::kReadOnly);
  const auto keys = allKeys(storage, "keys");
  if (!keys) return 1;
  for (const std::string& key : *keys) std::cout << key << "\n";
  return 0;
}

int runGet(const std::string& dir, const std::string& key) {
  if (!requireDirectory(dir)) return 1;
  StringStorage storage = openStorage(dir, Access::kReadOnly);
  const rapidjson::Document result = storage.multiGet(textArray({key}));
  if (reportErrors("get", result[0])) return 1;
  const rapidjson::Value& value = result[1][0][1];
  if (value.IsNull()) {
    std::cerr << "quorvi-store: no value stored under the key \"" << key << "\"\n";
    return 1;
  }
  std::cout.write(value.GetString(), value.GetStringLength());
  std::cout << "\n";
  return 0;
}

int runDump(const std::string& dir) {
  if (!requireDirectory(dir)) return 1;
  StringStorage storage = openStorage(dir, Access::kReadOnly);
  const auto keys = allKeys(storage, "dump");
  if (!keys) return 1;
  const rapidjson::Document result = storage.multiGet(textArray(*keys));
  if (reportErrors("dump", result[0])) return 1;
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  writer.StartObject();
  for (const auto& row : result[1].GetArray()) {
    if (row[1].IsNull()) continue;  // its value file has vanished: not stored
    writer.Key(row[0].GetString(), row[0].GetStringLength());
    writer.String(row[1].GetString(), row[1].GetStringLength());
  }
  writer.EndObject();
  std::cout.write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
  std::cout << "\n";
  return 0;
}

int runSet(const std::string& dir, const std::string& key, const std::string& value) {
  if (!requireUtf8("key", key) || !requireUtf8("value", value)) return 2;
  StringStorage storage = openStorage(dir, Access::kReadWrite);
  rapidjson::Document pairs(rapidjson::kArrayType);
  rapidjson::Document entry = textArray({key, value});
  pairs.PushBack(rapidjson::Value(entry, pairs.GetAllocator()), pairs.GetAllocator());
  const rapidjson::Document result = storage.multiSet(pairs);
  return reportErrors("set", result[0]) ? 1 : 0;
}

int runRemove(const std::string& dir, const std::string& key) {
  if (!requireDirectory(dir)) return 1;
  StringStorage storage = openStorage(dir, Access::kReadWrite);
  const rapidjson::Document result = storage.multiRemove(textArray({key}));
  return reportErrors("remove", result[0]) ? 1 : 0;
}

int runClear(const std::string& dir) {
  StringStorage storage = openStorage(dir, Access::kReadWrite);
  const rapidjson::Document result = storage.clear();
  return reportErrors("clear", result[0]) ? 1 : 0;
}

}  // namespace

void addStringsCommands(CLI::App& app, int& exitCode) {
  CLI::App* strings = app.add_subcommand("strings", "Inspect and edit a string storage directory");
  strings->require_subcommand(1);

  // Options outlive parsing: the callbacks run after app.parse() has filled them.
  auto dir = std::make_shared<std::string>();
  auto key = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  auto addDir = [dir](CLI::App* command) {
    command->add_option("--dir", *dir, "The storage directory (the folder holding manifest.json)")->required();
  };

  CLI::App* keys = strings->add_subcommand("keys", "List every stored key, one per line (reads only)");
  addDir(keys);
  keys->callback([&exitCode, dir] { exitCode = runKeys(*dir); });

  CLI::App* get = strings->add_subcommand("get", "Print the value stored under KEY (reads only)");
  get->add_option("KEY", *key, "The key")->required();
  addDir(get);
  get->callback([&exitCode, dir, key] { exitCode = runGet(*dir, *key); });

  CLI::App* set = strings->add_subcommand("set", "Store VALUE under KEY");
  set->add_option("KEY", *key, "The key")->required();
  set->add_option("VALUE", *value, "The value")->required();
  addDir(set);
  set->callback([&exitCode, dir, key, value] { exitCode = runSet(*dir, *key, *value); });

  CLI::App* remove = strings->add_subcommand("remove", "Remove KEY and its value");
  remove->add_option("KEY", *key, "The key")->required();
  addDir(remove);
  remove->callback([&exitCode, dir, key] { exitCode = runRemove(*dir, *key); });

  CLI::App* clear = strings->add_subcommand("clear", "Delete the storage directory with everything in it");
  addDir(clear);
  clear->callback([&exitCode, dir] { exitCode = runClear(*dir); });

  CLI::App* dump = strings->add_subcommand("dump", "Print every key and value as one JSON object (reads only)");
  addDir(dump);
  dump->callback([&exitCode, dir] { exitCode = runDump(*dir); });
}

}  // namespace quorvi::tools
