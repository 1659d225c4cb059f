// `quorvi-store kv ...`: inspect and edit one key-value store.
//
// keys, get, dump and verify only read: they work on copies of the two files in
// memory and show what a load would show, so a damaged store copied off a device
// is never changed by looking at it. set, delete, clear, trim and rekey open the
// store through the engine like the host does.
//
// The key of an encrypted store comes from a file (--key-file: its bytes, one
// trailing newline dropped) or from the environment variable QUORVI_KV_KEY,
// never from an argument, which every user of the machine can see.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kvstore/kv_log.h"
#include "kvstore/record_decoder.h"
#include "kvstore/store_inspection.h"
#include "kvstore/store_registry.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stringbuffer.h"
#include "tools/store/commands.h"
#include "tools/store/kv_values.h"

namespace quorvi::tools {
namespace {

namespace kv = quorvi::kvstore;

struct KvArgs {
  std::string root;
  std::string id;
  bool multiProcess = false;
  std::string keyFile;
  std::string newKeyFile;
  std::optional<std::string> storeKey;  // resolved from --key-file or QUORVI_KV_KEY
  std::string key;
  std::string value;
  std::string as = "string";
};

// A failed operation: one line on stderr, exit status 1.
int fail(const std::string& message) {
  std::cerr << "quorvi-store kv: " << message << "\n";
  return 1;
}

// Bad arguments found after parsing: the message and the usage, exit status 2.
int usage(const CLI::App* command, const std::string& message) {
  std::cerr << "quorvi-store kv: " << message << "\n" << command->help();
  return 2;
}

// The bytes of a key file, one trailing newline dropped.
std::optional<std::string> readKeyFile(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    error = "cannot read key file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string key;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) key.append(buffer, n);
  std::fclose(file);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

// Resolves the store key into args.storeKey; false (after the error line) when the
// key file cannot be read.
bool resolveKey(KvArgs& args, int& exitCode) {
  args.storeKey.reset();
  if (!args.keyFile.empty()) {
    std::string error;
    args.storeKey = readKeyFile(args.keyFile, error);
    if (!args.storeKey) {
      exitCode = fail(error);
      return false;
    }
  } else if (const char* env = std::getenv("QUORVI_KV_KEY"); env != nullptr) {
    args.storeKey = std::string(env);
  }
  if (args.storeKey && args.storeKey->empty()) args.storeKey.reset();
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dataPathOf(const KvArgs& args) { return kv::storeDataPath(args.root, args.id); }

// What a load would show, or an error line.
std::optional<kv::StoreInspection> inspect(const KvArgs& args, int& exitCode) {
  std::string error;
  if (!fileExists(dataPathOf(args))) {
    exitCode = fail("no store '" + args.id + "' under " + args.root);
    return std::nullopt;
  }
  auto inspection = kv::inspectStore(
      dataPathOf(args), kv::InspectOptions{.multiProcess = args.multiProcess, .encryptionKey = args.storeKey}, &error);
  if (!inspection) exitCode = fail(error);
  return inspection;
}

// For keys, get and dump: content that verifies but does not decode reads as
// empty to a load; say why instead of showing an empty store.
bool decodes(const kv::StoreInspection& inspection, int& exitCode) {
  if (!inspection.decodeFailed) return true;
  exitCode = fail(inspection.deciphered
                      ? "the content does not decode with this key (wrong key?)"
                      : "the content does not decode as plain records (encrypted? give --key-file or QUORVI_KV_KEY)");
  return false;
}

std::shared_ptr<kv::StoreInstance> openForWriting(const KvArgs& args, kv::StoreRegistry& registry) {
  registry.initialize(args.root, kv::logThreshold());
  kv::OpenOptions options;
  options.identifier = args.id;
  options.rootDirectory = args.root;
  options.mode = args.multiProcess ? kv::StoreMode::kMultiProcess : kv::StoreMode::kSingleProcess;
  options.encryptionKey = args.storeKey;
  return registry.open(options);
}

const kv::InspectedEntry* findEntry(const kv::StoreInspection& inspection, const std::string& key) {
  for (const auto& entry : inspection.entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// The value as `as` shows it, or std::nullopt when it does not decode so.
std::optional<std::string> render(const std::vector<std::uint8_t>& value, const std::string& as) {
  try {
    if (as == "bool") return kv::decodeBoolean(value) ? "true" : "false";
    if (as == "number") return formatJsNumber(kv::decodeNumber(value));
    auto wrapped = kv::decodeWrapped(value);
    if (as == "bytes") return toHex(wrapped);
    std::string text(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
    if (!kv::isValidUtf8(text)) return std::nullopt;
    return text;
  } catch (const kv::RecordError&) {
    return std::nullopt;
  }
}

// The text of a value that is exactly one length-wrapped UTF-8 string.
std::optional<std::string> exactText(const std::vector<std::uint8_t>& value) {
  try {
    kv::RecordReader reader(value);
    auto bytes = reader.readBytes();
    if (!reader.atEnd()) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!kv::isValidUtf8(text)) return std::nullopt;
    return text;
  } catch (const kv::RecordError&) {
    return std::nullopt;
  }
}

int runKeys(const KvArgs& args) {
  int exitCode = 0;
  auto inspection = inspect(args, exitCode);
  if (!inspection || !decodes(*inspection, exitCode)) return exitCode;
  for (const auto& entry : inspection->entries) std::cout << entry.key << "\n";
  return 0;
}

int runGet(const KvArgs& args) {
  int exitCode = 0;
  auto inspection = inspect(args, exitCode);
  if (!inspection || !decodes(*inspection, exitCode)) return exitCode;
  const kv::InspectedEntry* entry = findEntry(*inspection, args.key);
  if (entry == nullptr) return fail("no key '" + args.key + "' in store '" + args.id + "'");
  auto text = render(entry->value, args.as);
  if (!text) return fail("the value of '" + args.key + "' does not decode as " + args.as);
  std::cout << *text << "\n";
  return 0;
}

int runDump(const KvArgs& args) {
  int exitCode = 0;
  auto inspection = inspect(args, exitCode);
  if (!inspection || !decodes(*inspection, exitCode)) return exitCode;
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  writer.StartObject();
  for (const auto& entry : inspection->entries) {
    writer.Key(entry.key.data(), static_cast<rapidjson::SizeType>(entry.key.size()));
    writer.StartObject();
    const std::string hex = toHex(entry.value);
    writer.Key("hex");
    writer.String(hex.data(), static_cast<rapidjson::SizeType>(hex.size()));
    if (auto text = exactText(entry.value)) {
      writer.Key("text");
      writer.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
    }
    writer.EndObject();
  }
  writer.EndObject();
  std::cout << buffer.GetString() << "\n";
  return 0;
}

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

int runVerify(const KvArgs& args) {
  int exitCode = 0;
  auto inspection = inspect(args, exitCode);
  if (!inspection) return exitCode;
  const auto& r = *inspection;
  const auto& m = r.meta;
  std::cout << "data file: " << r.dataPath << " (" << r.dataFileSize << " bytes)\n"
            << "meta file: " << r.metaPath << (r.metaFileExists ? "" : " (missing)") << "\n"
            << "meta version: " << m.version << "\n"
            << "sequence: " << m.sequence << "\n"
            << "actual size: data file " << r.headerActualSize << ", meta " << m.actualSize << "\n"
            << "digest: meta " << hex32(m.digest) << ", content " << hex32(r.checkedDigest) << "\n"
            << "last confirmed: size " << m.lastConfirmedSize << ", digest " << hex32(m.lastConfirmedDigest) << "\n"
            << "flags: " << m.flags << (r.expiryOn ? " (key expiry on)" : "") << "\n"
            << "load: " << kv::describe(r.outcome) << "\n";
  if (r.loadedSize > 0) {
    if (r.decodeFailed) {
      std::cout << "records: do not decode" << (r.deciphered ? " with the given key" : " as plain records") << " ("
                << r.decodeError << ")\n";
    } else {
      std::cout << "records: " << r.entries.size() << " live keys in " << r.loadedSize << " bytes\n";
    }
  }
  // The digest covers the bytes as stored, so none of the above needs the key;
  // whether the content is enciphered shows only in whether it decodes.
  if (r.deciphered) {
    std::cout << "encrypted: " << (r.decodeFailed ? "the given key does not decipher it" : "yes, the given key deciphers it")
              << "\n";
  } else if (r.loadedSize == 0) {
    std::cout << "encrypted: cannot tell (no content)\n";
  } else {
    std::cout << "encrypted: " << (r.decodeFailed ? "probably (the content does not decode as plain records)"
                                                  : "no (the content decodes as plain records)")
              << "\n";
  }
  return r.verifiesAsIs() ? 0 : 1;
}

int runSet(const KvArgs& args, const CLI::App* command) {
  std::optional<double> number;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (args.as == "number" && !(number = parseNumber(args.value))) {
    return usage(command, "'" + args.value + "' is not a number");
  }
  if (args.as == "bool" && args.value != "true" && args.value != "false") {
    return usage(command, "'" + args.value + "' is not true or false");
  }
  if (args.as == "bytes" && !(bytes = fromHex(args.value))) {
    return usage(command, "'" + args.value + "' is not hex bytes");
  }
  if (args.key.empty()) return usage(command, "the key is empty");
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  bool ok = false;
  if (args.as == "number") {
    ok = store->setNumber(args.key, *number);
  } else if (args.as == "bool") {
    ok = store->setBoolean(args.key, args.value == "true");
  } else if (args.as == "bytes") {
    ok = store->setBuffer(args.key, *bytes);
  } else {
    ok = store->setString(args.key, args.value);
  }
  if (!ok) return fail("could not set '" + args.key + "' in store '" + args.id + "'");
  store->sync(true);
  return 0;
}

int runDelete(const KvArgs& args) {
  if (!fileExists(dataPathOf(args))) return fail("no store '" + args.id + "' under " + args.root);
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store->contains(args.key)) return fail("no key '" + args.key + "' in store '" + args.id + "'");
  if (!store->remove(args.key)) return fail("could not delete '" + args.key + "' from store '" + args.id + "'");
  store->sync(true);
  return 0;
}

int runRekey(const KvArgs& args) {
  if (!fileExists(dataPathOf(args))) return fail("no store '" + args.id + "' under " + args.root);
  std::optional<std::string> newKey;
  if (!args.newKeyFile.empty()) {
    std::string error;
    newKey = readKeyFile(args.newKeyFile, error);
    if (!newKey) return fail(error);
  }
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (store->writesRefused()) return fail("the store's content does not decode with the key given (wrong key?)");
  std::optional<std::string_view> key;
  if (newKey && !newKey->empty()) key = *newKey;
  if (!store->recrypt(key)) return fail("could not change the key of store '" + args.id + "'");
  store->sync(true);
  return 0;
}

int runClearOrTrim(const KvArgs& args, bool clear) {
  if (!fileExists(dataPathOf(args))) return fail("no store '" + args.id + "' under " + args.root);
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (clear) {
    store->clearAll();
  } else {
    if (store->writesRefused()) return fail("store '" + args.id + "' does not decode; clear it first");
    store->trim();
  }
  store->sync(true);
  return 0;
}

CLI::App* addCommand(CLI::App& kvApp, const std::string& name, const std::string& description,
                     const std::shared_ptr<KvArgs>& args) {
  CLI::App* command = kvApp.add_subcommand(name, description);
  command->add_option("--root", args->root, "the store's root directory")->required();
  command->add_option("--id", args->id, "the store's identifier")->required();
  command->add_flag("--multi-process", args->multiProcess, "open the store in multi-process mode");
  command->add_option("--key-file", args->keyFile,
                      "file holding the key of an encrypted store (else $QUORVI_KV_KEY; never an argument)");
  return command;
}

void addAs(CLI::App* command, const std::shared_ptr<KvArgs>& args) {
  command->add_option("--as", args->as, "value kind: string (default), number, bool or bytes (hex)")
      ->check(CLI::IsMember({"string", "number", "bool", "bytes"}));
}

}  // namespace

// Runs `body` once the key is resolved.
template <class Body>
std::function<void()> withKey(const std::shared_ptr<KvArgs>& args, int& exitCode, Body body) {
  return [args, &exitCode, body] {
    if (resolveKey(*args, exitCode)) exitCode = body();
  };
}

void addKvCommands(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<KvArgs>();
  CLI::App* kvApp = app.add_subcommand("kv", "inspect and edit a key-value store");
  kvApp->require_subcommand(1);

  addCommand(*kvApp, "keys", "print every key, one a line, sorted", args)
      ->callback(withKey(args, exitCode, [args] { return runKeys(*args); }));

  CLI::App* get = addCommand(*kvApp, "get", "print one value", args);
  get->add_option("KEY", args->key, "the key")->required();
  addAs(get, args);
  get->callback(withKey(args, exitCode, [args] { return runGet(*args); }));

  CLI::App* set = addCommand(*kvApp, "set", "store one value", args);
  set->add_option("KEY", args->key, "the key")->required();
  set->add_option("VALUE", args->value, "the value")->required();
  addAs(set, args);
  set->callback(withKey(args, exitCode, [args, set] { return runSet(*args, set); }));

  CLI::App* remove = addCommand(*kvApp, "delete", "remove one key", args);
  remove->add_option("KEY", args->key, "the key")->required();
  remove->callback(withKey(args, exitCode, [args] { return runDelete(*args); }));

  addCommand(*kvApp, "clear", "remove every key", args)
      ->callback(withKey(args, exitCode, [args] { return runClearOrTrim(*args, true); }));
  addCommand(*kvApp, "trim", "rewrite the live records and shrink the data file", args)
      ->callback(withKey(args, exitCode, [args] { return runClearOrTrim(*args, false); }));
  addCommand(*kvApp, "verify", "check the files and say what a load would do (exit 0: verifies as is)", args)
      ->callback(withKey(args, exitCode, [args] { return runVerify(*args); }));
  addCommand(*kvApp, "dump", "print every key and value as one JSON object", args)
      ->callback(withKey(args, exitCode, [args] { return runDump(*args); }));
  CLI::App* rekey = addCommand(*kvApp, "rekey", "change the key: encipher, re-encipher or (no new key) decipher", args);
  rekey->add_option("--new-key-file", args->newKeyFile, "file holding the new key; none: remove the encryption");
  rekey->callback(withKey(args, exitCode, [args] { return runRekey(*args); }));
}

}  // namespace quorvi::tools
