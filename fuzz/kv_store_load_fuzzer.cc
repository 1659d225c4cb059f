// Loading a key-value store from a fuzzed data file and meta file pair.
//
// Input: one flags byte, then the meta record's first M bytes (M from the next
// byte, at most 112; the rest of the meta page is zero), then the data file.
// Flags:
//   bit 0  multi-process mode (the load holds the meta file's process lock);
//   bit 1  encrypted store (fixed key): the content bytes below are the plain
//          records and are enciphered here under the meta record's iv;
//   bit 2  the error strategy hook answers "recover" (damaged content is kept
//          as far as it decodes: the greedy decoding) instead of "discard";
//   bit 3  make the content verify: the data file's header and the meta record
//          are set to the content's length and digest, so the records are
//          decoded rather than discarded;
//   bit 4  with bit 3: record that pair as the last confirmed one and damage
//          the current one, so the load recovers by the last confirmed length.
//
// Checks: the read-only inspection changes neither file; the opened store
// serves each key it lists; with the discard strategy and no key expiry it
// holds exactly what the inspection predicted; a store that accepts writes
// keeps every loaded key across a write and a reopen, and the files it leaves
// behind verify as they are.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kvstore/cipher/content_cipher.h"
#include "kvstore/crc32.h"
#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/meta_record.h"
#include "kvstore/store_hooks.h"
#include "kvstore/store_inspection.h"
#include "kvstore/store_registry.h"

namespace quorvi::fuzz {
namespace {

namespace fmt = kvstore::format;
using Contents = std::map<std::string, std::vector<std::uint8_t>>;

constexpr std::string_view kKey = "fuzz-key-0123456";  // 16 bytes: used whole
constexpr std::size_t kPage = 4096;

struct Opened {
  std::unique_ptr<kvstore::StoreRegistry> registry;
  std::shared_ptr<kvstore::StoreInstance> store;
};

Opened openStore(const std::string& root, bool multiProcess, bool encrypted) {
  Opened opened;
  opened.registry = std::make_unique<kvstore::StoreRegistry>();
  opened.registry->initialize(root, 0);
  kvstore::OpenOptions options;
  options.identifier = "s";
  options.rootDirectory = root;
  options.mode = multiProcess ? kvstore::StoreMode::kMultiProcess : kvstore::StoreMode::kSingleProcess;
  if (encrypted) options.encryptionKey = std::string(kKey);
  opened.store = opened.registry->open(options);
  QUORVI_FUZZ_CHECK(opened.store != nullptr, "open failed");
  return opened;
}

// Every key the store lists with its raw value; checks that each is served
// (with key expiry on, a listed key may expire on reading, and is dropped).
Contents contentsOf(kvstore::StoreInstance& store, bool expiry, const std::string& where) {
  Contents out;
  const std::vector<std::string> keys = store.allKeys();
  QUORVI_FUZZ_CHECK(store.count() == keys.size(), where + ": count differs from the key list");
  for (const std::string& key : keys) {
    std::optional<std::vector<std::uint8_t>> value = store.getRaw(key);
    if (!value && expiry) continue;
    QUORVI_FUZZ_CHECK(value.has_value(), where + ": listed key \"" + printable(key) + "\" has no value");
    QUORVI_FUZZ_CHECK(out.emplace(key, std::move(*value)).second, where + ": a key listed twice");
  }
  return out;
}

Contents contentsOf(const kvstore::StoreInspection& inspection) {
  Contents out;
  for (const auto& entry : inspection.entries) out[entry.key] = entry.value;
  return out;
}

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  return printable({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

int kvStoreLoadTarget(const std::uint8_t* data, std::size_t size) {
  silenceLog();
  kvstore::setLogThreshold(5);
  InputReader in({data, size});
  const std::uint8_t flags = in.takeByte();
  const bool multiProcess = flags & 1;
  const bool encrypted = flags & 2;
  const bool recover = flags & 4;
  const bool makeVerify = flags & 8;
  const bool viaLastConfirmed = flags & 16;

  std::vector<std::uint8_t> meta(kPage, 0);
  const std::string metaPrefix = in.takeBytes(in.takeByte() % (fmt::kMetaRecordSize + 1));
  std::copy(metaPrefix.begin(), metaPrefix.end(), meta.begin());
  const std::string rest = in.takeRest();
  std::vector<std::uint8_t> dataFile(rest.begin(), rest.end());

  if (makeVerify) {
    if (dataFile.size() < fmt::kHeaderSize) dataFile.resize(fmt::kHeaderSize, 0);
    const std::size_t length = dataFile.size() - fmt::kHeaderSize;
    kvstore::MetaRecord record =
        kvstore::decodeMetaRecord(std::span<const std::uint8_t, fmt::kMetaRecordSize>(meta.data(), fmt::kMetaRecordSize));
    if (encrypted) {
      kvstore::ContentCipher cipher(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()));
      cipher.resetToVector(std::span<const std::uint8_t, fmt::kMetaIvSize>(record.iv.data(), record.iv.size()));
      cipher.encipher(std::span<std::uint8_t>(dataFile.data() + fmt::kHeaderSize, length));
    }
    const std::uint32_t digest =
        kvstore::crc32Of(std::span<const std::uint8_t>(dataFile.data() + fmt::kHeaderSize, length));
    kvstore::storeU32(dataFile.data(), static_cast<std::uint32_t>(length));
    if (record.version < fmt::kMetaVersionActualSize || record.version > fmt::kMetaVersionLatest) {
      record.version = fmt::kMetaVersionWritten;
    }
    if (viaLastConfirmed) {
      record.lastConfirmedSize = static_cast<std::uint32_t>(length);
      record.lastConfirmedDigest = digest;
      record.digest = ~digest;
    } else {
      record.actualSize = static_cast<std::uint32_t>(length);
      record.digest = digest;
    }
    kvstore::encodeMetaRecord(record, std::span<std::uint8_t, fmt::kMetaRecordSize>(meta.data(), fmt::kMetaRecordSize));
  }

  const std::filesystem::path root = freshDirectory(scratchDirectory() / "kv");
  const std::string dataPath = kvstore::storeDataPath(root.string(), "s");
  const std::string metaPath = dataPath + ".crc";
  const std::string dataText(dataFile.begin(), dataFile.end());
  const std::string metaText(meta.begin(), meta.end());
  writeFile(dataPath, dataText);
  writeFile(metaPath, metaText);

  kvstore::InspectOptions inspectOptions;
  inspectOptions.multiProcess = multiProcess;
  if (encrypted) inspectOptions.encryptionKey = std::string(kKey);
  std::string inspectError;
  const std::optional<kvstore::StoreInspection> inspection = kvstore::inspectStore(dataPath, inspectOptions, &inspectError);
  QUORVI_FUZZ_CHECK(inspection.has_value(), "inspection failed: " + inspectError);
  QUORVI_FUZZ_CHECK(readFile(dataPath) == dataText && readFile(metaPath) == metaText, "inspection changed a file");

  kvstore::setErrorStrategyHook(recover ? kvstore::ErrorStrategyHook([](std::string_view, kvstore::ContentErrorKind) {
    return kvstore::ErrorStrategy::kRecover;
  })
                                        : kvstore::ErrorStrategyHook());
  const bool expiry = inspection->expiryOn;

  Contents loaded;
  bool acceptsWrites = false;
  {
    Opened opened = openStore(root.string(), multiProcess, encrypted);
    loaded = contentsOf(*opened.store, expiry, "after load");
    if (!recover && !expiry) {
      const Contents predicted = inspection->decodeFailed ? Contents{} : contentsOf(*inspection);
      QUORVI_FUZZ_CHECK(loaded == predicted, std::string("the load differs from the inspection (") +
                                                 kvstore::describe(inspection->outcome) + ", " +
                                                 std::to_string(loaded.size()) + " keys loaded, " +
                                                 std::to_string(predicted.size()) + " predicted)");
    }
    acceptsWrites = !opened.store->writesRefused();
    if (acceptsWrites) {
      QUORVI_FUZZ_CHECK(opened.store->setString("fuzz-written", "value"), "a write to a loaded store failed");
      // Reading back is what the bundle sees; expiry may only drop keys.
      const Contents now = contentsOf(*opened.store, expiry, "after the write");
      for (const auto& [key, value] : loaded) {
        // The loaded content may itself hold the key this write sets.
        if (expiry || key == "fuzz-written") continue;
        auto it = now.find(key);
        QUORVI_FUZZ_CHECK(it != now.end() && it->second == value,
                          "key \"" + printable(key) + "\" changed by an unrelated write: " + bytesText(value));
      }
      opened.store->sync(true);
    }
    kvstore::setErrorStrategyHook(kvstore::ErrorStrategyHook());
  }
  if (!acceptsWrites) return 0;

  Opened reopened = openStore(root.string(), multiProcess, encrypted);
  const Contents after = contentsOf(*reopened.store, expiry, "after reopening");
  QUORVI_FUZZ_CHECK(reopened.store->getString("fuzz-written") == std::optional<std::string>("value"),
                    "the write did not survive reopening");
  if (!expiry) {
    for (const auto& [key, value] : loaded) {
      if (key == "fuzz-written") continue;
      auto it = after.find(key);
      QUORVI_FUZZ_CHECK(it != after.end() && it->second == value,
                        "key \"" + printable(key) + "\" lost or changed across a write and a reopen");
    }
  }
  reopened.store.reset();
  reopened.registry.reset();
  const std::optional<kvstore::StoreInspection> final = kvstore::inspectStore(dataPath, inspectOptions, &inspectError);
  QUORVI_FUZZ_CHECK(final && final->verifiesAsIs() && !final->decodeFailed,
                    std::string("the files left behind do not verify: ") +
                        (final ? kvstore::describe(final->outcome) + std::string(" ") + final->decodeError : inspectError));
  return 0;
}

}  // namespace
}  // namespace quorvi::fuzz

QUORVI_FUZZ_TARGET(kv_store_load, quorvi::fuzz::kvStoreLoadTarget)
