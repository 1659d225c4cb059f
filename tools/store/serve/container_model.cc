#include "tools/store/serve/container_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>

#include "stringstore/file_layer.h"
#include "stringstore/manifest.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"

namespace quorvi::tools::serve {
namespace {

namespace fs = std::filesystem;
namespace kv = quorvi::kvstore;

constexpr std::size_t kKeptChanges = 200;
constexpr std::size_t kNamedKeys = 5;  // keys named in one change line; the rest counted

std::uint64_t digestOf(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

std::uint64_t combine(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The bytes of a small file, or nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > (1u << 20)) break;  // a meta file is one page; enough to notice a change
  }
  ::close(fd);
  return bytes;
}

// Size, time and inode of every entry of `dir` (one level), for noticing files
// that appear, vanish or change; plus a digest of each meta file's bytes.
std::uint64_t folderDigest(const fs::path& dir, bool withMetaBytes) {
  std::uint64_t digest = 0;
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
  std::sort(names.begin(), names.end());
  for (const fs::path& path : names) {
    struct stat st {};
    digest = combine(digest, digestOf(path.filename().native()));
    if (::lstat(path.c_str(), &st) != 0) continue;
    digest = combine(digest, static_cast<std::uint64_t>(st.st_size));
    digest = combine(digest, static_cast<std::uint64_t>(mtimeNs(st)));
    digest = combine(digest, static_cast<std::uint64_t>(st.st_ino));
    if (withMetaBytes && path.extension() == ".crc") {
      if (auto bytes = readSmallFile(path)) digest = combine(digest, digestOf(*bytes));
    }
  }
  return digest;
}

std::string describeKeys(const std::vector<std::string>& keys) {
  std::string text;
  for (std::size_t i = 0; i < keys.size() && i < kNamedKeys; ++i) {
    if (i > 0) text += ", ";
    text += keys[i];
  }
  if (keys.size() > kNamedKeys) text += " and " + std::to_string(keys.size() - kNamedKeys) + " more";
  return text;
}

// "added a, b; changed c; removed d", or empty when the maps hold the same.
std::string describeDifference(const std::map<std::string, std::uint64_t>& before,
                               const std::map<std::string, std::uint64_t>& after) {
  std::vector<std::string> added, changed, removed;
  for (const auto& [key, digest] : after) {
    auto it = before.find(key);
    if (it == before.end()) {
      added.push_back(key);
    } else if (it->second != digest) {
      changed.push_back(key);
    }
  }
  for (const auto& [key, digest] : before) {
    if (!after.contains(key)) removed.push_back(key);
  }
  std::string text;
  auto part = [&text](std::string_view verb, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    if (!text.empty()) text += "; ";
    text += std::string(verb) + " " + describeKeys(keys);
  };
  part("added", added);
  part("changed", changed);
  part("removed", removed);
  return text;
}

std::map<std::string, std::uint64_t> valueDigestsOf(const kv::StoreInspection& inspection) {
  std::map<std::string, std::uint64_t> digests;
  if (inspection.decodeFailed) return digests;
  for (const auto& entry : inspection.entries) {
    digests.emplace(entry.key,
                    digestOf(std::string_view(reinterpret_cast<const char*>(entry.value.data()), entry.value.size())));
  }
  return digests;
}

}  // namespace

FileFingerprint fingerprintOf(const fs::path& dataPath) {
  FileFingerprint print;
  struct stat st {};
  if (::stat(dataPath.c_str(), &st) == 0) {
    print.dataExists = true;
    print.dataSize = static_cast<std::uint64_t>(st.st_size);
    print.dataInode = static_cast<std::uint64_t>(st.st_ino);
    print.dataMtimeNs = mtimeNs(st);
  }
  const fs::path metaPath = dataPath.string() + ".crc";
  if (::stat(metaPath.c_str(), &st) == 0) {
    print.metaExists = true;
    print.metaSize = static_cast<std::uint64_t>(st.st_size);
    print.metaInode = static_cast<std::uint64_t>(st.st_ino);
    print.metaMtimeNs = mtimeNs(st);
    // A writer that maps the files changes their bytes without always moving the
    // modification time; the meta file changes with every write, so its bytes say it.
    if (auto bytes = readSmallFile(metaPath)) print.metaDigest = digestOf(*bytes);
  }
  return print;
}

StringStorageRead readStringStorage(const fs::path& directory) {
  StringStorageRead read;
  auto files = std::make_shared<stringstore::ReadOnlyFileLayer>(std::make_shared<stringstore::PosixFileLayer>());

  // Where each value lives comes from the manifest itself: a null member marks a value file.
  const stringstore::StorageFileRead manifestFile =
      stringstore::readStorageFile(*files, directory / std::string(stringstore::kManifestFileName),
                                   stringstore::kManifestFileName);
  std::optional<stringstore::Manifest> manifest;
  if (manifestFile.text) {
    stringstore::ManifestParse parse = stringstore::Manifest::parse(*manifestFile.text);
    if (!parse.manifest) {
      read.error = "manifest.json does not parse: " + parse.error;
      return read;
    }
    manifest = std::move(parse.manifest);
  } else if (manifestFile.error) {
    read.error = "manifest.json cannot be read: " + manifestFile.error->toJson();
    return read;
  }
  if (!manifest) return read;  // no manifest: nothing stored

  stringstore::StorageOptions options;
  options.directory = directory;
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  options.files = files;
  options.shared = std::make_shared<stringstore::SharedState>();
  stringstore::StringStorage storage(std::move(options));

  std::vector<std::string> keys = manifest->keys();
  std::sort(keys.begin(), keys.end());
  rapidjson::Document request(rapidjson::kArrayType);
  for (const std::string& key : keys) {
    request.PushBack(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), request.GetAllocator()),
                     request.GetAllocator());
  }
  const rapidjson::Document result = storage.multiGet(request);
  if (result[0].IsArray() && result[0].Size() > 0 && !result[1].IsArray()) {
    read.error = "the storage could not be read: " + stringstore::toJson(result[0][0]);
    return read;
  }
  for (const auto& row : result[1].GetArray()) {
    if (!row[1].IsString()) continue;  // a value file that vanished: not stored
    StringEntry entry;
    entry.key.assign(row[0].GetString(), row[0].GetStringLength());
    entry.value.assign(row[1].GetString(), row[1].GetStringLength());
    const stringstore::Manifest::Member* member = manifest->find(entry.key);
    entry.inManifest = member != nullptr && member->has_value();
    read.entries.push_back(std::move(entry));
  }
  return read;
}

ContainerModel::ContainerModel(ContainerPlaces places) : places_(std::move(places)) {}

std::vector<ContainerModel::Root> ContainerModel::findRoots(std::vector<StringStorageSummary>& stringStorages) {
  std::vector<Root> roots;
  if (!places_.home.empty()) {
    std::string error;
    auto found = findContainerRoots(places_.home, &error);
    if (!found) {
      problems_.push_back(error);
    } else {
      for (const KvRoot& root : found->kvRoots) {
        roots.push_back({root.path, root.group.empty() ? "Documents/kv" : "Groups/" + root.group + "/kv"});
      }
      stringStorages = std::move(found->stringStorages);
    }
  }
  for (const fs::path& extra : places_.extraRoots) roots.push_back({extra, extra.string()});
  return roots;
}

void ContainerModel::refresh(std::chrono::milliseconds minInterval) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (scanned_ && now - lastScan_ < minInterval) return;

  problems_.clear();
  std::vector<StringStorageSummary> summaries;
  const std::vector<Root> roots = findRoots(summaries);

  std::vector<StoreState> nextStores;
  for (const Root& root : roots) refreshRoot(root, nextStores);
  if (scanned_) {
    for (const StoreState& old : stores_) {
      const bool kept = std::any_of(nextStores.begin(), nextStores.end(),
                                    [&](const StoreState& s) { return s.id == old.id; });
      if (!kept) record(old.id, old.listed.identifier + ": store removed");
    }
  }
  stores_ = std::move(nextStores);

  std::vector<StringStorageState> nextStrings;
  for (StringStorageSummary& summary : summaries) refreshStringStorage(std::move(summary), nextStrings);
  if (scanned_) {
    for (const StringStorageState& old : strings_) {
      const bool kept = std::any_of(nextStrings.begin(), nextStrings.end(),
                                    [&](const StringStorageState& s) { return s.id == old.id; });
      if (!kept) record(old.id, "string storage " + old.summary.directory.filename().string() + ": removed");
    }
  }
  strings_ = std::move(nextStrings);

  scanned_ = true;
  lastScan_ = std::chrono::steady_clock::now();
}

void ContainerModel::refreshRoot(const Root& root, std::vector<StoreState>& next) {
  // The listing inspects every store of the root; it runs again only when a
  // file of the root (or of its digest-name folder) changed.
  const std::uint64_t rootDigest =
      combine(folderDigest(root.path, true), folderDigest(root.path / kvstore::format::kSpecialCharacterDir, true));
  std::vector<const StoreState*> previous;
  for (const StoreState& s : stores_) {
    if (s.root == root.path) previous.push_back(&s);
  }

  const std::string rootKey = root.path.string();
  const auto digestIt = rootDigests_.find(rootKey);
  if (digestIt != rootDigests_.end() && digestIt->second == rootDigest) {
    for (const StoreState* s : previous) next.push_back(*s);
    return;
  }

  std::string error;
  auto listed = listStores(root.path, std::nullopt, &error);
  if (!listed) {
    // A root that is missing is not a problem worth a line (a container may
    // have no group stores); one that cannot be read is.
    std::error_code ec;
    if (fs::exists(root.path, ec)) problems_.push_back(error);
    rootDigests_.erase(rootKey);
    return;
  }
  rootDigests_[rootKey] = rootDigest;
  for (ListedStore& store : *listed) {
    const std::string key = store.dataPath.string();
    auto old = std::find_if(previous.begin(), previous.end(), [&](const StoreState* s) { return s->listed.dataPath == store.dataPath; });
    StoreState state;
    const auto idIt = idsByPath_.find(key);
    if (idIt != idsByPath_.end()) {
      state.id = idIt->second;
    } else {
      state.id = "kv" + std::to_string(nextStoreId_++);
      idsByPath_.emplace(key, state.id);
    }
    state.rootLabel = root.label;
    state.root = root.path;
    state.fingerprint = fingerprintOf(store.dataPath);
    if (old != previous.end() && (*old)->fingerprint == state.fingerprint) {
      // Unchanged: keep the inspection and digests; take the fresh listing.
      state.inspection = (*old)->inspection;
      state.inspectError = (*old)->inspectError;
      state.valueDigests = (*old)->valueDigests;
      state.changedAt = (*old)->changedAt;
      state.listed = std::move(store);
      next.push_back(std::move(state));
      continue;
    }
    std::string inspectError;
    // The shared lock a multi-process reader takes keeps a writer in another
    // process from being seen half-way; it changes nothing on disk.
    auto inspection = kv::inspectStore(store.dataPath.string(), kv::InspectOptions{.multiProcess = true}, &inspectError);
    if (inspection) {
      state.valueDigests = std::make_shared<const std::map<std::string, std::uint64_t>>(valueDigestsOf(*inspection));
      state.inspection = std::make_shared<const kv::StoreInspection>(std::move(*inspection));
    } else {
      state.inspectError = inspectError;
    }
    state.changedAt = std::chrono::system_clock::now();
    state.listed = std::move(store);

    if (scanned_) {
      const std::string& name = state.listed.identifier;
      if (old == previous.end()) {
        record(state.id, name + ": new store with " + std::to_string(state.listed.keyCount) + " keys");
      } else {
        const StoreState& before = **old;
        std::vector<std::string> parts;
        const bool decodes = state.inspection && !state.inspection->decodeFailed;
        const bool decodedBefore = before.inspection && !before.inspection->decodeFailed;
        if (decodes && decodedBefore) {
          std::string keys = describeDifference(*before.valueDigests, *state.valueDigests);
          if (!keys.empty()) parts.push_back(std::move(keys));
        }
        if (before.listed.health != state.listed.health) {
          parts.push_back(std::string("health ") + describe(before.listed.health) + " → " + describe(state.listed.health));
        }
        if (before.inspection && state.inspection && before.inspection->meta.sequence != state.inspection->meta.sequence) {
          parts.push_back("rewritten (sequence " + std::to_string(before.inspection->meta.sequence) + " → " +
                          std::to_string(state.inspection->meta.sequence) + ")");
        }
        if (before.fingerprint.dataSize != state.fingerprint.dataSize) {
          parts.push_back("data file " + std::to_string(before.fingerprint.dataSize) + " → " +
                          std::to_string(state.fingerprint.dataSize) + " bytes");
        }
        if (parts.empty()) {
          parts.push_back(decodes ? "files written, keys and values the same" : "encrypted content changed");
        }
        std::string text = name + ": ";
        for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? "; " : "") + parts[i];
        record(state.id, std::move(text));
      }
    }
    next.push_back(std::move(state));
  }
}

void ContainerModel::refreshStringStorage(StringStorageSummary summary, std::vector<StringStorageState>& next) {
  const std::string key = summary.directory.string();
  StringStorageState state;
  const auto idIt = idsByPath_.find(key);
  if (idIt != idsByPath_.end()) {
    state.id = idIt->second;
  } else {
    state.id = "str" + std::to_string(nextStringsId_++);
    idsByPath_.emplace(key, state.id);
  }
  state.fingerprint = folderDigest(summary.directory, false);
  state.summary = std::move(summary);
  auto old = std::find_if(strings_.begin(), strings_.end(), [&](const StringStorageState& s) { return s.id == state.id; });
  if (old != strings_.end() && old->fingerprint == state.fingerprint) {
    state.valueDigests = old->valueDigests;
    state.changedAt = old->changedAt;
    next.push_back(std::move(state));
    return;
  }
  const StringStorageRead read = readStringStorage(state.summary.directory);
  for (const StringEntry& entry : read.entries) {
    state.valueDigests.emplace(entry.key, combine(digestOf(entry.value), entry.inManifest ? 1 : 2));
  }
  state.changedAt = std::chrono::system_clock::now();
  if (scanned_) {
    const std::string name = "string storage";
    if (old == strings_.end()) {
      record(state.id, name + ": found with " + std::to_string(state.valueDigests.size()) + " keys");
    } else {
      std::string keys = describeDifference(old->valueDigests, state.valueDigests);
      if (keys.empty()) keys = read.error.empty() ? "files written, keys and values the same" : read.error;
      record(state.id, name + ": " + keys);
    }
  }
  next.push_back(std::move(state));
}

void ContainerModel::record(const std::string& target, std::string text) {
  ChangeEvent event;
  event.sequence = ++latestChange_;
  event.target = target;
  event.text = std::move(text);
  event.at = std::chrono::system_clock::now();
  changes_.push_back(std::move(event));
  while (changes_.size() > kKeptChanges) changes_.pop_front();
}

std::vector<StoreState> ContainerModel::stores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

std::vector<StringStorageState> ContainerModel::stringStorages() const {
  std::lock_guard lock(mutex_);
  return strings_;
}

std::vector<std::string> ContainerModel::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

std::optional<StoreState> ContainerModel::store(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const StoreState& s : stores_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::optional<StringStorageState> ContainerModel::stringStorage(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const StringStorageState& s : strings_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::vector<ChangeEvent> ContainerModel::changesAfter(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  std::vector<ChangeEvent> events;
  for (const ChangeEvent& event : changes_) {
    if (event.sequence > after) events.push_back(event);
  }
  return events;
}

std::uint64_t ContainerModel::latestChange() const {
  std::lock_guard lock(mutex_);
  return latestChange_;
}

}  // namespace quorvi::tools::serve
