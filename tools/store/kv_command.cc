// `quorvi-store kv ...`: inspect and edit one key-value store.
//
// keys, get, dump, verify and list only read: they run the store's own load in
// place through the read-only file interface and show what a load would show,
// so a damaged store copied off a device is never changed by looking at it.
// keys, dump, list and get hold no values but the one they print: dump reads
// and writes one value at a time. When the content fails its check they still
// show what a load would recover, warn on stderr and exit 3.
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

#include <algorithm>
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
#include "kvstore/load_report.h"
#include "kvstore/store_instance.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/meta_record.h"
#include "kvstore/record_decoder.h"
#include "kvstore/record_reader.h"
#include "kvstore/store_inspection.h"
#include "kvstore/store_naming.h"
#include "kvstore/status.h"
#include "kvstore/store_registry.h"
#include "kvstore/write_back_copy.h"
#include "tools/exit_codes.h"
#include "tools/progress.h"
#include "tools/store/commands.h"
#include "tools/store/inspected_entries.h"
#include "tools/store/json_read.h"
#include "tools/store/json_text.h"
#include "tools/store/key_file.h"
#include "tools/store/kv_salvage.h"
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
  bool noBackup = false;  // a command that removes or rewrites content keeps no backup first
  bool create = false;    // a writing command makes every missing folder of --root
  std::string into;       // recover: the new store's identifier
  std::string intoRoot;   // recover: its root folder (default: --root)
  std::string inputFile;  // import: the dump ("-": standard input)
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

// Why the data file at `path` cannot be looked at, when it is there but not
// usable (a folder, a file the user may not read, a folder on the way that
// cannot be searched); nothing when it is a file or simply absent.
std::optional<std::string> unusableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return "cannot use " + path + ": " + std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return path + " is not a file";
  return std::nullopt;
}

// "specialCharacter/<md5>": the name a listing shows for a store whose
// identifier holds special characters (the identifier itself cannot be read
// back from the digest).
bool isDigestName(const std::string& id) {
  const std::string prefix = std::string(kv::format::kSpecialCharacterDir) + "/";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 32) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The data file of --id: the identifier as the bundle gives it, or the digest
// name a listing shows.
std::string dataPathOf(const KvArgs& args) {
  if (isDigestName(args.id)) return (fs::path(args.root) / args.id).string();
  return kv::storeDataPath(args.root, args.id);
}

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

// The exit status when the store of --id cannot be read (no data file, an
// unusable one, a root that cannot be locked); takes the shared root lock.
std::optional<int> checkReadable(const KvArgs& args) {
  if (auto problem = unusableFile(dataPathOf(args))) return fail(kExitFailed, *problem);
  if (!fileExists(dataPathOf(args))) return fail(kExitFailed, "no store '" + args.id + "' under " + args.root);
  if (auto problem = lockRoot(args.root, false)) return fail(kExitFailed, *problem);
  return std::nullopt;
}

// What a load would show, keys and counts without the values, or the exit
// status of the error line.
std::variant<kv::StoreInspection, int> inspect(const KvArgs& args) {
  if (auto code = checkReadable(args)) return *code;
  Progress progress("quorvi-store: reading store '" + args.id + "'");
  std::string error;
  auto inspection = kv::inspectStore(
      dataPathOf(args),
      kv::InspectOptions{.multiProcess = args.multiProcess, .encryptionKey = args.storeKey, .withValues = false},
      &error);
  if (!inspection) return fail(kExitFailed, error);
  return std::move(*inspection);
}

// What a reading command that goes through the keys does with the store open:
// the inspection (entries without values), a reader of one value at a time,
// and whether the content failed its check. Returns the exit status.
using ReadBody = std::function<int(const kv::StoreInspection&, const kv::ValueReader&, bool damaged)>;

// For the reading commands: the store is inspected without holding its values
// and, when its records can be shown (a warning already given when they are
// what a damaged content recovers), `body` runs while it is open. Content
// that does not decode with the key given is refused. The exit status.
int visitForReading(const KvArgs& args, Progress& progress, const ReadBody& body) {
  if (auto code = checkReadable(args)) return *code;
  progress.phase("reading the store");
  int status = kExitOk;
  std::string error;
  const bool read = kv::visitStore(
      dataPathOf(args), kv::InspectOptions{.multiProcess = args.multiProcess, .encryptionKey = args.storeKey},
      [&](const kv::StoreInspection& r, const kv::ValueReader& valueOf) {
        bool damaged = false;
        if (auto problem = damage(args, r)) {
          progress.aside([&] { warn(*problem); });
          damaged = true;
        }
        if (auto problem = keyProblem(args, r)) {
          progress.aside([&] { status = fail(damaged ? kExitDamaged : kExitFailed, *problem); });
          return;
        }
        status = body(r, valueOf, damaged);
      },
      &error);
  if (!read) return fail(kExitFailed, error);
  return status;
}

// Standard output written in blocks: text gathers in `text` and goes out
// once a block is full, so memory holds one block of a long output, and a
// command stops as soon as standard output fails (the check in main names
// the reason and sets the exit status).
class BlockOutput {
 public:
  std::string text;

  // Writes the text once it fills a block. False once standard output failed.
  bool flushFull() { return text.size() < kBlock || flush(); }
  // Writes the text. False once standard output failed.
  bool flush() {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
    return static_cast<bool>(std::cout) && std::ferror(stdout) == 0;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
};

// -0 keeps its sign; everything else as JavaScript prints it.
std::string exactNumber(double value) {
  if (value == 0 && std::signbit(value)) return "-0";
  return formatJsNumber(value);
}

// The length-wrapped payload of `value` when the wrap takes every stored byte:
// a number's eight bytes, say, start with what reads as a short length, so a
// text reading that leaves bytes over is not what was stored.
std::optional<std::span<const std::uint8_t>> exactWrap(std::span<const std::uint8_t> value) {
  try {
    kv::RecordReader reader(value);
    const auto payload = reader.readBytes();
    if (!reader.atEnd()) return std::nullopt;
    return payload;
  } catch (const kv::RecordError&) {
    return std::nullopt;
  }
}

// The value as `as` shows it, or std::nullopt when it does not decode so.
std::optional<std::string> render(const std::vector<std::uint8_t>& value, const std::string& as, bool raw) {
  try {
    if (as == "bool") return kv::decodeBoolean(value) ? "true" : "false";
    if (as == "number") return exactNumber(kv::decodeNumber(value));
    const auto exact = exactWrap(value);
    if (!exact) return std::nullopt;
    auto wrapped = *exact;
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

// The readings of stored bytes that take all of them, as advice after a
// reading that does not: "it reads as number 1.5 (--as number)".
std::string suggestReading(const std::vector<std::uint8_t>& value) {
  std::vector<std::string> readings;
  if (value.size() == 8) readings.push_back("number " + exactNumber(kv::decodeNumber(value)) + " (--as number)");
  if (value.size() == 1 && value[0] <= 1) readings.push_back(std::string("bool ") + (value[0] ? "true" : "false") + " (--as bool)");
  if (const auto payload = exactWrap(value)) {
    const std::string text(reinterpret_cast<const char*>(payload->data()), payload->size());
    if (kv::isValidUtf8(text)) {
      readings.push_back("string (--as string)");
    } else {
      readings.push_back(std::to_string(payload->size()) + " bytes (--as bytes)");
    }
  }
  if (readings.empty()) {
    return "its " + std::to_string(value.size()) + " stored bytes read as no kind exactly (hex " +
           toHex(std::span(value).first(std::min<std::size_t>(value.size(), 32))) +
           (value.size() > 32 ? "..." : "") + "; `kv dump` shows every reading)";
  }
  std::string text = "it reads as ";
  for (std::size_t i = 0; i < readings.size(); ++i) text += (i == 0 ? "" : i + 1 == readings.size() ? " or " : ", ") + readings[i];
  return text;
}

// A decoder message in words, the decoder's own text after it.
std::string explainDecodeError(const std::string& message) {
  const struct {
    const char* raw;
    const char* meaning;
  } known[] = {
      {"truncatedMessage", "a record claims more bytes than the content holds"},
      {"negativeSize", "a record gives a negative length"},
      {"malformed varint32", "a length is not a well-formed number"},
      {"reach end", "the content ends inside a record"},
      {"OutOfSpace", "a record runs past the end of the content"},
      {"exceeds the index limit", "a record's key is longer than a store can hold"},
  };
  for (const auto& k : known) {
    if (message.find(k.raw) != std::string::npos) return std::string(k.meaning) + " (decoder: " + message + ")";
  }
  return message.empty() ? "the records do not decode" : "the records do not decode (decoder: " + message + ")";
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
  Progress progress("quorvi-store: keys of store '" + args.id + "'");
  return visitForReading(args, progress, [&](const kv::StoreInspection& r, const kv::ValueReader&, bool damaged) {
    progress.phase("listing");
    const std::size_t total = r.entries.size() + (args.includeExpired ? r.expiredEntries.size() : 0);
    std::size_t listed = 0;
    BlockOutput out;
    bool written = true;
    if (args.json) out.text = "[";
    forEachEntry(r, [&](const kv::InspectedEntry& entry, bool expired) {
      if (expired && !args.includeExpired) return true;
      if (args.json) {
        if (listed > 0) out.text += ",";
        if (args.includeExpired) {
          out.text += "{\"key\":";
          appendJsonString(out.text, entry.key);
          out.text += std::string(",\"expired\":") + (expired ? "true" : "false") +
                      ",\"expiresAt\":" + std::to_string(entry.expiresAt) + "}";
        } else {
          appendJsonString(out.text, entry.key);
        }
      } else {
        out.text += entry.key;
        if (expired) out.text += "\t(expired " + utcTime(entry.expiresAt) + ")";
        out.text.push_back(args.nulSeparated ? '\0' : '\n');
      }
      progress.update(++listed, total);
      return written = out.flushFull();
    });
    if (!written) return kExitFailed;
    if (args.json) out.text += "]\n";
    if (!out.flush()) return kExitFailed;
    progress.done();
    if (!args.json && !args.nulSeparated && !args.includeExpired && !r.expiredEntries.empty()) {
      const std::size_t count = r.expiredEntries.size();
      std::cerr << "quorvi-store: " << count << (count == 1 ? " expired key is" : " expired keys are")
                << " not listed (the app no longer reads them); --include-expired lists them\n";
    }
    return damaged ? kExitDamaged : kExitOk;
  });
}

// The value of one key as the app reads it, through the store's own open
// and one read over the read-only file interface: nothing is copied, and
// memory holds what the store's index holds, not the values. std::nullopt when
// the answer needs the whole inspection: content that fails its check or does
// not decode, no meta file, a missing key (expired, perhaps), multi-process
// mode (read under the process lock by the inspection).
std::optional<std::vector<std::uint8_t>> quickRead(const KvArgs& args) {
  const std::string dataPath = dataPathOf(args);
  if (args.multiProcess || !fileExists(dataPath) || !fileExists(dataPath + kv::format::kMetaSuffix)) {
    return std::nullopt;
  }
  if (lockRoot(args.root, false)) return std::nullopt;
  return kv::readValueInPlace(dataPath, args.storeKey, args.key);
}

// Prints the value as --as, --json and --raw ask; the exit status.
int printValue(const KvArgs& args, const std::vector<std::uint8_t>& value, int status) {
  auto text = render(value, args.as, args.raw);
  if (!text) {
    return fail(kExitFailed, "the value of '" + args.key + "' does not read as " + args.as + "; " +
                                 suggestReading(value));
  }
  std::string out;
  if (args.json) {
    out = "{\"key\":" + jsonString(args.key) + ",\"as\":" + jsonString(args.as) + ",\"value\":";
    if (args.as == "bool") {
      out += *text;
    } else if (args.as == "number") {
      out += jsonNumber(kv::decodeNumber(value));
    } else {
      out += jsonString(*text);
    }
    out += "}\n";
  } else {
    out = *text;
    if (!args.raw) out += "\n";
  }
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  return status;
}

int runGet(const KvArgs& args) {
  if (auto value = quickRead(args)) return printValue(args, *value, kExitOk);
  Progress progress("quorvi-store: get from store '" + args.id + "'");
  return visitForReading(args, progress, [&](const kv::StoreInspection& r, const kv::ValueReader& valueOf, bool damaged) {
    auto value = valueOf(args.key);
    progress.done();
    if (!value) {
      std::string message = "no key '" + args.key + "' in store '" + args.id + "'";
      if (const kv::InspectedEntry* expired = findExpiredEntry(r, args.key)) {
        message += " (it expired at " + utcTime(expired->expiresAt) + ", so the app no longer reads it)";
      }
      return fail(damaged ? kExitDamaged : kExitFailed, message);
    }
    return printValue(args, *value, damaged ? kExitDamaged : kExitOk);
  });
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

// Every live key with its value in each reading, one value read and written
// at a time, in key order.
int runDump(const KvArgs& args) {
  Progress progress("quorvi-store: dump of store '" + args.id + "'");
  return visitForReading(args, progress, [&](const kv::StoreInspection& r, const kv::ValueReader& valueOf, bool damaged) {
    progress.phase("writing");
    BlockOutput out;
    out.text = "{";
    std::size_t written = 0;
    for (const kv::InspectedEntry& listed : r.entries) {
      auto value = valueOf(listed.key);
      if (!value) {
        progress.done();
        return fail(kExitFailed, "could not read the value of '" + listed.key + "' from store '" + args.id +
                                     "' (the dump is incomplete)");
      }
      out.text += written == 0 ? "\n" : ",\n";
      dumpEntry(out.text, kv::InspectedEntry{listed.key, std::move(*value), listed.expiresAt});
      progress.update(++written, r.entries.size());
      if (!out.flushFull()) return kExitFailed;
    }
    out.text += r.entries.empty() ? "}\n" : "\n}\n";
    if (!out.flush()) return kExitFailed;
    progress.done();
    return damaged ? kExitDamaged : kExitOk;
  });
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
    std::string out = "{\"identifier\":" + jsonString(args.id) + ",\"dataFile\":" + jsonString(r.dataPath) +
                      ",\"dataFileSize\":" + std::to_string(r.dataFileSize) + ",\"metaFile\":" + jsonString(r.metaPath) +
                      ",\"metaFileExists\":" + (r.metaFileExists ? "true" : "false") +
                      ",\"metaVersion\":" + std::to_string(m.version) + ",\"sequence\":" + std::to_string(m.sequence) +
                      ",\"actualSize\":" + std::to_string(m.actualSize) +
                      ",\"headerActualSize\":" + std::to_string(r.headerActualSize) +
                      ",\"load\":" + jsonString(kv::describe(r.outcome)) +
                      ",\"loadedSize\":" + std::to_string(r.loadedSize) +
                      ",\"verifies\":" + (problem ? "false" : "true") +
                      ",\"decodes\":" + (r.decodeFailed ? "false" : "true") +
                      ",\"keyCount\":" + std::to_string(r.decodeFailed ? 0 : r.entries.size()) +
                      ",\"expiryOn\":" + (r.expiryOn ? "true" : "false") + ",\"encrypted\":" + jsonString(encrypted) +
                      ",\"liveBytes\":" + std::to_string(r.liveBytes) + ",\"deadBytes\":" + std::to_string(r.deadBytes) +
                      ",\"freeBytes\":" + std::to_string(r.freeBytes) +
                      ",\"reclaimableShare\":" + formatJsNumber(r.reclaimableShare()) +
                      ",\"recordsInFile\":" + std::to_string(r.recordsInFile) +
                      ",\"recordsLoaded\":" + std::to_string(r.recordsLoaded) +
                      ",\"expiredKeys\":" + std::to_string(r.expiredEntries.size()) +
                      ",\"writeBackCompleted\":" + (r.writeBackCompleted ? "true" : "false") +
                      ",\"decodeError\":" +
                      jsonString(r.decodeFailed ? explainDecodeError(r.decodeError) : std::string()) +
                      ",\"problem\":" + jsonString(problem ? *problem : std::string()) + "}\n";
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
                  << explainDecodeError(r.decodeError) << ")\n";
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
  std::vector<fs::path> others;
  std::optional<std::vector<ListedStore>> stores;
  {
    Progress progress("quorvi-store: listing " + args.root);
    stores = listStores(args.root, args.storeKey, &error, &others);
  }
  if (!stores) return fail(kExitFailed, error);
  bool damaged = false;
  std::string out;
  if (args.json) {
    out = listedStoresJson(*stores) + "\n";
    for (const fs::path& other : others) warn("not a store, left out: " + other.string());
  } else {
    char line[512];
    std::snprintf(line, sizeof(line), "%-40s %12s %8s  %-22s %s\n", "store (--id)", "bytes", "keys", "encryption",
                  "health");
    out += line;
    for (const ListedStore& s : *stores) {
      std::snprintf(line, sizeof(line), "%-40s %12llu %8zu  %-22s %s\n", s.identifier.c_str(),
                    static_cast<unsigned long long>(s.dataFileSize), s.keyCount, describe(s.encryption),
                    describe(s.health));
      out += line;
    }
    for (const fs::path& other : others) out += "not a store: " + other.string() + "\n";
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

// A write that did not happen: the tool's words, then the store's reason
// (the system call, the file and the system's error text).
int failed(const std::string& what, const kv::Status& status) {
  return fail(kExitFailed, what + ": " + status.toString());
}

// Flushes the store after a write; the exit status when the flush failed (the
// change may then not be on disk).
std::optional<int> flushed(const KvArgs& args, kv::StoreInstance& store) {
  if (auto status = store.sync(true); !status) {
    return failed("the change to store '" + args.id + "' may not be on disk: the flush failed", status);
  }
  return std::nullopt;
}

// Copies both files of the store beside them as "<id>.backup-<time>" (a store
// of its own, readable with --id). The copies made, or the exit status.
std::variant<std::vector<fs::path>, int> keepBackup(const KvArgs& args, const std::string& why) {
  const std::string dataPath = dataPathOf(args);
  const std::string metaPath = dataPath + kv::format::kMetaSuffix;
  const std::string suffix = backupSuffix({dataPath});
  const std::string backupData = dataPath + suffix;
  std::string error;
  auto copies = backupFiles({{dataPath, backupData}, {metaPath, backupData + kv::format::kMetaSuffix}}, error);
  if (!copies) {
    return fail(kExitFailed, "cannot keep a backup of store '" + args.id + "' " + why + ", so nothing was written: " +
                                 error + " (give --no-backup to write without one)");
  }
  return std::move(*copies);
}

// What the guards before a write found.
struct WriteGuard {
  bool exists = false;           // the store's data file was there
  std::size_t liveKeys = 0;      // keys a load shows (before the write)
  std::vector<fs::path> backup;  // the copies kept, if any
  std::optional<kv::StoreInspection> inspection;
};

// The guards before a write: the root folder (created as `mkdir` would, see
// prepareFolder), another process mapping the store, content that fails its
// check or does not decode with the key given (refused without --force), and
// the backup: kept before a damaged store is written with --force, and before
// any command that removes or rewrites content (`rewrites` says whether this
// one does, given what a load shows) unless --no-backup. The guard's result,
// or the exit status.
std::variant<WriteGuard, int> guardWrite(const KvArgs& args, bool mustExist,
                                         const std::function<bool(const kv::StoreInspection&)>& rewrites) {
  WriteGuard guard;
  const std::string dataPath = dataPathOf(args);
  if (auto problem = unusableFile(dataPath)) return fail(kExitFailed, *problem);
  guard.exists = fileExists(dataPath);
  if (mustExist && !guard.exists) return fail(kExitFailed, "no store '" + args.id + "' under " + args.root);
  if (!guard.exists) {
    if (auto problem = prepareFolder(args.root, args.create)) return fail(kExitFailed, *problem);
  }
  if (auto problem = lockRoot(args.root, true)) return fail(kExitFailed, *problem);
  const std::string metaPath = dataPath + kv::format::kMetaSuffix;
  if (auto link = linkedStoreFile(args.root, {dataPath, metaPath, dataPath + kv::kWriteBackSuffix})) {
    return fail(kExitFailed, "store '" + args.id + "' is not written: " + *link +
                                 "; a write would change a file this command was not given (reading commands follow "
                                 "links; copy the file into place to change it)");
  }
  if (const auto mapping = processesMapping({dataPath, metaPath}); !mapping.empty()) {
    if (args.multiProcess) {
      warn("store '" + args.id + "' is open in " + describe(mapping) +
           "; writing through the store's process lock (--multi-process), which works only if that process opened "
           "it in multi-process mode too");
    } else if (!args.force) {
      return fail(kExitFailed, "store '" + args.id + "' is open in " + describe(mapping) +
                                   ": that process would write its own copy over this change; stop it first, give "
                                   "--multi-process when the app opens it in multi-process mode, or give --force to "
                                   "write anyway");
    } else {
      warn("store '" + args.id + "' is open in " + describe(mapping) + "; writing anyway (--force)");
    }
  }
  if (!guard.exists) return guard;
  auto result = inspect(args);
  if (auto* code = std::get_if<int>(&result)) return *code;
  const auto& r = std::get<kv::StoreInspection>(result);
  guard.liveKeys = r.entries.size();
  auto problem = damage(args, r);
  int code = kExitDamaged;
  if (!problem && (r.decodeFailed || r.wrongKey)) {
    problem = keyProblem(args, r);
    code = kExitFailed;
  }
  if (problem && !args.force) {
    return fail(code, *problem + ". Nothing was written: a write now would make the loss permanent. Copy the files "
                                 "first, or give --force (which keeps a backup of both files beside them)");
  }
  const bool hasContent = !r.entries.empty() || !r.expiredEntries.empty() || problem;
  if (!args.noBackup && hasContent && (problem || rewrites(r))) {
    auto copies = keepBackup(args, problem ? "before writing its damaged content" : "before changing it");
    if (auto* failed = std::get_if<int>(&copies)) return *failed;
    guard.backup = std::move(std::get<std::vector<fs::path>>(copies));
  }
  if (problem) {
    std::string where;
    for (const auto& c : guard.backup) where += (where.empty() ? "" : ", ") + c.string();
    warn(*problem + "; writing anyway (--force)" +
         (guard.backup.empty() ? std::string("; no backup kept (--no-backup)")
                               : "; the files as they were are kept in " + where));
  }
  guard.inspection = std::move(std::get<kv::StoreInspection>(result));
  return guard;
}

// What a writing command did, for standard output: one line of text (and the
// backup line), or one JSON object with --json.
struct WriteReport {
  std::string command;
  std::string text;                                        // "cleared store 'app': removed 3 keys"
  std::vector<std::pair<std::string, std::string>> fields;  // JSON members, values already JSON
};

void printReport(const KvArgs& args, const WriteReport& report, const std::vector<fs::path>& backup) {
  std::string out;
  if (args.json) {
    out = "{\"command\":" + jsonString(report.command) + ",\"identifier\":" + jsonString(args.id) +
          ",\"root\":" + jsonString(args.root);
    for (const auto& [name, value] : report.fields) out += ",\"" + name + "\":" + value;
    out += ",\"backup\":[";
    for (std::size_t i = 0; i < backup.size(); ++i) out += (i ? "," : "") + jsonString(backup[i].string());
    out += "]}\n";
  } else {
    out = report.text + "\n";
    if (!backup.empty()) {
      out += "backup of the files as they were: ";
      for (std::size_t i = 0; i < backup.size(); ++i) out += (i ? ", " : "") + backup[i].string();
      out += "\n";
    }
  }
  std::cout << out;
}

std::shared_ptr<kv::StoreInstance> openForWriting(const KvArgs& args, kv::StoreRegistry& registry) {
  registry.initialize(args.root, kv::logThreshold());
  if (isDigestName(args.id)) {
    // Opened by its file: the identifier behind the digest is not known.
    kv::StoreConfig config;
    config.identifier = args.id;
    config.dataPath = dataPathOf(args);
    config.mode = args.multiProcess ? kv::StoreMode::kMultiProcess : kv::StoreMode::kSingleProcess;
    config.encryptionKey = args.storeKey;
    return std::make_shared<kv::StoreInstance>(std::move(config));
  }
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

// "'key' in store 'id'": keys are shown as JSON strings would show them only in
// --json; in text they are given as they are.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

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
  auto guarded = guardWrite(args, false, [&](const kv::StoreInspection& r) {
    return findEntry(r, args.key) != nullptr || findExpiredEntry(r, args.key) != nullptr;
  });
  if (auto* code = std::get_if<int>(&guarded)) return *code;
  const WriteGuard& guard = std::get<WriteGuard>(guarded);
  const bool replaced = guard.inspection && findEntry(*guard.inspection, args.key) != nullptr;
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  kv::Status status;
  if (args.as == "number") {
    status = store->setNumber(args.key, *number);
  } else if (args.as == "bool") {
    status = store->setBoolean(args.key, value == "true");
  } else if (args.as == "bytes") {
    status = store->setBuffer(args.key, *bytes);
  } else {
    status = store->setString(args.key, value);
  }
  if (!status) return failed("could not set '" + args.key + "' in store '" + args.id + "'", status);
  if (auto code = flushed(args, *store)) return *code;
  printReport(args,
              {"set",
               "set " + quoted(args.key) + " in store " + quoted(args.id) + (replaced ? " (replacing its value)" : "") +
                   (guard.exists ? "" : " (a new store)"),
               {{"key", jsonString(args.key)}, {"replaced", replaced ? "true" : "false"},
                {"created", guard.exists ? "false" : "true"}}},
              guard.backup);
  return kExitOk;
}

int runDelete(const KvArgs& args) {
  auto guarded = guardWrite(args, true, [&](const kv::StoreInspection& r) {
    return findEntry(r, args.key) != nullptr || findExpiredEntry(r, args.key) != nullptr;
  });
  if (auto* code = std::get_if<int>(&guarded)) return *code;
  const WriteGuard& guard = std::get<WriteGuard>(guarded);
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (!store->contains(args.key)) return fail(kExitFailed, "no key '" + args.key + "' in store '" + args.id + "'");
  if (auto status = store->remove(args.key); !status) {
    return failed("could not delete '" + args.key + "' from store '" + args.id + "'", status);
  }
  if (auto code = flushed(args, *store)) return *code;
  printReport(args, {"delete", "deleted " + quoted(args.key) + " from store " + quoted(args.id), {{"key", jsonString(args.key)}}},
              guard.backup);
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
  auto guarded = guardWrite(args, true, [](const kv::StoreInspection&) { return true; });
  if (auto* code = std::get_if<int>(&guarded)) return *code;
  const WriteGuard& guard = std::get<WriteGuard>(guarded);
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (store->writesRefused()) {
    return fail(kExitFailed, "store '" + args.id + "' does not decode with the key given: the key is probably wrong; " +
                                 kGiveKey);
  }
  std::optional<std::string_view> key;
  if (newKey) key = *newKey;
  {
    Progress progress("quorvi-store: rewriting store '" + args.id + "'");
    if (auto status = store->recrypt(key); !status) {
      return failed("could not change the key of store '" + args.id + "'", status);
    }
    if (auto code = flushed(args, *store)) return *code;
  }
  printReport(args,
              {"rekey",
               "store " + quoted(args.id) + " is now " +
                   (newKey ? "encrypted with the new key" : "stored without encryption"),
               {{"encrypted", newKey ? "true" : "false"}, {"keys", std::to_string(guard.liveKeys)}}},
              guard.backup);
  return kExitOk;
}

int runClear(const KvArgs& args) {
  auto guarded = guardWrite(args, true, [](const kv::StoreInspection&) { return true; });
  if (auto* code = std::get_if<int>(&guarded)) return *code;
  const WriteGuard& guard = std::get<WriteGuard>(guarded);
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (auto status = store->clearAll(); !status) return failed("could not clear store '" + args.id + "'", status);
  if (auto code = flushed(args, *store)) return *code;
  if (const std::size_t left = store->count(); left != 0) {
    return fail(kExitFailed, "could not clear store '" + args.id + "': " + std::to_string(left) + " keys are still there");
  }
  printReport(args,
              {"clear",
               "cleared store " + quoted(args.id) + ": removed " + std::to_string(guard.liveKeys) +
                   (guard.liveKeys == 1 ? " key" : " keys"),
               {{"removedKeys", std::to_string(guard.liveKeys)}}},
              guard.backup);
  return kExitOk;
}

int runTrim(const KvArgs& args) {
  auto guarded = guardWrite(args, true, [](const kv::StoreInspection& r) { return r.deadBytes > 0; });
  if (auto* code = std::get_if<int>(&guarded)) return *code;
  const WriteGuard& guard = std::get<WriteGuard>(guarded);
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (store->writesRefused()) {
    return fail(kExitFailed, "store '" + args.id + "' does not decode with the key given; " + kGiveKey);
  }
  const std::size_t before = store->fileSize();
  const std::size_t contentBefore = store->actualSize();
  {
    Progress progress("quorvi-store: trimming store '" + args.id + "'");
    if (auto status = store->trim(); !status) return failed("could not trim store '" + args.id + "'", status);
    if (auto code = flushed(args, *store)) return *code;
  }
  const std::size_t after = store->fileSize();
  const std::size_t contentAfter = store->actualSize();
  WriteReport report{"trim", "", {}};
  if (after == before && contentAfter == contentBefore) {
    report.text = "nothing to reclaim: store '" + args.id + "' holds " + std::to_string(contentAfter) +
                  " content bytes in a " + std::to_string(after) + "-byte data file";
  } else {
    report.text = "trimmed store '" + args.id + "': content " + std::to_string(contentBefore) + " -> " +
                  std::to_string(contentAfter) + " bytes, data file " + std::to_string(before) + " -> " +
                  std::to_string(after) + " bytes";
  }
  report.fields = {{"contentBytesBefore", std::to_string(contentBefore)},
                   {"contentBytesAfter", std::to_string(contentAfter)},
                   {"dataFileSizeBefore", std::to_string(before)},
                   {"dataFileSizeAfter", std::to_string(after)}};
  printReport(args, report, guard.backup);
  return kExitOk;
}

// The whole file at `path`, read with checked calls; false with `error`.
bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rbe");
  const std::string name = path == "-" ? "standard input" : path;
  if (file == nullptr) {
    error = "cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
  std::uint8_t buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  const bool bad = std::ferror(file) != 0;
  const int readError = errno;
  if (file != stdin) std::fclose(file);
  if (bad) {
    error = "cannot read " + name + ": " + std::strerror(readError);
    return false;
  }
  return true;
}

// "<id>.recovered-20261216T204501Z", unique under `root`.
std::string recoveredName(const std::string& root, const std::string& id) {
  const std::string base = kv::storeDataPath(root, id + ".recovered");
  std::string suffix = backupSuffix({base});
  return id + ".recovered" + suffix.substr(std::string(".backup").size());
}

int runRecover(const KvArgs& args) {
  const std::string dataPath = dataPathOf(args);
  if (auto problem = unusableFile(dataPath)) return fail(kExitFailed, *problem);
  if (!fileExists(dataPath)) return fail(kExitFailed, "no store '" + args.id + "' under " + args.root);
  const std::string targetRoot = args.intoRoot.empty() ? args.root : args.intoRoot;
  const std::string target = args.into.empty() ? recoveredName(targetRoot, args.id) : args.into;
  if (auto bad = badIdentifier(target)) return fail(kExitUsage, "--into: " + *bad);
  const std::string targetData = kv::storeDataPath(targetRoot, target);
  if (targetData == dataPath) return fail(kExitUsage, "recover writes a new store, never the original; give --into NAME");
  if (auto problem = prepareFolder(targetRoot, args.create)) return fail(kExitFailed, *problem);
  if (auto problem = lockRoot(targetRoot, true)) return fail(kExitFailed, *problem);
  if (auto problem = lockRoot(args.root, args.root == targetRoot)) return fail(kExitFailed, *problem);
  if (auto link = linkedStoreFile(targetRoot, {targetData, targetData + kv::format::kMetaSuffix,
                                                targetData + kv::kWriteBackSuffix})) {
    return fail(kExitFailed, "store '" + target + "' is not written: " + *link +
                                 "; a write would change a file this command was not given (copy the folder into "
                                 "place, or give --into-root another folder)");
  }
  for (const std::string& path : {targetData, targetData + kv::format::kMetaSuffix}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      return fail(kExitFailed, path + " exists: recover writes only a new store; give --into another name");
    }
  }
  std::vector<std::uint8_t> data, meta;
  std::string error;
  if (!readWholeFile(dataPath, data, error)) return fail(kExitFailed, error);
  SalvageOptions options;
  options.key = args.storeKey;
  options.now = static_cast<std::uint32_t>(std::time(nullptr));
  const std::string metaPath = dataPath + kv::format::kMetaSuffix;
  std::string metaNote;
  if (fileExists(metaPath)) {
    if (!readWholeFile(metaPath, meta, error)) return fail(kExitFailed, error);
    if (meta.size() >= kv::format::kMetaRecordSize) {
      options.meta = kv::decodeMetaRecord(std::span<const std::uint8_t, kv::format::kMetaRecordSize>(
          meta.data(), kv::format::kMetaRecordSize));
    } else {
      metaNote = "the meta file is cut short, so its length, flags and iv are not used";
    }
  } else {
    metaNote = "no meta file: values are taken as stored without expire stamps";
  }
  if (!metaNote.empty()) warn(metaNote);
  Progress progress("quorvi-store: recover");
  progress.phase("walking the data file");
  const Salvage salvage = salvageRecords(data, options);
  progress.phase("writing the new store");
  if (salvage.keys.empty() && salvage.records == 0 && salvage.contentLength > 0) {
    std::string why = "nothing in store '" + args.id + "' decodes as records";
    why += args.storeKey ? " with the key given: the key is probably wrong" : ": it is probably encrypted; " + std::string(kGiveKey);
    return fail(kExitDamaged, why + " (nothing was written)");
  }

  kv::StoreRegistry registry;
  registry.initialize(targetRoot, kv::logThreshold());
  kv::OpenOptions open;
  open.identifier = target;
  open.rootDirectory = targetRoot;
  open.encryptionKey = args.storeKey;
  auto store = registry.open(open);
  if (!store) return fail(kExitFailed, "cannot create store '" + target + "' under " + targetRoot);
  std::size_t written = 0;
  for (const auto& [key, value] : salvage.keys) {
    if (auto status = store->setRaw(key, value.value); !status) {
      return failed("could not write '" + key + "' into the new store '" + target + "' (" + std::to_string(written) +
                        " of " + std::to_string(salvage.keys.size()) + " keys written; the original is unchanged)",
                    status);
    }
    progress.update(++written, salvage.keys.size());
  }
  if (auto status = store->sync(true); !status) {
    return failed("could not flush the new store '" + target + "' (the original is unchanged)", status);
  }
  progress.done();

  std::size_t skippedBytes = 0;
  for (const auto& range : salvage.skipped) skippedBytes += range.length;
  std::string out;
  if (args.json) {
    out = "{\"command\":\"recover\",\"identifier\":" + jsonString(args.id) + ",\"root\":" + jsonString(args.root) +
          ",\"recoveredIdentifier\":" + jsonString(target) + ",\"recoveredRoot\":" + jsonString(targetRoot) +
          ",\"keyCount\":" + std::to_string(salvage.keys.size()) + ",\"records\":" + std::to_string(salvage.records) +
          ",\"deletions\":" + std::to_string(salvage.deletions) + ",\"expiredKeys\":" + std::to_string(salvage.expired) +
          ",\"contentBytes\":" + std::to_string(salvage.contentLength) +
          ",\"lengthFrom\":" + jsonString(salvage.lengthSource) + ",\"skippedBytes\":" + std::to_string(skippedBytes) +
          ",\"skipped\":[";
    for (std::size_t i = 0; i < salvage.skipped.size(); ++i) {
      out += (i ? "," : "") + std::string("{\"offset\":") + std::to_string(salvage.skipped[i].offset) +
             ",\"length\":" + std::to_string(salvage.skipped[i].length) + "}";
    }
    out += "]}\n";
  } else {
    out = "recovered " + std::to_string(salvage.keys.size()) + (salvage.keys.size() == 1 ? " key" : " keys") +
          " of store '" + args.id + "' into the new store '" + target + "' under " + targetRoot + "\n";
    out += "read " + std::to_string(salvage.records) + " records (" + std::to_string(salvage.deletions) +
           " deletions) in " + std::to_string(salvage.contentLength) + " content bytes, the length given by " +
           salvage.lengthSource + "\n";
    if (salvage.expired > 0) {
      out += "left out " + std::to_string(salvage.expired) + " expired keys (the app no longer reads them)\n";
    }
    if (salvage.stampless > 0) {
      out += "left out " + std::to_string(salvage.stampless) + " records too short for their expire stamp\n";
    }
    if (salvage.skipped.empty()) {
      out += "skipped nothing: every byte of the content decoded as records\n";
    }
    for (const auto& range : salvage.skipped) {
      out += "skipped " + std::to_string(range.length) + " bytes at data file offset " + std::to_string(range.offset) +
             " (to " + std::to_string(range.offset + range.length) + "): no record decodes there\n";
    }
  }
  std::cout << out;
  return salvage.skipped.empty() ? kExitOk : kExitDamaged;
}

// The stored value bytes one member of a dump stands for: "hex" (the stored
// bytes, as `kv dump` writes them), else one typed reading ("bytes" hex,
// "text", "number", "bool"), encoded as the typed setter would.
std::optional<std::vector<std::uint8_t>> importedValue(const JsonValue& member, std::string& why) {
  if (member.kind != JsonValue::Kind::kObject) {
    why = "is not an object such as {\"hex\": \"...\"}";
    return std::nullopt;
  }
  auto wrap = [](std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    while (n >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  if (const JsonValue* hex = member.member("hex")) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (hex->kind == JsonValue::Kind::kString) bytes = fromHex(hex->text);
    if (!bytes) why = "has a \"hex\" that is not hex bytes";
    return bytes;
  }
  if (const JsonValue* hex = member.member("bytes")) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (hex->kind == JsonValue::Kind::kString) bytes = fromHex(hex->text);
    if (!bytes) {
      why = "has \"bytes\" that are not hex";
      return std::nullopt;
    }
    return wrap(*bytes);
  }
  if (const JsonValue* text = member.member("text")) {
    if (text->kind != JsonValue::Kind::kString) {
      why = "has a \"text\" that is not a string";
      return std::nullopt;
    }
    return wrap(std::span(reinterpret_cast<const std::uint8_t*>(text->text.data()), text->text.size()));
  }
  if (const JsonValue* number = member.member("number")) {
    std::optional<double> value;
    if (number->kind == JsonValue::Kind::kNumber) value = number->number;
    if (number->kind == JsonValue::Kind::kString) value = parseNumber(number->text);
    if (!value) {
      why = "has a \"number\" that is not a number";
      return std::nullopt;
    }
    std::vector<std::uint8_t> out(8);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &*value, 8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
  }
  if (const JsonValue* flag = member.member("bool")) {
    if (flag->kind != JsonValue::Kind::kBool) {
      why = "has a \"bool\" that is not true or false";
      return std::nullopt;
    }
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(flag->boolean ? 1 : 0)};
  }
  why = "has none of \"hex\", \"bytes\", \"text\", \"number\" or \"bool\"";
  return std::nullopt;
}

int runImport(const KvArgs& args) {
  std::vector<std::uint8_t> input;
  std::string error;
  if (!readWholeFile(args.inputFile, input, error)) return fail(kExitFailed, error);
  const std::string source = args.inputFile == "-" ? "standard input" : args.inputFile;
  const auto document =
      parseJson(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), &error);
  if (!document) return fail(kExitDamaged, source + " is not JSON (" + error + "); nothing was written");
  if (document->kind != JsonValue::Kind::kObject) {
    return fail(kExitDamaged, source + " is not a JSON object of keys, as `kv dump` writes; nothing was written");
  }
  // Every member is checked before anything is written.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> values;
  for (const auto& [key, member] : document->members) {
    std::string why;
    auto value = importedValue(member, why);
    if (key.empty()) return fail(kExitDamaged, source + ": an empty key names no value; nothing was written");
    if (!value) return fail(kExitDamaged, source + ": the member '" + key + "' " + why + "; nothing was written");
    values.emplace_back(key, std::move(*value));
  }
  auto guarded = guardWrite(args, false, [&](const kv::StoreInspection& r) {
    for (const auto& [key, value] : values) {
      if (findEntry(r, key) != nullptr || findExpiredEntry(r, key) != nullptr) return true;
    }
    return false;
  });
  if (auto* code = std::get_if<int>(&guarded)) return *code;
  const WriteGuard& guard = std::get<WriteGuard>(guarded);
  std::size_t replaced = 0;
  if (guard.inspection) {
    for (const auto& [key, value] : values) replaced += findEntry(*guard.inspection, key) != nullptr ? 1 : 0;
  }
  kv::StoreRegistry registry;
  auto store = openForWriting(args, registry);
  if (!store) return fail(kExitFailed, "cannot open store '" + args.id + "' under " + args.root);
  if (store->writesRefused()) {
    return fail(kExitFailed, "store '" + args.id + "' does not decode with the key given; " + kGiveKey);
  }
  Progress progress("quorvi-store: import");
  std::size_t written = 0;
  for (const auto& [key, value] : values) {
    if (auto status = store->setRaw(key, value); !status) {
      (void)store->sync(true);
      return failed("could not write '" + key + "' into store '" + args.id + "' (" + std::to_string(written) + " of " +
                        std::to_string(values.size()) + " values written)",
                    status);
    }
    progress.update(++written, values.size());
  }
  if (auto code = flushed(args, *store)) return *code;
  progress.done();
  printReport(args,
              {"import",
               "imported " + std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") +
                   " into store " + quoted(args.id) + " (" + std::to_string(replaced) + " replaced)" +
                   (guard.exists ? "" : " (a new store)"),
               {{"values", std::to_string(values.size())}, {"replaced", std::to_string(replaced)},
                {"created", guard.exists ? "false" : "true"}}},
              guard.backup);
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
    command->add_flag("--no-backup", args->noBackup,
                      "keep no backup before removing or rewriting content (by default both files are copied "
                      "beside them as <id>.backup-<time> first)");
    command->add_flag("--create", args->create, "make every missing folder of --root (without it only the last one)");
    command->add_flag("--json", args->json, "say what was done as one JSON object");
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
  keys->add_flag("-0,--null", args->nulSeparated, "end each key with a NUL byte instead of a newline")
      ->excludes(keys->get_option("--json"));
  keys->add_flag("--include-expired", args->includeExpired,
                 "list expired keys too, marked (text: a tab and \"(expired TIME)\"; --json: objects "
                 "{key, expired, expiresAt})");
  keys->callback(withKey(args, exitCode, keys, [args, keys] { return runKeys(*args, keys); }));

  CLI::App* get = addCommand(*kvApp, "get", "print one value", args, false);
  get->add_option("KEY", args->key, "the key")->required();
  addAs(get, args);
  get->add_flag("--json", args->json, "print one JSON object {key, as, value}");
  get->add_flag("--raw", args->raw, "print the value's bytes only, no newline (--as bytes: raw bytes, not hex)")
      ->excludes(get->get_option("--json"));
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

  CLI::App* recover = addCommand(*kvApp, "recover",
                                 "read every record that still decodes, past any damage, into a new store (the "
                                 "original is never written)",
                                 args, false);
  recover->add_option("--into", args->into, "the new store's identifier (default: <id>.recovered-<UTC time>)");
  recover->add_option("--into-root", args->intoRoot, "the new store's root folder (default: --root)");
  recover->add_flag("--create", args->create, "make every missing folder of --into-root");
  recover->add_flag("--json", args->json, "say what was kept and skipped as one JSON object");
  recover->callback(withKey(args, exitCode, recover, [args] { return runRecover(*args); }));

  CLI::App* import = addCommand(*kvApp, "import",
                                "store every key of a dump (the JSON `kv dump` writes) in a store, creating it when "
                                "missing",
                                args, true);
  import->add_option("FILE", args->inputFile, "the dump ('-': standard input)")->required();
  import->callback(withKey(args, exitCode, import, [args] { return runImport(*args); }));

  CLI::App* list = kvApp->add_subcommand("list", "list every store under a root with size, keys, encryption, health");
  list->add_option("--root", args->root, "the root folder (e.g. <container>/Documents/kv)")->required();
  list->add_option("--key-file", args->keyFile, "a key to try on every store (else $QUORVI_KV_KEY)");
  list->add_flag("--json", args->json, "print one JSON array");
  list->callback(withKey(args, exitCode, list, [args] { return runList(*args); }, false));
}

}  // namespace quorvi::tools
