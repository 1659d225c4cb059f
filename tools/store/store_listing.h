#pragma once
// Finding the stores of an application container and summarising each one,
// for `quorvi-store kv list`, `quorvi-store container` and the local web view.
//
// Everything here only reads: stores are inspected in place through their own
// load, keys without values (kvstore/store_inspection.h), string storage
// folders through the same manifest parser the storage uses. Nothing is
// created, repaired or marked, so a container pulled off a device can be
// looked at without harm.
//
// Layout of a container (platform/uikit/container.h and the two stores):
//
//   <home>/Documents/kv/                          key-value stores of the default root
//   <home>/Groups/<group>/kv/                     key-value stores of application group <group>
//   <home>/Library/Application Support/<bundle id>/QRVStringStorage_V1/   the string storage
//   <home>/Documents/QRVStringStorage_V1/, QVSStringStorage_V1/, QRVStringStorage/
//                                                 earlier string storage layouts (migrated on load)
//
// Inside a key-value root, a store is "<identifier>" (data file) and
// "<identifier>.crc" (meta file); an identifier holding one of the special
// characters is stored as "specialCharacter/<md5 of the identifier>", and only
// the digest can be shown for it. Side files "<data file>:writeback" are part of
// their store, not stores.
//
// Thread-safety: free functions over the file system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvstore/store_inspection.h"

namespace quorvi::tools {

// Whether a store's content is enciphered, as far as the files tell.
enum class EncryptionState {
  kNoContent,        // nothing to decode: cannot tell
  kPlain,            // the content decodes as plain records
  kEncrypted,        // enciphered, and the given key deciphers it
  kEncryptedNoKey,   // does not decode as plain records; probably enciphered, no key given
  kWrongKey,         // a key was given and the content does not decode with it
};

// The health of a store, from best to worst.
enum class StoreHealth {
  kOk,           // the content verifies as recorded and decodes
  kRecovered,    // a load would recover an older or shorter content: records may be lost
  kDamaged,      // nothing verifies (a load would empty it) or the meta file is missing
  kUndecodable,  // verifies but does not decode (no key, wrong key, or damage inside)
  kUnreadable,   // a file could not be read at all
};

// Short lowercase words: "plain", "encrypted", "encrypted (no key)", ...
[[nodiscard]] const char* describe(EncryptionState state);
// "ok", "recovered", "damaged", "undecodable", "unreadable".
[[nodiscard]] const char* describe(StoreHealth health);

// One key-value store found under a root.
struct ListedStore {
  // The identifier as the bundle gave it; for a digest file name, the file name
  // relative to the root ("specialCharacter/<md5>"), since the digest cannot be undone.
  std::string identifier;
  bool digestName = false;  // identifier is "specialCharacter/<md5>"
  std::filesystem::path dataPath;
  std::filesystem::path metaPath;
  bool metaFileExists = false;
  std::uint64_t dataFileSize = 0;
  std::uint64_t metaFileSize = 0;
  std::size_t keyCount = 0;      // live keys a load would show
  std::uint32_t contentSize = 0; // content bytes a load would decode
  EncryptionState encryption = EncryptionState::kNoContent;
  StoreHealth health = StoreHealth::kOk;
  // What is wrong, in one line, when health is not kOk (empty otherwise).
  std::string problem;
};

// Fills the meta-file flag, content size, key count, encryption state, health
// and problem line of `store` from an inspection of its files (`keyGiven`: the
// inspection was given a key). Returns true when the content is there but does
// not decode (health kUndecodable), a problem the caller puts in its own words;
// every other problem line is filled in here.
bool summariseLoad(const kvstore::StoreInspection& inspection, bool keyGiven, ListedStore& store);

// Lists every store under the key-value root `root` (the folder holding the data
// files, e.g. <home>/Documents/kv), sorted by identifier. `key` is tried on every
// store (raw key bytes); without one, enciphered stores show as kEncryptedNoKey.
// A store whose files cannot be read is listed with health kUnreadable. A file
// that is no store (no meta file beside it, and not shaped as a data file: a
// whole number of pages whose header's length fits, such as a .DS_Store or a
// README.txt) is not listed; its path goes to `others` when given. Returns
// std::nullopt and sets `error` (path and OS error text) when `root` itself is
// missing, not a folder or cannot be read.
[[nodiscard]] std::optional<std::vector<ListedStore>> listStores(const std::filesystem::path& root,
                                                                 const std::optional<std::string>& key,
                                                                 std::string* error,
                                                                 std::vector<std::filesystem::path>* others = nullptr);

// `stores` as one JSON array, in the web view's names: identifier, digestName,
// dataFile, dataFileSize, metaFileSize, metaFileExists, keyCount, encryption,
// health, problem ("" when none).
[[nodiscard]] std::string listedStoresJson(const std::vector<ListedStore>& stores);

// A string storage folder in a container.
struct StringStorageSummary {
  std::filesystem::path directory;
  // "current" for <application support>/<bundle id>/QRVStringStorage_V1; "documents",
  // "first legacy" or "second legacy" for the earlier layouts.
  std::string layout;
  bool manifestExists = false;
  bool manifestDamaged = false;  // manifest.json does not parse as a JSON object
  std::string manifestError;     // the parser's message when damaged or unreadable
  std::size_t keyCount = 0;      // members of the manifest
  std::size_t longValues = 0;    // members whose value lives in a value file
  std::size_t valueFiles = 0;    // files named as value files
  std::size_t missingValueFiles = 0;  // long members without their value file
  std::uint64_t totalBytes = 0;       // manifest and value files
  std::vector<std::string> otherEntries;  // names that are neither the manifest nor value files
};

// Summarises the string storage folder `directory`. std::nullopt (and `error`)
// when it is not a readable folder.
[[nodiscard]] std::optional<StringStorageSummary> summariseStringStorage(const std::filesystem::path& directory,
                                                                         std::string* error);

// Whether `directory` holds only what a string storage folder holds: manifest.json,
// value files named as the storage names them (32 lower-case hex digits), and the
// storage's own temporary files; and at least one of the first two. False with
// `why` set otherwise (a plain file, a missing folder, a foreign entry named).
[[nodiscard]] bool isStringStorageFolder(const std::filesystem::path& directory, std::string* why);

// One key-value root of a container.
struct KvRoot {
  std::filesystem::path path;  // .../kv
  std::string group;           // the application group, empty for the documents root
};

// The store roots of an application container `home`.
struct ContainerRoots {
  std::filesystem::path home;
  std::vector<KvRoot> kvRoots;  // only those that exist, documents root first, then groups by name
  std::vector<StringStorageSummary> stringStorages;  // only those that exist
};

// Finds the key-value roots and the string storage folders of the container
// `home`. std::nullopt (and `error`) when `home` is not a readable folder; a
// container without stores gives empty lists.
[[nodiscard]] std::optional<ContainerRoots> findContainerRoots(const std::filesystem::path& home, std::string* error);

}  // namespace quorvi::tools
