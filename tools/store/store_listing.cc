/*
 * Lists the key-value stores of a root folder, judges each one's encryption and health from an
 * inspection of its keys, and renders the list as JSON. listStores scans the root and then its
 * special-character folder for data and meta files. It inspects each candidate through inspectKeys
 * and hands the inspection to summarise, which relies on summariseLoad and then words the
 * undecodable case. The string-storage functions check whether a folder holds only storage files
 * and summarise its manifest against the value files present. findContainerRoots walks a container
 * home for key-value roots and string-storage folders in the layouts it knows.
 */
#include "tools/store/store_listing.h"

#include "kvstore/mapped_file.h"
#include "kvstore/meta_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kvstore/kvstore_format.h"
#include "kvstore/store_inspection.h"
#include "tools/store/json_text.h"
#include "stringstore/file_layer.h"
#include "stringstore/manifest.h"
#include "stringstore/storage_format.h"

namespace quorvi::tools {
namespace {

namespace fs = std::filesystem;
namespace kv = quorvi::kvstore;

// Names ending in this are skipped by the listing: they count neither as stores nor as other
// files.
constexpr std::string_view kWriteBackSuffix = ":writeback";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::uint64_t fileSizeOr0(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The inspection of a store without its values: a listing counts keys, so
// memory holds the keys of one store, not its content.
std::optional<kv::StoreInspection> inspectKeys(const fs::path& dataPath, const kv::InspectOptions& options,
                                               std::string* error) {
  std::optional<kv::StoreInspection> kept;
  const bool read = kv::visitStore(
      dataPath.string(), options, [&](const kv::StoreInspection& r, const kv::ValueReader&) { kept = r; }, error);
  if (!read) return std::nullopt;
  return kept;
}

// Fills the encryption state, health and problem line of `store` from an inspection.
void summarise(const kv::StoreInspection& r, ListedStore& store) {
  // Passes keyGiven false, so content counts as encrypted only when the inspection deciphered it
  // or saw it encrypted. Only an undecodable result gets its problem line here, replacing any
  // recovery text summariseLoad set.
  if (summariseLoad(r, false, store)) {
    store.problem = (r.deciphered || r.encrypted) ? "the content does not decode with the given key (probably the wrong key)"
                                                  : "the content does not decode as plain records (probably encrypted: give its key)";
  }
}

}  // namespace

bool summariseLoad(const kv::StoreInspection& r, bool keyGiven, ListedStore& store) {
  store.metaFileExists = r.metaFileExists;
  store.contentSize = r.loadedSize;
  const bool undecodable = r.decodeFailed || r.wrongKey;
  store.keyCount = undecodable ? 0 : r.entries.size();
  store.health = StoreHealth::kOk;
  store.problem.clear();
  if (r.loadedSize == 0) {
    store.encryption = EncryptionState::kNoContent;
  } else if (keyGiven || r.deciphered || r.encrypted) {
    store.encryption = undecodable ? EncryptionState::kWrongKey : EncryptionState::kEncrypted;
  } else {
    store.encryption = undecodable ? EncryptionState::kEncryptedNoKey : EncryptionState::kPlain;
  }
  // A header claiming content with no meta file beside it is damage judged before the load
  // outcome; returning false keeps summarise from replacing this line.
  if (!r.metaFileExists && r.headerActualSize > 0) {
    store.health = StoreHealth::kDamaged;
    store.problem = "the meta file " + r.metaPath + " is missing: the content cannot be checked and a load would empty it";
    return false;
  }
  switch (r.outcome) {
    case kv::LoadOutcome::kEmpty:
    case kv::LoadOutcome::kVerified:
      break;
    case kv::LoadOutcome::kRecoveredByDataFileSize:
    case kv::LoadOutcome::kRecoveredByLastConfirmed:
    case kv::LoadOutcome::kKeptByStrategy:
      store.health = StoreHealth::kRecovered;
      // Example: loadedSize 4096 and a recorded actualSize of 8192 give "a load would recover 4096
      // of 8192 bytes", followed by the outcome's description.
      store.problem = std::string("the content does not verify as recorded; a load would recover ") +
                      std::to_string(r.loadedSize) + " of " + std::to_string(r.meta.actualSize) +
                      " bytes (" + kv::describe(r.outcome) + ")";
      break;
    case kv::LoadOutcome::kDiscarded:
      store.health = StoreHealth::kDamaged;
      store.problem = "nothing in the content verifies against the meta file; a load would empty the store";
      return false;
  }
  // True only for undecodable content in a store not found damaged; health becomes undecodable
  // even over recovered, while any recovery problem line stays for the caller to keep or replace.
  if (!undecodable) return false;
  store.health = StoreHealth::kUndecodable;
  return true;
}

const char* describe(EncryptionState state) {
  switch (state) {
    case EncryptionState::kNoContent: return "no content";
    case EncryptionState::kPlain: return "plain";
    case EncryptionState::kEncrypted: return "encrypted";
    case EncryptionState::kEncryptedNoKey: return "encrypted (no key)";
    case EncryptionState::kWrongKey: return "encrypted (wrong key?)";
  }
  return "unknown";
}

const char* describe(StoreHealth health) {
  switch (health) {
    case StoreHealth::kOk: return "ok";
    case StoreHealth::kRecovered: return "recovered";
    case StoreHealth::kDamaged: return "damaged";
    case StoreHealth::kUndecodable: return "undecodable";
    case StoreHealth::kUnreadable: return "unreadable";
  }
  return "unknown";
}

// Whether a file without a meta file beside it is shaped as a store's data
// file: a whole number of pages, whose header gives a content length that fits.
bool shapedAsDataFile(const fs::path& path) {
  const std::uint64_t size = fileSizeOr0(path);
  // Example: with a page size of 4096, a 6000-byte file is rejected here, as is an empty one.
  if (size == 0 || size % kv::pageSize() != 0) return false;
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return true;  // unreadable: listed, as unreadable
  std::uint8_t header[4] = {};
  const bool read = std::fread(header, 1, sizeof(header), file) == sizeof(header);
  std::fclose(file);
  // The first four bytes give the content length, which must fit after the header; a short read or
  // an unopenable file returns true so the file is listed and its inspection reports the trouble.
  return !read || kv::loadU32(header) <= size - kv::format::kHeaderSize;
}

std::optional<std::vector<ListedStore>> listStores(const fs::path& root, const std::optional<std::string>& key,
                                                   std::string* error, std::vector<fs::path>* others) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    if (error) *error = "no key-value root at " + root.string() + (ec ? ": " + ec.message() : ": not a folder");
    return std::nullopt;
  }
  // Data files sit in the root and in its specialCharacter folder; a meta file
  // without its data file is listed too, since that is what was copied.
  std::vector<std::pair<fs::path, std::string>> candidates;  // data path, identifier
  auto scan = [&](const fs::path& folder, const std::string& prefix) -> bool {
    std::error_code scanError;
    fs::directory_iterator it(folder, scanError);
    if (scanError) {
      if (error) *error = "cannot read " + folder.string() + ": " + scanError.message();
      return false;
    }
    std::vector<std::string> names;
    for (const auto& entry : it) {
      std::error_code typeError;
      if (!entry.is_regular_file(typeError)) continue;
      names.push_back(entry.path().filename().string());
    }
    // Sorting lets binary_search pair meta files with data files, and gives a listing order by
    // name.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (endsWith(name, kWriteBackSuffix)) continue;
      std::string dataName = name;
      // A meta file whose data file is there is skipped, since the data file's entry covers it; a
      // lone meta file is listed under its data file's name.
      if (endsWith(name, kv::format::kMetaSuffix)) {
        dataName = name.substr(0, name.size() - std::strlen(kv::format::kMetaSuffix));
        if (std::binary_search(names.begin(), names.end(), dataName)) continue;  // listed with its data file
      } else if (!std::binary_search(names.begin(), names.end(), name + kv::format::kMetaSuffix) &&
                 !shapedAsDataFile(folder / name)) {
        if (others != nullptr) others->push_back(folder / name);
        continue;
      }
      candidates.emplace_back(folder / dataName, prefix + dataName);
    }
    return true;
  };
  // The root is scanned before its special-character folder, so root stores come first; a folder
  // that cannot be read ends the whole listing with `error`.
  if (!scan(root, "")) return std::nullopt;
  const fs::path special = root / kv::format::kSpecialCharacterDir;
  if (fs::is_directory(special, ec) && !scan(special, std::string(kv::format::kSpecialCharacterDir) + "/")) {
    return std::nullopt;
  }

  std::vector<ListedStore> stores;
  for (auto& [dataPath, identifier] : candidates) {
    ListedStore store;
    store.identifier = identifier;
    store.digestName = identifier.starts_with(std::string(kv::format::kSpecialCharacterDir) + "/");
    store.dataPath = dataPath;
    store.metaPath = dataPath.string() + kv::format::kMetaSuffix;
    store.dataFileSize = fileSizeOr0(store.dataPath);
    store.metaFileSize = fileSizeOr0(store.metaPath);
    // No data file means this candidate came from a lone meta file; it is reported damaged without
    // an inspection.
    if (!fs::exists(dataPath, ec)) {
      store.metaFileExists = true;
      store.health = StoreHealth::kDamaged;
      store.problem = "the data file is missing (only " + store.metaPath.string() + " is there)";
      stores.push_back(std::move(store));
      continue;
    }
    std::string inspectError;
    auto inspection = inspectKeys(dataPath, kv::InspectOptions{.encryptionKey = key}, &inspectError);
    // Retries without the key only when the key led to a failed decode; the plain result replaces
    // the keyed one only if it decodes, so a store failing both ways keeps the keyed result.
    if (inspection && (inspection->deciphered || inspection->encrypted) &&
        (inspection->decodeFailed || inspection->wrongKey)) {
      // The key is tried on every store: a plain store beside encrypted ones is plain.
      auto plain = inspectKeys(dataPath, kv::InspectOptions{}, &inspectError);
      if (plain && !plain->decodeFailed && !plain->wrongKey) inspection = std::move(plain);
    }
    if (!inspection) {
      store.health = StoreHealth::kUnreadable;
      store.problem = inspectError;
    } else {
      summarise(*inspection, store);
    }
    stores.push_back(std::move(store));
  }
  return stores;
}

std::string listedStoresJson(const std::vector<ListedStore>& stores) {
  std::string out = "[";
  // Objects keep the order of `stores`; an empty list gives "[]".
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const ListedStore& s = stores[i];
    if (i > 0) out += ",";
    out += "{\"identifier\":" + jsonString(s.identifier) + ",\"digestName\":" + (s.digestName ? "true" : "false") +
           ",\"dataFile\":" + jsonString(s.dataPath.string()) + ",\"dataFileSize\":" + std::to_string(s.dataFileSize) +
           ",\"metaFileSize\":" + std::to_string(s.metaFileSize) +
           ",\"metaFileExists\":" + (s.metaFileExists ? "true" : "false") +
           ",\"keyCount\":" + std::to_string(s.keyCount) + ",\"encryption\":" + jsonString(describe(s.encryption)) +
           ",\"health\":" + jsonString(describe(s.health)) + ",\"problem\":" + jsonString(s.problem) + "}";
  }
  return out + "]";
}

bool isStringStorageFolder(const fs::path& directory, std::string* why) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is refused as not a folder.
  const auto status = fs::symlink_status(directory, ec);
  if (ec || !fs::exists(status)) {
    if (why) *why = "no such folder: " + directory.string();
    return false;
  }
  if (!fs::is_directory(status)) {
    if (why) *why = directory.string() + " is not a folder";
    return false;
  }
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (why) *why = "cannot read " + directory.string() + ": " + ec.message();
    return false;
  }
  bool storageFile = false;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code typeError;
    // Only real regular files count: a link, even one to a storage file, rejects the folder.
    const bool regular = entry.symlink_status(typeError).type() == fs::file_type::regular;
    if (regular && (name == stringstore::kManifestFileName || stringstore::isValueFileName(name))) {
      storageFile = true;
    } else if (!(regular && stringstore::temporaryFileWriter(name).has_value())) {
      if (why) *why = directory.string() + " holds \"" + name + "\", which is not a file of a string storage folder";
      return false;
    }
  }
  if (!storageFile) {
    if (why) *why = directory.string() + " holds neither manifest.json nor value files";
    return false;
  }
  return true;
}

std::optional<StringStorageSummary> summariseStringStorage(const fs::path& directory, std::string* error) {
  std::error_code ec;
  // Unlike isStringStorageFolder, is_directory here follows links, so a link to a folder is
  // summarised.
  if (!fs::is_directory(directory, ec)) {
    if (error) *error = "no string storage folder at " + directory.string();
    return std::nullopt;
  }
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (error) *error = "cannot read " + directory.string() + ": " + ec.message();
    return std::nullopt;
  }
  StringStorageSummary summary;
  summary.directory = directory;
  std::vector<std::string> valueFiles;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code typeError;
    // Only the manifest and value files add to totalBytes; temporary files are neither counted nor
    // listed among other entries.
    const bool regular = entry.is_regular_file(typeError);
    if (regular && name == stringstore::kManifestFileName) {
      summary.manifestExists = true;
      summary.totalBytes += fileSizeOr0(entry.path());
    } else if (regular && stringstore::isValueFileName(name)) {
      valueFiles.push_back(name);
      summary.totalBytes += fileSizeOr0(entry.path());
    } else if (!(regular && stringstore::temporaryFileWriter(name).has_value())) {
      summary.otherEntries.push_back(name);
    }
  }
  // Sorted so the manifest's long values can be looked up with binary_search below.
  std::sort(valueFiles.begin(), valueFiles.end());
  std::sort(summary.otherEntries.begin(), summary.otherEntries.end());
  summary.valueFiles = valueFiles.size();
  if (summary.manifestExists) {
    const fs::path manifestPath = directory / stringstore::kManifestFileName;
    std::ifstream in(manifestPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A read that failed before end of file marks the manifest damaged instead of parsing partial
    // text.
    if (!in && !in.eof()) {
      summary.manifestDamaged = true;
      summary.manifestError = "cannot read " + manifestPath.string() + ": " + std::strerror(errno);
    } else {
      stringstore::ManifestParse parse = stringstore::Manifest::parse(text.str());
      if (!parse.manifest) {
        summary.manifestDamaged = true;
        summary.manifestError = parse.error;
      } else {
        for (const std::string& key : parse.manifest->keys()) {
          ++summary.keyCount;
          const auto* member = parse.manifest->find(key);
          // A member without a value counts as a long value, whose value file valueFileName(key)
          // is expected among the files found; if absent it adds to missingValueFiles.
          if (member != nullptr && !member->has_value()) {
            ++summary.longValues;
            if (!std::binary_search(valueFiles.begin(), valueFiles.end(), stringstore::valueFileName(key))) {
              ++summary.missingValueFiles;
            }
          }
        }
      }
    }
  }
  return summary;
}

std::optional<ContainerRoots> findContainerRoots(const fs::path& home, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(home, ec)) {
    if (error) *error = "no container folder at " + home.string();
    return std::nullopt;
  }
  ContainerRoots roots;
  roots.home = home;
  const fs::path documents = home / "Documents";
  if (fs::is_directory(documents / "kv", ec)) roots.kvRoots.push_back(KvRoot{documents / "kv", ""});
  std::vector<std::string> groups;
  if (fs::is_directory(home / "Groups", ec)) {
    // An iteration error keeps the groups found so far; each group with a kv folder becomes a
    // root, in name order after the container's own.
    for (const auto& entry : fs::directory_iterator(home / "Groups", ec)) {
      std::error_code typeError;
      if (entry.is_directory(typeError) && fs::is_directory(entry.path() / "kv", typeError)) {
        groups.push_back(entry.path().filename().string());
      }
    }
  }
  std::sort(groups.begin(), groups.end());
  for (const std::string& group : groups) roots.kvRoots.push_back(KvRoot{home / "Groups" / group / "kv", group});

  // Folders that are missing or cannot be summarised are left out, and the summary's error text is
  // dropped.
  auto addStorage = [&roots](const fs::path& directory, const std::string& layout) {
    std::error_code isDirError;
    if (!fs::is_directory(directory, isDirError)) return;
    std::string ignored;
    if (auto summary = summariseStringStorage(directory, &ignored)) {
      summary->layout = layout;
      roots.stringStorages.push_back(std::move(*summary));
    }
  };
  // The current layout sits below a folder named for the bundle identifier,
  // which the container alone does not tell: every such folder is looked at.
  const fs::path support = home / "Library" / "Application Support";
  std::vector<fs::path> bundles;
  if (fs::is_directory(support, ec)) {
    for (const auto& entry : fs::directory_iterator(support, ec)) {
      std::error_code typeError;
      if (entry.is_directory(typeError)) bundles.push_back(entry.path());
    }
  }
  // Sorted so the current-layout storages come in name order, ahead of the documents and legacy
  // layouts.
  std::sort(bundles.begin(), bundles.end());
  for (const fs::path& bundle : bundles) addStorage(bundle / stringstore::kStorageDirectoryName, "current");
  addStorage(documents / stringstore::kStorageDirectoryName, "documents");
  addStorage(documents / stringstore::kFirstLegacyDirectoryName, "first legacy");
  addStorage(documents / stringstore::kSecondLegacyDirectoryName, "second legacy");
  return roots;
}

}  // namespace quorvi::tools
