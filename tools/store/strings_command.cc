// `quorvi-store strings ...`: inspect and edit a string storage directory, for
// example one copied off a device. keys, get and dump only read: they go through
// a read-only file layer, so they never create, migrate, mark or rewrite anything.
//
// A manifest.json that does not parse (cut off on a device, say) is reported as
// damaged (exit 3) by the reading commands, and the writing commands refuse it
// unless --force is given, which first copies the folder beside itself: the
// storage would otherwise start a new, empty manifest and drop every key.
// The manifest is judged by the storage's own parser (stringstore/manifest.h).
//
// set, remove and clear only touch a folder that is a string storage folder
// (tools/store/store_listing.h: a manifest or value files, nothing else).
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <iostream>
#include <memory>
#include <variant>
#include <string>
#include <vector>

#include "stringstore/error_object.h"
#include "stringstore/file_layer.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "stringstore/manifest.h"
#include "tools/exit_codes.h"
#include "tools/store/commands.h"
#include "tools/store/json_text.h"
#include "tools/store/store_guard.h"
#include "tools/store/store_listing.h"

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

struct StringsArgs {
  std::string dir;
  std::string key;
  std::optional<std::string> value;
  std::string valueFile;
  bool json = false;
  bool nulSeparated = false;
  bool raw = false;
  bool force = false;
  bool noBackup = false;
  bool create = false;
};


void writeOut(const std::string& text) { std::cout.write(text.data(), static_cast<std::streamsize>(text.size())); }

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

// Why the folder's manifest.json is damaged (does not parse as the storage
// parses it, or cannot be read), or nothing when it is sound or absent.
std::optional<std::string> manifestDamage(const std::string& dir) {
  const fs::path path = fs::path(dir) / stringstore::kManifestFileName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path.string() + ": " + std::strerror(errno);
  std::ostringstream text;
  text << in.rdbuf();
  const stringstore::ManifestParse parse = stringstore::Manifest::parse(text.str());
  if (parse.manifest) return std::nullopt;
  return "the manifest " + path.string() + " is damaged (" + parse.error + ")";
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

// The keys among `keys` whose value is missing (a long value whose value file
// is gone): the storage reads them as stored but without a value. Sorted.
std::vector<std::string> keysWithoutValue(StringStorage& storage, const std::vector<std::string>& keys,
                                          std::string_view command, bool& failed) {
  std::vector<std::string> missing;
  const rapidjson::Document result = storage.multiGet(textArray(keys));
  if (reportErrors(command, result[0])) {
    failed = true;
    return missing;
  }
  for (const auto& row : result[1].GetArray()) {
    if (row[1].IsNull()) missing.emplace_back(row[0].GetString(), row[0].GetStringLength());
  }
  return missing;
}

// One warning per key whose value file is missing; true when there was one.
bool warnMissingValues(const StringsArgs& args, const std::vector<std::string>& missing) {
  for (const std::string& key : missing) {
    warn("the value of key \"" + key + "\" is missing: the manifest names it but its value file in " + args.dir +
         " is gone (damaged storage)");
  }
  return !missing.empty();
}

// The checks before reading: a folder, with a manifest that parses.
std::optional<int> checkForReading(const std::string& dir) {
  if (!requireDirectory(dir)) return kExitFailed;
  if (auto damage = manifestDamage(dir)) {
    return fail(kExitDamaged, *damage + "; its keys cannot be read (nothing was changed)");
  }
  return std::nullopt;
}

// The exit status when a writing command must not write in the folder: one
// of its entries is a symbolic link (a write would change or drop the file it
// leads to, which the command was not given). A --dir that is itself a link
// is the folder named. Nothing when the folder's files are its own.
std::optional<int> checkLinks(const StringsArgs& args) {
  std::error_code ec;
  if (!fs::is_directory(args.dir, ec)) return std::nullopt;  // the folder checks name it
  std::vector<fs::path> entries;
  fs::directory_iterator entry(args.dir, ec);
  for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) entries.push_back(entry->path());
  if (ec) return fail(kExitFailed, "cannot read " + args.dir + ": " + ec.message());
  if (auto link = linkedStoreFile(args.dir, entries)) {
    return fail(kExitFailed, "\"" + args.dir + "\" is not written: " + *link +
                                 "; a write would change a file this command was not given (reading commands "
                                 "follow links; copy the file into place to change it)");
  }
  return std::nullopt;
}

// The checks before writing: a missing or empty folder (created as `mkdir`
// would: only its last component, unless --create), or a string storage
// folder; a damaged manifest only with --force, after a copy of the folder; a
// copy too before a command that removes or rewrites content (`rewrites`),
// unless --no-backup. The copy made goes to `backup`.
std::optional<int> checkForWriting(const StringsArgs& args, bool mustExist, bool rewrites,
                                   std::optional<fs::path>& backup) {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(args.dir, ec));
  if (!exists) {
    if (mustExist) return fail(kExitFailed, "no string storage directory at \"" + args.dir + "\"");
    if (auto problem = prepareFolder(args.dir, args.create)) return fail(kExitFailed, *problem);
    return std::nullopt;
  }
  if (auto code = checkLinks(args)) return *code;
  if (fs::is_directory(args.dir, ec) && fs::is_empty(args.dir, ec) && !mustExist) return std::nullopt;
  std::string why;
  if (!isStringStorageFolder(args.dir, &why)) {
    return fail(kExitFailed, "refusing to touch \"" + args.dir + "\", which is not a string storage folder: " + why);
  }
  if (auto damage = manifestDamage(args.dir)) {
    if (!args.force) {
      return fail(kExitDamaged, *damage + ". Nothing was written: the storage would start a new manifest and lose "
                                          "every key. Copy the folder first, or give --force (which keeps a copy)");
    }
    if (args.noBackup) {
      warn(*damage + "; writing anyway (--force); no copy kept (--no-backup)");
      return std::nullopt;
    }
    std::string error;
    auto copy = backupFolder(args.dir, backupSuffix({args.dir}), error);
    if (!copy) return fail(kExitFailed, "cannot keep a copy before writing, so nothing was written: " + error);
    warn(*damage + "; writing anyway (--force); the folder as it was is kept in " + copy->string());
    backup = *copy;
    return std::nullopt;
  }
  if (rewrites && !args.noBackup) {
    std::string error;
    auto copy = backupFolder(args.dir, backupSuffix({args.dir}), error);
    if (!copy) {
      return fail(kExitFailed, "cannot keep a copy of \"" + args.dir + "\" before changing it, so nothing was written: " +
                                   error + " (give --no-backup to write without one)");
    }
    backup = *copy;
  }
  return std::nullopt;
}

// What a writing command did: one line (and the backup line), or one JSON
// object with --json.
void printDone(const StringsArgs& args, const std::string& command, const std::string& text,
               const std::optional<fs::path>& backup) {
  std::string out;
  if (args.json) {
    out = "{\"command\":" + jsonString(command) + ",\"dir\":" + jsonString(args.dir);
    if (command != "clear") out += ",\"key\":" + jsonString(args.key);
    out += ",\"backup\":" + (backup ? jsonString(backup->string()) : std::string("null")) + "}\n";
  } else {
    out = text + "\n";
    if (backup) out += "backup of the folder as it was: " + backup->string() + "\n";
  }
  writeOut(out);
}

// Whether `key` is stored in the folder (read through the read-only layer).
bool storesKey(const StringsArgs& args, const std::string& key) {
  std::error_code ec;
  if (!fs::is_directory(args.dir, ec)) return false;
  StringStorage storage = openStorage(args.dir, Access::kReadOnly);
  const auto keys = allKeys(storage, "set");
  return keys && std::find(keys->begin(), keys->end(), key) != keys->end();
}

int runKeys(const StringsArgs& args) {
  if (auto code = checkForReading(args.dir)) return *code;
  StringStorage storage = openStorage(args.dir, Access::kReadOnly);
  const auto keys = allKeys(storage, "keys");
  if (!keys) return kExitFailed;
  bool failed = false;
  const auto missing = keysWithoutValue(storage, *keys, "keys", failed);
  if (failed) return kExitFailed;
  std::string out;
  if (args.json) {
    out = "[";
    for (std::size_t i = 0; i < keys->size(); ++i) {
      if (i > 0) out += ",";
      appendJsonString(out, (*keys)[i]);
    }
    out += "]\n";
  } else {
    for (const std::string& key : *keys) {
      out += key;
      out.push_back(args.nulSeparated ? '\0' : '\n');
    }
  }
  writeOut(out);
  return warnMissingValues(args, missing) ? kExitDamaged : kExitOk;
}

int runGet(const StringsArgs& args) {
  if (auto code = checkForReading(args.dir)) return *code;
  StringStorage storage = openStorage(args.dir, Access::kReadOnly);
  // Listed before the read: a read that finds no value file drops the key.
  const auto keys = allKeys(storage, "get");
  const rapidjson::Document result = storage.multiGet(textArray({args.key}));
  if (reportErrors("get", result[0])) return kExitFailed;
  const rapidjson::Value& value = result[1][0][1];
  if (value.IsNull()) {
    if (keys && std::find(keys->begin(), keys->end(), args.key) != keys->end()) {
      warnMissingValues(args, {args.key});
      return kExitDamaged;
    }
    return fail(kExitFailed, "no value stored under the key \"" + args.key + "\"");
  }
  const std::string text(value.GetString(), value.GetStringLength());
  if (args.json) {
    writeOut("{\"key\":" + jsonString(args.key) + ",\"value\":" + jsonString(text) + "}\n");
  } else {
    writeOut(args.raw ? text : text + "\n");
  }
  return kExitOk;
}

int runDump(const StringsArgs& args) {
  if (auto code = checkForReading(args.dir)) return *code;
  StringStorage storage = openStorage(args.dir, Access::kReadOnly);
  const auto keys = allKeys(storage, "dump");
  if (!keys) return kExitFailed;
  const rapidjson::Document result = storage.multiGet(textArray(*keys));
  if (reportErrors("dump", result[0])) return kExitFailed;
  std::string out = "{";
  bool first = true;
  std::vector<std::string> missing;
  for (const auto& row : result[1].GetArray()) {
    if (row[1].IsNull()) {
      missing.emplace_back(row[0].GetString(), row[0].GetStringLength());
      continue;
    }
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendJsonString(out, std::string_view(row[0].GetString(), row[0].GetStringLength()));
    out += ": ";
    appendJsonString(out, std::string_view(row[1].GetString(), row[1].GetStringLength()));
  }
  out += first ? "}\n" : "\n}\n";
  writeOut(out);
  return warnMissingValues(args, missing) ? kExitDamaged : kExitOk;
}

// The value to store: the argument, or the text of --value-file ("-": stdin).
std::variant<std::string, int> valueToStore(const StringsArgs& args) {
  if (args.value && !args.valueFile.empty()) return fail(kExitUsage, "give VALUE or --value-file, not both");
  if (!args.value && args.valueFile.empty()) {
    return fail(kExitUsage, "give VALUE or --value-file FILE ('-': standard input)");
  }
  if (args.value) return *args.value;
  std::FILE* file = args.valueFile == "-" ? stdin : std::fopen(args.valueFile.c_str(), "rbe");
  if (file == nullptr) return fail(kExitFailed, "cannot read value file " + args.valueFile + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
  const bool bad = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (bad) return fail(kExitFailed, "cannot read value file " + args.valueFile);
  return bytes;
}

int runSet(const StringsArgs& args) {
  auto given = valueToStore(args);
  if (auto* code = std::get_if<int>(&given)) return *code;
  const std::string& value = std::get<std::string>(given);
  if (!requireUtf8("key", args.key) || !requireUtf8("value", value)) return kExitUsage;
  const bool replaces = storesKey(args, args.key);
  std::optional<fs::path> backup;
  if (auto code = checkForWriting(args, false, replaces, backup)) return *code;
  StringStorage storage = openStorage(args.dir, Access::kReadWrite);
  rapidjson::Document pairs(rapidjson::kArrayType);
  rapidjson::Document entry = textArray({args.key, value});
  pairs.PushBack(rapidjson::Value(entry, pairs.GetAllocator()), pairs.GetAllocator());
  const rapidjson::Document result = storage.multiSet(pairs);
  if (reportErrors("set", result[0])) return kExitFailed;
  printDone(args, "set", "set \"" + args.key + "\" in " + args.dir + (replaces ? " (replacing its value)" : ""), backup);
  return kExitOk;
}

int runRemove(const StringsArgs& args) {
  const bool stored = storesKey(args, args.key);
  std::optional<fs::path> backup;
  if (auto code = checkForWriting(args, true, stored, backup)) return *code;
  if (!stored) return fail(kExitFailed, "no value stored under the key \"" + args.key + "\"");
  StringStorage storage = openStorage(args.dir, Access::kReadWrite);
  const rapidjson::Document result = storage.multiRemove(textArray({args.key}));
  if (reportErrors("remove", result[0])) return kExitFailed;
  printDone(args, "remove", "removed \"" + args.key + "\" from " + args.dir, backup);
  return kExitOk;
}

int runClear(const StringsArgs& args) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(args.dir, ec))) {
    return fail(kExitFailed, "no string storage directory at \"" + args.dir + "\"");
  }
  if (auto code = checkLinks(args)) return *code;
  std::string why;
  if (!isStringStorageFolder(args.dir, &why)) {
    return fail(kExitFailed, "refusing to clear \"" + args.dir + "\", which is not a string storage folder: " + why);
  }
  std::size_t count = 0;
  {
    StringStorage reader = openStorage(args.dir, Access::kReadOnly);
    if (const auto keys = allKeys(reader, "clear")) count = keys->size();
  }
  std::optional<fs::path> backup;
  if (!args.noBackup) {
    std::string error;
    auto copy = backupFolder(args.dir, backupSuffix({args.dir}), error);
    if (!copy) {
      return fail(kExitFailed, "cannot keep a copy of \"" + args.dir + "\" before clearing it, so nothing was removed: " +
                                   error + " (give --no-backup to clear without one)");
    }
    backup = *copy;
  }
  StringStorage storage = openStorage(args.dir, Access::kReadWrite);
  const rapidjson::Document result = storage.clear();
  if (reportErrors("clear", result[0])) return kExitFailed;
  printDone(args, "clear",
            "cleared " + args.dir + ": removed the folder with " + std::to_string(count) +
                (count == 1 ? " key" : " keys"),
            backup);
  return kExitOk;
}

}  // namespace

void addStringsCommands(CLI::App& app, int& exitCode) {
  CLI::App* strings = app.add_subcommand("strings", "inspect and edit a string storage directory");
  strings->require_subcommand(1);

  // Options outlive parsing: the callbacks run after app.parse() has filled them.
  auto args = std::make_shared<StringsArgs>();
  auto addDir = [args](CLI::App* command) {
    command->add_option("--dir", args->dir, "the storage directory (the folder holding manifest.json)")->required();
  };
  auto addForce = [args](CLI::App* command) {
    command->add_flag("--force", args->force, "write even when manifest.json is damaged (a copy of the folder is kept)");
    command->add_flag("--no-backup", args->noBackup,
                      "keep no copy of the folder before removing or replacing a value (by default it is copied "
                      "beside itself as <folder>.backup-<time> first)");
    command->add_flag("--json", args->json, "say what was done as one JSON object");
  };

  CLI::App* keys = strings->add_subcommand("keys", "list every stored key, one per line (reads only)");
  addDir(keys);
  keys->add_flag("--json", args->json, "print one JSON array");
  keys->add_flag("-0,--null", args->nulSeparated, "end each key with a NUL byte instead of a newline")
      ->excludes(keys->get_option("--json"));
  keys->callback([&exitCode, args] { exitCode = runKeys(*args); });

  CLI::App* get = strings->add_subcommand("get", "print the value stored under KEY (reads only)");
  get->add_option("KEY", args->key, "the key")->required();
  addDir(get);
  get->add_flag("--json", args->json, "print one JSON object {key, value}");
  get->add_flag("--raw", args->raw, "print the value only, without a newline")->excludes(get->get_option("--json"));
  get->callback([&exitCode, args] { exitCode = runGet(*args); });

  CLI::App* set = strings->add_subcommand("set", "store VALUE under KEY");
  set->add_option("KEY", args->key, "the key")->required();
  set->add_option("VALUE", args->value, "the value");
  set->add_option("--value-file", args->valueFile, "read the value from FILE ('-': standard input)");
  addDir(set);
  addForce(set);
  set->add_flag("--create", args->create, "make every missing folder of --dir (without it only the last one)");
  set->callback([&exitCode, args] { exitCode = runSet(*args); });

  CLI::App* remove = strings->add_subcommand("remove", "remove KEY and its value");
  remove->add_option("KEY", args->key, "the key")->required();
  addDir(remove);
  addForce(remove);
  remove->callback([&exitCode, args] { exitCode = runRemove(*args); });

  CLI::App* clear = strings->add_subcommand(
      "clear", "delete a string storage folder with everything in it (refused for any other folder)");
  addDir(clear);
  clear->add_flag("--no-backup", args->noBackup,
                  "keep no copy of the folder (by default it is copied beside itself as <folder>.backup-<time> first)");
  clear->add_flag("--json", args->json, "say what was done as one JSON object");
  clear->callback([&exitCode, args] { exitCode = runClear(*args); });

  CLI::App* dump = strings->add_subcommand("dump", "print every key and value as one JSON object (reads only)");
  addDir(dump);
  dump->callback([&exitCode, args] { exitCode = runDump(*args); });
}

}  // namespace quorvi::tools
