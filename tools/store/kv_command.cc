// `quorvi-store kv ...`: inspect and edit one key-value store.
//
// keys, get, dump, verify and list only read: they work on copies of the two
// files in memory and show what a load would show, so a damaged store copied off
// a device is never changed by looking at it. When the content fails its check
// they still show what a load would recover, warn on stderr and exit 3.
//
// set, delete, clear, trim and rekey open the store through the engine like the
// host does, after two guards: a store whose content does not verify is written
// only with --force, and then only after a backup copy of both files is kept
// beside them (a write would otherwise make the loss permanent); a store that
// another process has mapped is written only with --force (that process would
// write its own view back over the edit).
//
// The key of an encrypted store comes from a file (--key-file, tools/store/
// key_file.h) or from the environment variable QUORVI_KV_KEY, never from an
// argument, which every user of the machine can see.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_decoder.h"
#include "kvstore/record_reader.h"
#include "kvstore/store_inspection.h"
#include "kvstore/store_naming.h"
#include "kvstore/store_registry.h"
#include "tools/exit_codes.h"
#include "tools/store/commands.h"
#include "tools/store/inspected_entries.h"
#include "tools/store/json_text.h"
#include "tools/store/key_file.h"
#include "tools/store/kv_values.h"
#include "tools/store/store_guard.h"
#include "tools/store/store_listing.h"

namespace quorvi::tools {
namespace {

namespace fs = std::filesystem;
namespace kv = quorvi::kvstore;

struct KvArgs {
  std::string root;
  std::string id;
  bool multiProcess = false;
  std::string keyFile;
  std::string newKeyFile;
  bool removeEncryption = false;
  std::optional<std::string> storeKey;  // resolved from --key-file or QUORVI_KV_KEY
  std::string key;
  std::optional<std::string> value;
  std::string valueFile;
  std::string as = "string";
  bool json = false;
  bool nulSeparated = false;
  bool includeExpired = false;
  bool raw = false;
  bool force = false;
};


// Bad arguments found after parsing: the message and a usage hint.
int usage(const CLI::App* command, const std::string& message) {
  std::cerr << "quorvi-store: " << message << "\n"
            << "Run '" << command->get_parent()->get_parent()->get_name() << " "
            << command->get_parent()->get_name() << " " << command->get_name() << " --help' for the options.\n";
  return kExitUsage;
}

// An identifier that names no file of its own: empty, "." and ".." would put the
// data file at the root or its parent, "specialCharacter" is the folder of the
// digest names. Identifiers with special characters are fine: they become digests.
std::optional<std::string> badIdentifier(const std::string& id) {
  if (id.empty()) return "the store identifier is empty";
  if (id == "." || id == "..") return "the store identifier '" + id + "' names a folder, not a store";
  if (id == kv::format::kSpecialCharacterDir) return "the store identifier '" + id + "' is the folder of digest names";
  if (kv::storeFileName(id).size() > 250) return "the store identifier is too long for a file name";
  return std::nullopt;
}

// Resolves the store key into args.storeKey; an exit status when it cannot be.
std::optional<int> resolveKey(KvArgs& args) {
  args.storeKey.reset();
  if (!args.keyFile.empty()) {
    std::string error;
    args.storeKey = readKeyFile(args.keyFile, error);
    if (!args.storeKey) return fail(kExitUsage, error);
  } else if (const char* env = std::getenv("QUORVI_KV_KEY"); env != nullptr) {
    if (*env == '\0') return fail(kExitUsage, "QUORVI_KV_KEY is set but empty; unset it for a plain store");
    args.storeKey = std::string(env);
  }
  return std::nullopt;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dataPathOf(const KvArgs& args) { return kv::storeDataPath(args.root, args.id); }

const char* kGiveKey = "give the store's key with --key-file FILE or the environment variable QUORVI_KV_KEY";

// Why the content cannot be read with the key given, or nothing.
std::optional<std::string> keyProblem(const KvArgs& args, const kv::StoreInspection& r) {
  if (!r.decodeFailed && !r.wrongKey) return std::nullopt;
  if (r.deciphered || r.encrypted) {
    return "store '" + args.id + "' does not decode with the key given: the key is probably wrong; " + kGiveKey +
           " (nothing was changed)";
  }
  return "store '" + args.id + "' does not decode as plain records: it is probably encrypted; " + kGiveKey;
}

// What is wrong with the content as stored, or nothing when it verifies as is.
std::optional<std::string> damage(const KvArgs& args, const kv::StoreInspection& r) {
  if (!r.metaFileExists && r.headerActualSize > 0) {
    return "store '" + args.id + "' has no meta file (" + r.metaPath +
           "): its content cannot be checked and a load reads it as empty";
  }
  switch (r.outcome) {
    case kv::LoadOutcome::kEmpty:
    case kv::LoadOutcome::kVerified:
      return std::nullopt;
    case kv::LoadOutcome::kRecoveredByDataFileSize:
    case kv::LoadOutcome::kRecoveredByLastConfirmed:
    case kv::LoadOutcome::kKeptByStrategy:
      return "the content of store '" + args.id + "' fails its check; a load recovers " +
             std::to_string(r.loadedSize) + " of " + std::to_string(r.meta.actualSize) + " content bytes (" +
             std::to_string(r.recordsLoaded) + " keys kept; the file holds " + std::to_string(r.recordsInFile) +
             " records): newer records may be lost";
    case kv::LoadOutcome::kDiscarded:
      return "nothing in store '" + args.id + "' verifies against its meta file; a load reads it as empty";
  }
  return std::nullopt;
}

// What a load would show, or the exit status of the error line.
std::variant<kv::StoreInspection, int> inspect(const KvArgs& args) {
  if (!fileExists(dataPathOf(args))) return fail(kExitFailed, "no store '" + args.id + "' under " + args.root);
  std::string error;
  auto inspection = kv::inspectStore(
      dataPathOf(args), kv::InspectOptions{.multiProcess = args.multiProcess, .encryptionKey = args.storeKey}, &error);
  if (!inspection) return fail(kExitFailed, error);
  return std::move(*inspection);
}

// For the reading commands: the inspection when its records can be shown (a
// warning already given when they are what a damaged content recovers), or an
// exit status. `damaged` is set for the final status.
std::variant<kv::StoreInspection, int> inspectForReading(const KvArgs& args, bool& damaged) {
  auto result = inspect(args);
  if (auto* code = std::get_if<int>(&result)) return *code;
  const auto& r = std::get<kv::StoreInspection>(result);
  if (auto problem = damage(args, r)) {
    warn(*problem);
    damaged = true;
  }
  if (auto problem = keyProblem(args, r)) return fail(damaged ? kExitDamaged : kExitFailed, *problem);
  return result;
}

// -0 keeps its sign; everything else as JavaScript prints it.
std::string exactNumber(double value) {
  if (value == 0 && std::signbit(value)) return "-0";
  return formatJsNumber(value);
}

// The value as `as` shows it, or std::nullopt when it does not decode so.
std::optional<std::string> render(const std::vector<std::uint8_t>& value, const std::string& as, bool raw) {
  try {
    if (as == "bool") return kv::decodeBoolean(value) ? "true" : "false";
    if (as == "number") return exactNumber(kv::decodeNumber(value));
    auto wrapped = kv::decodeWrapped(value);
    std::string bytes(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
    if (as == "bytes") return raw ? bytes : toHex(wrapped);
    if (!kv::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const kv::RecordError&) {
    return std::nullopt;
  }
}

// A number as a JSON value: a number when JSON has one for it, else its text.
std::string jsonNumber(double value) {
  if (std::isfinite(value) && !(value == 0 && std::signbit(value))) return formatJsNumber(value);
  return jsonString(exactNumber(value));
}

const kv::InspectedEntry* findEntry(const kv::StoreInspection& inspection, const std::string& key) {
  for (const auto& entry : inspection.entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// "2026-12-16T03:00:00Z" for an expire stamp (seconds since 1970 UTC).
std::string utcTime(std::uint32_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

const kv::InspectedEntry* findExpiredEntry(const kv::StoreInspection& inspection, const std::string& key) {
  for (const auto& entry : inspection.expiredEntries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// The live keys, as the app reads them; with --include-expired the expired ones
// too, in the same key order and marked: in text after a tab, in JSON as
// objects {key, expired, expiresAt}.
int runKeys(const KvArgs& args, const CLI::App* command) {
  if (args.includeExpired && args.nulSeparated) {
    return usage(command, "-0 prints bare keys and cannot mark expired ones; use --json with --include-expired");
  }
  bool damaged = false;
  auto result = inspectForReading(args, damaged);
  if (auto* code = std::get_if<int>(&result)) return *code;
  const auto& r = std::get<kv::StoreInspection>(result);
  std::string out;
  if (args.json) {
    out = "[";
    bool first = true;
    forEachEntry(r, [&](const kv::InspectedEntry& entry, bool expired) {
      if (expired && !args.includeExpired) return true;
      if (!first) out += ",";
      first = false;
      if (!args.includeExpired) {
        appendJsonString(out, entry.key);
        return true;
      }
      out += "{\"key\":";
      appendJsonString(out, entry.key);
      out += std::string(",\"expired\":") + (expired ? "true" : "false") +
             ",\"expiresAt\":" + std::to_string(entry.expiresAt) + "}";
      return true;
    });
    out += "]\n";
  } else {
    forEachEntry(r, [&](const kv::InspectedEntry& entry, bool expired) {
      if (expired && !args.includeExpired) return true;
      out += entry.key;
      if (expired) out += "\t(expired " + utcTime(entry.expiresAt) + ")";
      out.push_back(args.nulSeparated ? '\0' : '\n');
      return true;
    });
  }
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!args.json && !args.nulSeparated && !args.includeExpired && !r.expiredEntries.empty()) {
    const std::size_t count = r.expiredEntries.size();
    std::cerr << "quorvi-store: " << count << (count == 1 ? " expired key is" : " expired keys are")
              << " not listed (the app no longer reads them); --include-expired lists them\n";
  }
  return damaged ? kExitDamaged : kExitOk;
}

int runGet(const KvArgs& args) {
  bool damaged = false;
  auto result = inspectForReading(args, damaged);
  if (auto* code = std::get_if<int>(&result)) return *code;
  const auto& r = std::get<kv::StoreInspection>(result);
  const kv::InspectedEntry* entry = findEntry(r, args.key);
  if (entry == nullptr) {
    std::string message = "no key '" + args.key + "' in store '" + args.id + "'";
    if (const kv::InspectedEntry* expired = findExpiredEntry(r, args.key)) {
      message += " (it expired at " + utcTime(expired->expiresAt) + ", so the app no longer reads it)";
    }
    return fail(damaged ? kExitDamaged : kExitFailed, message);
  }
  auto text = render(entry->value, args.as, args.raw);
  if (!text) return fail(kExitFailed, "the value of '" + args.key + "' does not decode as " + args.as);
  std::string out;
  if (args.json) {
    out = "{\"key\":" + jsonString(args.key) + ",\"as\":" + jsonString(args.as) + ",\"value\":";
    if (args.as == "bool") {
      out += *text;
    } else if (args.as == "number") {
      out += jsonNumber(kv::decodeNumber(entry->value));
    } else {
      out += jsonString(*text);
    }
    out += "}\n";
  } else {
    out = *text;
    if (!args.raw) out += "\n";
  }
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  return damaged ? kExitDamaged : kExitOk;
}

// One entry of the dump: the stored bytes and each typed reading that succeeds.
void dumpEntry(std::string& out, const kv::InspectedEntry& entry) {
  const std::span<const std::uint8_t> value(entry.value);
  out += "  ";
  appendJsonString(out, entry.key);
  out += ": {\n    \"hex\": " + jsonString(toHex(value));
  try {
    const auto wrapped = kv::decodeWrapped(value);
    out += ",\n    \"bytes\": " + jsonString(toHex(wrapped));
    std::string text(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
    if (kv::isValidUtf8(text)) out += ",\n    \"text\": " + jsonString(text);
  } catch (const kv::RecordError&) {
  }
  try {
    const bool flag = kv::decodeBoolean(value);
    out += std::string(",\n    \"bool\": ") + (flag ? "true" : "false");
  } catch (const kv::RecordError&) {
  }
  try {
    out += ",\n    \"number\": " + jsonNumber(kv::decodeNumber(value));
  } catch (const kv::RecordError&) {
  }
  out += "\n  }";
}

int runDump(const KvArgs& args) {
  bool damaged = false;
  auto result = inspectForReading(args, damaged);
  if (auto* code = std::get_if<int>(&result)) return *code;
  const auto& r = std::get<kv::StoreInspection>(result);
  std::string out = "{";
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    dumpEntry(out, r.entries[i]);
  }
  out += r.entries.empty() ? "}\n" : "\n}\n";
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  return damaged ? kExitDamaged : kExitOk;
}

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

int runVerify(const KvArgs& args) {
  auto result = inspect(args);
  if (auto* code = std::get_if<int>(&result)) return *code;
  const auto& r = std::get<kv::StoreInspection>(result);
  const auto& m = r.meta;
  const auto problem = damage(args, r);
  const auto keyIssue = r.deciphered ? keyProblem(args, r) : std::nullopt;
  std::string encrypted;
  // The digest covers the bytes as stored, so the check needs no key; whether
  // the content is enciphered shows only in whether it decodes.
  if (r.deciphered) {
    encrypted = r.decodeFailed ? "the given key does not decipher it" : "yes, the given key deciphers it";
  } else if (r.loadedSize == 0) {
    encrypted = "cannot tell (no content)";
  } else {
    encrypted = r.decodeFailed ? "probably (the content does not decode as plain records)"
                               : "no (the content decodes as plain records)";
  }
  if (args.json) {
    std::string out = "{\"store\":" + jsonString(args.id) + ",\"dataFile\":" + jsonString(r.dataPath) +
                      ",\"dataFileSize\":" + std::to_string(r.dataFileSize) + ",\"metaFile\":" + jsonString(r.metaPath) +
                      ",\"metaFileExists\":" + (r.metaFileExists ? "true" : "false") +
                      ",\"metaVersion\":" + std::to_string(m.version) + ",\"sequence\":" + std::to_string(m.sequence) +
                      ",\"actualSize\":" + std::to_string(m.actualSize) +
                      ",\"headerActualSize\":" + std::to_string(r.headerActualSize) +
                      ",\"load\":" + jsonString(kv::describe(r.outcome)) +
                      ",\"loadedSize\":" + std::to_string(r.loadedSize) +
                      ",\"verifies\":" + (problem ? "false" : "true") +
                      ",\"decodes\":" + (r.decodeFailed ? "false" : "true") +
                      ",\"keys\":" + std::to_string(r.decodeFailed ? 0 : r.entries.size()) +
                      ",\"expiry\":" + (r.expiryOn ? "true" : "false") + ",\"encrypted\":" + jsonString(encrypted) +
                      ",\"liveBytes\":" + std::to_string(r.liveBytes) + ",\"deadBytes\":" + std::to_string(r.deadBytes) +
                      ",\"freeBytes\":" + std::to_string(r.freeBytes) +
                      ",\"reclaimableShare\":" + formatJsNumber(r.reclaimableShare()) +
                      ",\"recordsInFile\":" + std::to_string(r.recordsInFile) +
                      ",\"recordsLoaded\":" + std::to_string(r.recordsLoaded) +
                      ",\"expiredKeys\":" + std::to_string(r.expiredEntries.size()) +
                      ",\"writeBackCompleted\":" + (r.writeBackCompleted ? "true" : "false") +
                      ",\"problem\":" + (problem ? jsonString(*problem) : std::string("null")) + "}\n";
    std::cout << out;
  } else {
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
    std::cout << "encrypted: " << encrypted << "\n";
    if (!r.decodeFailed && !r.wrongKey) {
      char share[32];
      std::snprintf(share, sizeof(share), "%.1f%%", 100.0 * r.reclaimableShare());
      std::cout << "live bytes: " << r.liveBytes << "\n"
                << "dead bytes: " << r.deadBytes << " (a trim would reclaim " << share << " of the record bytes)\n"
                << "free bytes: " << r.freeBytes << "\n";
      if (!r.expiredEntries.empty()) std::cout << "expired keys: " << r.expiredEntries.size() << "\n";
    }
    if (r.writeBackCompleted) std::cout << "write-back: an interrupted write-back would be finished from its copy\n";
  }
  if (problem) return fail(kExitDamaged, *problem);
  if (keyIssue) return fail(kExitFailed, *keyIssue);
  return kExitOk;
}

int runList(const KvArgs& args) {
  std::string error;
  auto stores = listStores(args.root, args.storeKey, &error);
  if (!stores) return fail(kExitFailed, error);
  bool damaged = false;
  std::string out;
  if (args.json) {
    out = "[";
    for (std::size_t i = 0; i < stores->size(); ++i) {
      const ListedStore& s = (*stores)[i];
      if (i > 0) out += ",";
      out += "{\"identifier\":" + jsonString(s.identifier) + ",\"digestName\":" + (s.digestName ? "true" : "false") +
             ",\"dataFile\":" + jsonString(s.dataPath.string()) + ",\"dataFileSize\":" + std::to_string(s.dataFileSize) +
             ",\"metaFileExists\":" + (s.metaFileExists ? "true" : "false") +
             ",\"keys\":" + std::to_string(s.keyCount) + ",\"encryption\":" + jsonString(describe(s.encryption)) +
             ",\"health\":" + jsonString(describe(s.health)) +
             ",\"problem\":" + (s.problem.empty() ? std::string("null") : jsonString(s.problem)) + "}";
    }
    out += "]\n";
  } else {
    char line[512];
    std::snprintf(line, sizeof(line), "%-40s %12s %8s  %-22s %s\n", "store", "bytes", "keys", "encryption", "health");
    out += line;
    for (const ListedStore& s : *stores) {
      const std::string name = s.identifier + (s.digestName ? " (digest name)" : "");
      std::snprintf(line, sizeof(line), "%-40s %12llu %8zu  %-22s %s\n", name.c_str(),
                    static_cast<unsigned long long>(s.dataFileSize), s.keyCount, describe(s.encryption),
                    describe(s.health));
      out += line;
    }
  }
  std::cout << out;
  for (const ListedStore& s : *stores) {
    if (s.health == StoreHealth::kRecovered || s.health == StoreHealth::kDamaged) {
      warn(s.identifier + ": " + s.problem);
      damaged = true;
    }
  }
  return damaged ? kExitDamaged : kExitOk;
}

// The guards before a write. nullopt: go ahead; otherwise the exit status.
std::optional<int> guardWrite(const KvArgs& args, bool mustExist) {
  const std::string dataPath = dataPathOf(args);
  const bool exists = fileExists(dataPath);
  if (mustExist && !exists) return fail(kExitFailed, "no store '" + args.id + "' under " + args.root);
  const std::string metaPath = dataPath + kv::format::kMetaSuffix;
  if (const auto mapping = processesMapping({dataPath, metaPath}); !mapping.empty()) {
    if (!args.force) {
      return fail(kExitFailed, "store '" + args.id + "' is open in " + describe(mapping) +
                                   ": that process would write its own copy over this change; stop it first, or "
                                   "give --force to write anyway");
    }
    warn("store '" + args.id + "' is open in " + describe(mapping) + "; writing anyway (--force)");
  }
  if (!exists) return std::nullopt;
  auto result = inspect(args);
  if (auto* code = std::get_if<int>(&result)) return *code;
  const auto& r = std::get<kv::StoreInspection>(result);
  auto problem = damage(args, r);
  int code = kExitDamaged;
  if (!problem && (r.decodeFailed || r.wrongKey)) {
    problem = keyProblem(args, r);
    code = kExitFailed;
  }
  if (!problem) return std::nullopt;
  if (!args.force) {
    return fail(code, *problem + ". Nothing was written: a write now would make the loss permanent. Copy the files "
                                 "first, or give --force (which keeps a backup of both files beside them)");
  }
  // The copies form a store of their own ("<id>.backup-<time>"), readable with
  // --id like any other.
  const std::string suffix = backupSuffix({dataPath});
  const std::string backupData = dataPath + suffix;
  std::string error;
  auto copies = backupFiles({{dataPath, backupData}, {metaPath, backupData + kv::format::kMetaSuffix}}, error);
  if (!copies) return fail(kExitFailed, "cannot keep a backup before writing, so nothing was written: " + error);
  std::string where;
  for (const auto& c : *copies) where += (where.empty() ? "" : ", ") + c.string();
  warn(*problem + "; writing anyway (--force); the files as they were are kept in " + where);
  return std::nullopt;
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

// The value to store: the argument, or the bytes of --value-file ("-": stdin).
std::variant<std::string, int> valueToStore(const KvArgs& args, const CLI::App* command) {
  if (args.value && !args.valueFile.empty()) return usage(command, "give VALUE or --value-file, not both");
  if (!args.value && args.valueFile.empty()) return usage(command, "give VALUE or --value-file FILE ('-': standard input)");
  if (args.value) return *args.value;
  std::string bytes;
  std::FILE* file = args.valueFile == "-" ? stdin : std::fopen(args.valueFile.c_str(), "rbe");
  if (file == nullptr) return fail(kExitFailed, "cannot read value file " + args.valueFile + ": " + std::strerror(errno));
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
  const bool bad = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (bad) return fail(kExitFailed, "cannot read value file " + args.valueFile);
  // A typed value read from a file may end with the newline an editor adds.
  if (args.as == "number" || args.as == "bool") {
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  }
  return bytes;
}

int runSet(const KvArgs& args, const CLI::App* command) {
  auto given = valueToStore(args, command);
  if (auto* code = std::get_if<int>(&given)) return *code;
  const std::string& value = std::get<std::string>(given);
  std::optional<double> number;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (args.key.empty()) return usage(command, "the key is empty");
  if (args.as == "number" && !(number = parseNumber(value))) return usage(command, "'" + value + "' is not a number");
  if (args.as == "bool" && value != "true" && value != "false") {
    return usage(command, "'" + value + "' is not true or false");
  }
  if (args.as == "bytes") {
    // From a file the bytes are raw; on the command line they are hex.
    if (!args.valueFile.empty()) {
      bytes.emplace(value.begin(), value.end());
    } else if (!(bytes = fromHex(value))) {
      return usage(command, "'" + value + "' is not hex bytes");
    }
  }
  if (args.as == "string" && !kv::isValidUtf8(value)) {
    return usage(command, "the value is not UTF-8 text; store it with --as bytes");
  }
  if (auto code = guardWrite(args, false)) return *code;
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  bool ok = false;
  if (args.as == "number") {
    ok = store->setNumber(args.key, *number).ok();
  } else if (args.as == "bool") {
    ok = store->setBoolean(args.key, value == "true").ok();
  } else if (args.as == "bytes") {
    ok = store->setBuffer(args.key, *bytes).ok();
  } else {
    ok = store->setString(args.key, value).ok();
  }
  if (!ok) return fail(kExitFailed, "could not set '" + args.key + "' in store '" + args.id + "'");
  store->sync(true);
  return kExitOk;
}

int runDelete(const KvArgs& args) {
  if (auto code = guardWrite(args, true)) return *code;
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (!store->contains(args.key)) return fail(kExitFailed, "no key '" + args.key + "' in store '" + args.id + "'");
  if (!store->remove(args.key)) return fail(kExitFailed, "could not delete '" + args.key + "' from store '" + args.id + "'");
  store->sync(true);
  return kExitOk;
}

int runRekey(const KvArgs& args, const CLI::App* command) {
  if (args.newKeyFile.empty() == !args.removeEncryption) {
    return usage(command, "give either --new-key-file FILE or --remove-encryption");
  }
  std::optional<std::string> newKey;
  if (!args.newKeyFile.empty()) {
    std::string error;
    newKey = readKeyFile(args.newKeyFile, error);
    if (!newKey) return fail(kExitUsage, error);
  }
  if (auto code = guardWrite(args, true)) return *code;
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (store->writesRefused()) {
    return fail(kExitFailed, "store '" + args.id + "' does not decode with the key given: the key is probably wrong; " +
                                 kGiveKey);
  }
  std::optional<std::string_view> key;
  if (newKey) key = *newKey;
  if (!store->recrypt(key)) return fail(kExitFailed, "could not change the key of store '" + args.id + "'");
  store->sync(true);
  std::cerr << "quorvi-store: store '" << args.id << "' is now "
            << (newKey ? "encrypted with the new key" : "stored without encryption") << "\n";
  return kExitOk;
}

int runClear(const KvArgs& args) {
  if (auto code = guardWrite(args, true)) return *code;
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  store->clearAll();
  store->sync(true);
  return kExitOk;
}

int runTrim(const KvArgs& args) {
  if (auto code = guardWrite(args, true)) return *code;
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (store->writesRefused()) {
    return fail(kExitFailed, "store '" + args.id + "' does not decode with the key given; " + kGiveKey);
  }
  const std::size_t before = store->fileSize();
  const std::size_t contentBefore = store->actualSize();
  store->trim();
  store->sync(true);
  const std::size_t after = store->fileSize();
  const std::size_t contentAfter = store->actualSize();
  if (after == before && contentAfter == contentBefore) {
    std::cout << "nothing to reclaim: store '" << args.id << "' holds " << contentAfter << " content bytes in a "
              << after << "-byte data file\n";
  } else {
    std::cout << "trimmed store '" << args.id << "': content " << contentBefore << " -> " << contentAfter
              << " bytes, data file " << before << " -> " << after << " bytes\n";
  }
  return kExitOk;
}

CLI::App* addCommand(CLI::App& kvApp, const std::string& name, const std::string& description,
                     const std::shared_ptr<KvArgs>& args, bool writes) {
  CLI::App* command = kvApp.add_subcommand(name, description);
  command->add_option("--root", args->root, "the store's root folder (e.g. <container>/Documents/kv)")->required();
  command->add_option("--id", args->id, "the store's identifier")->required();
  command->add_flag("--multi-process", args->multiProcess, "open the store in multi-process mode");
  command->add_option("--key-file", args->keyFile,
                      "file holding the key of an encrypted store (else $QUORVI_KV_KEY; never an argument)");
  if (writes) {
    command->add_flag("--force", args->force,
                      "write even a damaged store (a backup of both files is kept beside them) or one another "
                      "process has open");
  }
  return command;
}

void addAs(CLI::App* command, const std::shared_ptr<KvArgs>& args) {
  command->add_option("--as", args->as, "value kind: string (default), number, bool or bytes (hex)")
      ->check(CLI::IsMember({"string", "number", "bool", "bytes"}));
}

// Runs `body` once the identifier is checked and the key resolved.
template <class Body>
std::function<void()> withKey(const std::shared_ptr<KvArgs>& args, int& exitCode, const CLI::App* command, Body body,
                              bool needsId = true) {
  return [args, &exitCode, command, body, needsId] {
    if (auto bad = badIdentifier(args->id); needsId && bad) {
      exitCode = usage(command, *bad);
      return;
    }
    if (auto code = resolveKey(*args)) {
      exitCode = *code;
      return;
    }
    exitCode = body();
  };
}

}  // namespace

void addKvCommands(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<KvArgs>();
  CLI::App* kvApp = app.add_subcommand("kv", "inspect and edit a key-value store");
  kvApp->require_subcommand(1);

  CLI::App* keys = addCommand(*kvApp, "keys", "print every key the app reads, one a line, sorted", args, false);
  keys->add_flag("--json", args->json, "print one JSON array");
  keys->add_flag("-0,--null", args->nulSeparated, "end each key with a NUL byte instead of a newline");
  keys->add_flag("--include-expired", args->includeExpired,
                 "list expired keys too, marked (text: a tab and \"(expired TIME)\"; --json: objects "
                 "{key, expired, expiresAt})");
  keys->callback(withKey(args, exitCode, keys, [args, keys] { return runKeys(*args, keys); }));

  CLI::App* get = addCommand(*kvApp, "get", "print one value", args, false);
  get->add_option("KEY", args->key, "the key")->required();
  addAs(get, args);
  get->add_flag("--json", args->json, "print one JSON object {key, as, value}");
  get->add_flag("--raw", args->raw, "print the value's bytes only, no newline (--as bytes: raw bytes, not hex)");
  get->callback(withKey(args, exitCode, get, [args] { return runGet(*args); }));

  CLI::App* set = addCommand(*kvApp, "set", "store one value", args, true);
  set->add_option("KEY", args->key, "the key")->required();
  set->add_option("VALUE", args->value, "the value (--as bytes: hex)");
  set->add_option("--value-file", args->valueFile, "read the value from FILE ('-': standard input; bytes raw)");
  addAs(set, args);
  set->callback(withKey(args, exitCode, set, [args, set] { return runSet(*args, set); }));

  CLI::App* remove = addCommand(*kvApp, "delete", "remove one key", args, true);
  remove->add_option("KEY", args->key, "the key")->required();
  remove->callback(withKey(args, exitCode, remove, [args] { return runDelete(*args); }));

  CLI::App* clear = addCommand(*kvApp, "clear", "remove every key", args, true);
  clear->callback(withKey(args, exitCode, clear, [args] { return runClear(*args); }));
  CLI::App* trim = addCommand(*kvApp, "trim", "rewrite the live records and shrink the data file", args, true);
  trim->callback(withKey(args, exitCode, trim, [args] { return runTrim(*args); }));
  CLI::App* verify =
      addCommand(*kvApp, "verify", "check the files and say what a load would do (exit 0: verifies as is)", args, false);
  verify->add_flag("--json", args->json, "print one JSON object");
  verify->callback(withKey(args, exitCode, verify, [args] { return runVerify(*args); }));
  CLI::App* dump = addCommand(*kvApp, "dump", "print every key with its value in every reading, as JSON", args, false);
  dump->callback(withKey(args, exitCode, dump, [args] { return runDump(*args); }));
  CLI::App* rekey = addCommand(*kvApp, "rekey", "encipher, re-encipher or decipher a store", args, true);
  rekey->add_option("--new-key-file", args->newKeyFile, "file holding the new key");
  rekey->add_flag("--remove-encryption", args->removeEncryption, "store the content without encryption from now on");
  rekey->callback(withKey(args, exitCode, rekey, [args, rekey] { return runRekey(*args, rekey); }));

  CLI::App* list = kvApp->add_subcommand("list", "list every store under a root with size, keys, encryption, health");
  list->add_option("--root", args->root, "the root folder (e.g. <container>/Documents/kv)")->required();
  list->add_option("--key-file", args->keyFile, "a key to try on every store (else $QUORVI_KV_KEY)");
  list->add_flag("--json", args->json, "print one JSON array");
  list->callback(withKey(args, exitCode, list, [args] { return runList(*args); }, false));
}

}  // namespace quorvi::tools
