/*
 * Builds a polled picture of the key-value stores and string storage folders under a container's
 * roots, and words what changed between polls. refresh() holds refreshMutex_, asks findPlaces for
 * the folders to look at, then refreshRoot and refreshStringStorage fingerprint each store or
 * folder. Each one reuses its previous state when the fingerprint matches, and otherwise reads it
 * again and buffers a change line in pendingChanges_. The new Picture is then swapped in under
 * mutex_, where the buffered changes get sequence numbers and join the bounded changes_ deque, and
 * readers copy from whichever Picture is current. readStringStorage reads values through the
 * storage's own code over ContainedFileLayer, which reads only what the ContainedRoot serves and
 * refuses every change with EROFS.
 */
#include "tools/store/serve/container_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include "kvstore/store_naming.h"
#include "stringstore/file_layer.h"
#include "stringstore/manifest.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"

namespace quorvi::tools::serve {
namespace {

namespace fs = std::filesystem;
namespace kv = quorvi::kvstore;

// After each refresh changes_ is trimmed from the front to this many events, so changesAfter with
// an old sequence returns only what is still kept.
constexpr std::size_t kKeptChanges = 200;
constexpr std::size_t kNamedKeys = 5;          // keys named in one change line; the rest counted
constexpr std::size_t kMetaDigestBytes = 4096;  // of the meta file, for noticing a write

// std::hash is not required to be stable between runs, so these digests are only compared with
// others taken in the same process.
std::uint64_t digestOf(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// Folds one value into a running digest; the result depends on the order of calls, so the same
// values combined in another order give another digest.
std::uint64_t combine(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Whole seconds scaled to nanoseconds plus the nanosecond part, e.g. 2 s and 5 ns give
// 2'000'000'005.
std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The size check comes first so substr is never asked to start past the end of text.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Names at most kNamedKeys keys in the order given and counts the rest, e.g. seven keys give "k1,
// k2, k3, k4, k5 and 2 more".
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
  // Both maps are std::map, so each list comes out sorted by key.
  std::vector<std::string> added, changed, removed;
  for (const auto& [key, digest] : after) {
    auto it = before.find(key);
    if (it == before.end()) {
      added.push_back(key);
    } else if (it->second != digest) {
      changed.push_back(key);
    }
  }
  // A second pass over before finds the keys that after no longer holds.
  for (const auto& [key, digest] : before) {
    if (!after.contains(key)) removed.push_back(key);
  }
  std::string text;
  // Empty lists add nothing and "; " goes only between non-empty parts, so a difference with only
  // removals reads "removed d".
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

// An inspection that did not decode gives an empty map, so such a store never yields per-key
// differences. emplace keeps the first digest when a key appears twice among the entries.
std::map<std::string, std::uint64_t> valueDigestsOf(const kv::StoreInspection& inspection) {
  std::map<std::string, std::uint64_t> digests;
  if (inspection.decodeFailed) return digests;
  for (const auto& entry : inspection.entries) {
    digests.emplace(entry.key,
                    digestOf(std::string_view(reinterpret_cast<const char*>(entry.value.data()), entry.value.size())));
  }
  return digests;
}

// The string storage's file operations through a contained root: reads of
// what the root serves, nothing else; every change fails with EROFS.
class ContainedFileLayer final : public stringstore::FileLayer {
 public:
  // Holds only a reference: the ContainedRoot must outlive this layer and every storage that uses
  // it.
  explicit ContainedFileLayer(const ContainedRoot& base) : base_(base) {}

  stringstore::FileStatus writeFileAtomically(const fs::path& target, std::string_view) override {
    return refuse("write", target);
  }
  stringstore::FileContent readFile(const fs::path& path) override {
    stringstore::FileContent content;
    // relativeOf gives the path below the root, or nullopt for a path outside it, which becomes
    // EXDEV without opening anything.
    const std::optional<fs::path> relative = base_.relativeOf(path);
    if (!relative) {
      content.status = stringstore::FileStatus::failure(EXDEV, "not served: " + path.string() + " lies outside the container");
      return content;
    }
    const OpenedFile file = base_.openFile(*relative, kMaxStringFileBytes);
    if (!file.served()) {
      // Turns the contained root's verdict into an errno, e.g. kTooLarge gives EFBIG; any other
      // verdict that is not served gives EIO.
      const int error = file.verdict == FileVerdict::kMissing      ? ENOENT
                        : file.verdict == FileVerdict::kTooLarge   ? EFBIG
                        : file.verdict == FileVerdict::kLinkOut    ? EXDEV
                        : file.verdict == FileVerdict::kNotRegular ? EINVAL
                                                                   : EIO;
      // Only ENOENT is built through fromErrno; every other verdict carries the file name and
      // notServedReason's words in its message.
      content.status = error == ENOENT ? stringstore::FileStatus::fromErrno(ENOENT, "cannot open", path)
                                       : stringstore::FileStatus::failure(
                                             error, path.filename().string() + ": " +
                                                        notServedReason(file, "the view reads of one string storage file (16 MiB)"));
      return content;
    }
    std::string error;
    // A file that opened but fails to read yields EIO with the reader's error text, and
    // content.bytes should not be relied on then.
    if (!readOpenedFile(file, kMaxStringFileBytes, content.bytes, &error)) {
      content.status = stringstore::FileStatus::failure(EIO, path.string() + ": " + error);
    }
    return content;
  }
  stringstore::FileStatus removeFile(const fs::path& path) override { return refuse("remove", path); }
  stringstore::FileStatus removeTree(const fs::path& path) override { return refuse("remove", path); }
  stringstore::FileStatus createDirectories(const fs::path& path) override {
    // A folder that already exists and is served counts as created, so code that first makes sure
    // its directory exists can go on reading; only creating a new one is refused.
    if (isDirectory(path)) return stringstore::FileStatus::success();
    return refuse("create", path);
  }
  stringstore::FileStatus copyTree(const fs::path&, const fs::path& to) override { return refuse("copy to", to); }
  stringstore::FileStatus renameDirectory(const fs::path& from, const fs::path&) override { return refuse("rename", from); }
  stringstore::FileStatus setBackupExclusion(const fs::path& path, bool) override { return refuse("mark", path); }
  // True only for a path inside the root that openFolder serves; a path outside, a missing folder
  // or a link out all give false.
  bool isDirectory(const fs::path& path) override {
    const std::optional<fs::path> relative = base_.relativeOf(path);
    return relative && base_.openFolder(*relative).served();
  }
  // Always nullopt: no modification time is offered through this layer.
  std::optional<fs::file_time_type> modificationTime(const fs::path&) override { return std::nullopt; }

 private:
  static stringstore::FileStatus refuse(std::string_view what, const fs::path& path) {
    return stringstore::FileStatus::fromErrno(EROFS, what, path);
  }
  const ContainedRoot& base_;
};

// The fingerprint of a string storage folder: its entries' names, sizes,
// times and inodes (links not followed) and the manifest's bytes.
std::uint64_t stringFolderDigest(const ContainedRoot& base, const fs::path& relative) {
  OpenedFile why;
  const auto entries = base.list(relative, &why);
  // An unlistable folder digests to 0, while a listable empty one stays 1, so losing access to a
  // folder counts as a change.
  if (!entries) return 0;
  std::uint64_t digest = 1;
  // Entries are examined with fstatat on the folder's own descriptor, without following links.
  // When that fails for an entry, only its name enters the digest.
  const OpenedFile folder = base.openFolder(relative);
  for (const FolderEntry& entry : *entries) {
    digest = combine(digest, digestOf(entry.name));
    struct stat st {};
    if (folder.served() && ::fstatat(folder.fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) == 0) {
      digest = combine(digest, static_cast<std::uint64_t>(st.st_size));
      digest = combine(digest, static_cast<std::uint64_t>(mtimeNs(st)));
      digest = combine(digest, static_cast<std::uint64_t>(st.st_ino));
    }
  }
  return digest;
}

// What a string storage folder holds, from its entries and manifest alone.
StringStorageSummary summariseStrings(const ContainedRoot& base, const fs::path& relative, std::string layout,
                                      std::map<std::string, std::uint64_t>& digests) {
  StringStorageSummary summary;
  summary.directory = base.path() / relative;
  summary.layout = std::move(layout);
  OpenedFile why;
  const auto entries = base.list(relative, &why);
  // When the folder cannot be listed, only manifestError is set and every count stays zero.
  if (!entries) {
    summary.manifestError = notServedReason(why);
    return summary;
  }
  const OpenedFile folder = base.openFolder(relative);
  std::map<std::string, std::uint64_t> fileDigests;  // value file name → digest of its identity
  for (const FolderEntry& entry : *entries) {
    // Only regular files count as manifest or value files; a link with the manifest's name falls
    // through to otherEntries.
    const bool regular = entry.type == DT_REG;
    struct stat st {};
    const bool examined =
        folder.served() && ::fstatat(folder.fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (regular && entry.name == stringstore::kManifestFileName) {
      summary.manifestExists = true;
      if (examined) summary.totalBytes += static_cast<std::uint64_t>(st.st_size);
    } else if (regular && stringstore::isValueFileName(entry.name)) {
      ++summary.valueFiles;
      if (examined) {
        summary.totalBytes += static_cast<std::uint64_t>(st.st_size);
        // A value file's identity is its size, modification time and inode, not its bytes.
        fileDigests[entry.name] = combine(combine(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(mtimeNs(st))),
                                          static_cast<std::uint64_t>(st.st_ino));
      }
    } else if (!(regular && stringstore::temporaryFileWriter(entry.name).has_value())) {
      summary.otherEntries.push_back(entry.type == DT_LNK ? entry.name + " (a link, not followed)" : entry.name);
    }
  }
  // Without a manifest the summary keeps its file counts, and digests gains nothing.
  if (!summary.manifestExists) return summary;
  const OpenedFile manifestFile = base.openFile(relative / std::string(stringstore::kManifestFileName), kMaxStringFileBytes);
  std::string text, error;
  if (!readOpenedFile(manifestFile, kMaxStringFileBytes, text, &error)) {
    summary.manifestDamaged = true;
    // When the manifest opened but could not be read, the reader's error is shown; otherwise the
    // reason the contained root gives for not serving it.
    summary.manifestError = "manifest.json: " + (manifestFile.served() ? error : notServedReason(manifestFile, "16 MiB"));
    return summary;
  }
  stringstore::ManifestParse parse = stringstore::Manifest::parse(text);
  if (!parse.manifest) {
    summary.manifestDamaged = true;
    summary.manifestError = parse.error;
    return summary;
  }
  // Each key gets a digest tagged with where its value lives: an inline value is combine(digest of
  // its text, 1), a value-file value combine(file identity, 2), and a value whose file is absent
  // the plain 2. A key whose member is null is counted but gets no digest.
  for (const std::string& key : parse.manifest->keys()) {
    ++summary.keyCount;
    const auto* member = parse.manifest->find(key);
    if (member != nullptr && !member->has_value()) {
      ++summary.longValues;
      const auto file = fileDigests.find(stringstore::valueFileName(key));
      if (file == fileDigests.end()) {
        ++summary.missingValueFiles;
        digests[key] = 2;
      } else {
        digests[key] = combine(file->second, 2);
      }
    } else if (member != nullptr) {
      digests[key] = combine(digestOf(**member), 1);
    }
  }
  return summary;
}

}  // namespace

// A value outside the listed states falls through to "unknown".
const char* encryptionWords(EncryptionState state) {
  switch (state) {
    case EncryptionState::kNoContent: return "no content";
    case EncryptionState::kPlain: return "plain";
    case EncryptionState::kEncrypted: return "opened with the key given";
    case EncryptionState::kEncryptedNoKey: return "encrypted, key needed";
    case EncryptionState::kWrongKey: return "the key given does not open it";
  }
  return "unknown";
}

// Undecodable content without a key is worded as needing the key, not as damage; every other pair
// uses describe(health).
const char* healthWords(StoreHealth health, EncryptionState state) {
  if (health == StoreHealth::kUndecodable && state == EncryptionState::kEncryptedNoKey) return "key needed";
  return describe(health);
}

// dataFileSize is copied before summariseLoad, so it is set even when that call returns false and
// nothing more is filled. Past it, a wrong key always replaces the problem text, and an empty
// problem gets the hint to open the store with its key.
void summariseInspection(const kv::StoreInspection& r, bool keyGiven, ListedStore& store) {
  store.dataFileSize = r.dataFileSize;
  if (!summariseLoad(r, keyGiven, store)) return;
  if (store.encryption == EncryptionState::kWrongKey) {
    store.problem = "the content does not decode with the key given";
  } else if (store.problem.empty()) {
    // Verified content that does not read as plain records: almost always
    // an encrypted store, which is healthy; damage inside a verified range
    // looks the same until a key is tried.
    store.problem = "its content verifies but is not plain records: open it with its key";
  }
}

// The meta and write-back names are the data name plus their suffixes, and each file is opened
// with its own size limit.
std::string checkStoreFiles(const ContainedRoot& base, const fs::path& dataRelative, FileFingerprint* print) {
  const fs::path metaRelative = dataRelative.string() + kv::format::kMetaSuffix;
  const fs::path copyRelative = dataRelative.string() + kv::format::kWriteBackSuffix;
  const OpenedFile data = base.openFile(dataRelative, kMaxDataFileBytes);
  const OpenedFile meta = base.openFile(metaRelative, kMaxMetaFileBytes);
  const OpenedFile copy = base.openFile(copyRelative, kMaxDataFileBytes);
  if (print != nullptr) {
    *print = FileFingerprint{};
    if (data.served()) {
      print->dataExists = true;
      print->dataSize = static_cast<std::uint64_t>(data.status.st_size);
      print->dataInode = static_cast<std::uint64_t>(data.status.st_ino);
      print->dataMtimeNs = mtimeNs(data.status);
    }
    if (meta.served()) {
      print->metaExists = true;
      print->metaSize = static_cast<std::uint64_t>(meta.status.st_size);
      print->metaInode = static_cast<std::uint64_t>(meta.status.st_ino);
      print->metaMtimeNs = mtimeNs(meta.status);
      // A writer that maps the files changes their bytes without always moving
      // the modification time; the meta record changes with every write.
      std::string bytes;
      // A meta file that cannot be read leaves metaDigest at 0.
      if (readOpenedFile(meta, kMetaDigestBytes, bytes, nullptr)) print->metaDigest = digestOf(bytes);
    }
    // The write-back copy contributes only its inode and size.
    if (copy.served()) {
      print->sideCopyInode = static_cast<std::uint64_t>(copy.status.st_ino);
      print->sideCopySize = static_cast<std::uint64_t>(copy.status.st_size);
    }
  }
  const std::string dataLimit = "a data file holds (4 GiB and its header)";
  // Only the data file must exist: a missing data file is reported as missing, a missing meta or
  // write-back file is not a problem, and any other unserved file is reported, data file first.
  if (!data.served()) return data.missing() ? "the data file is missing" : "the data file: " + notServedReason(data, dataLimit);
  if (!meta.served() && !meta.missing()) return "the meta file: " + notServedReason(meta, "the view reads of a meta file (64 KiB)");
  if (!copy.served() && !copy.missing()) return "the write-back copy: " + notServedReason(copy, dataLimit);
  return {};
}

StringStorageRead readStringStorage(const ContainedRoot& base, const fs::path& relative,
                                    const std::function<bool(const std::string& key)>& wanted) {
  StringStorageRead read;
  // One read-only layer over the contained layer serves both the manifest read below and the
  // storage built later.
  auto files = std::make_shared<stringstore::ReadOnlyFileLayer>(std::make_shared<ContainedFileLayer>(base));
  const fs::path directory = base.path() / relative;

  // Where each value lives comes from the manifest itself: a null member marks a value file.
  const stringstore::StorageFileRead manifestFile =
      stringstore::readStorageFile(*files, directory / std::string(stringstore::kManifestFileName),
                                   stringstore::kManifestFileName);
  std::optional<stringstore::Manifest> manifest;
  // There are three outcomes: text is parsed, and a parse failure ends the read with an error; an
  // error ends the read with its JSON; neither means there is no manifest and the read stays
  // empty.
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

  std::vector<std::string> keys = manifest->keys();
  // Sorted keys make read.entries sorted, which the binary search over the answer rows relies on.
  std::sort(keys.begin(), keys.end());
  rapidjson::Document request(rapidjson::kArrayType);
  for (const std::string& key : keys) {
    StringEntry entry;
    entry.key = key;
    const stringstore::Manifest::Member* member = manifest->find(key);
    // A key whose member holds no value keeps its value in a value file and is marked inManifest
    // false.
    entry.inManifest = member != nullptr && member->has_value();
    // Every key gets an entry, but only the wanted ones are put in the request.
    if (wanted(key)) {
      request.PushBack(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), request.GetAllocator()),
                       request.GetAllocator());
    }
    read.entries.push_back(std::move(entry));
  }
  // When nothing is wanted, no storage is built and the entries carry keys only.
  if (request.Empty()) return read;

  stringstore::StorageOptions options;
  options.directory = directory;
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  options.files = files;
  // A fresh SharedState for each call shares no state with any other storage instance.
  options.shared = std::make_shared<stringstore::SharedState>();
  stringstore::StringStorage storage(std::move(options));
  const rapidjson::Document result = storage.multiGet(request);
  // The answer is read as a pair: a non-empty array at [0] together with no array at [1] counts as
  // failure. The first error is then reported and the entries are cleared, so error and entries
  // never come back together.
  if (result[0].IsArray() && result[0].Size() > 0 && !result[1].IsArray()) {
    read.error = "the storage could not be read: " + stringstore::toJson(result[0][0]);
    read.entries.clear();
    return read;
  }
  // Each row is read as key then value; its entry is found by binary search, and a key not among
  // the entries is skipped.
  for (const auto& row : result[1].GetArray()) {
    const std::string key(row[0].GetString(), row[0].GetStringLength());
    auto entry = std::lower_bound(read.entries.begin(), read.entries.end(), key,
                                  [](const StringEntry& e, const std::string& k) { return e.key < k; });
    if (entry == read.entries.end() || entry->key != key) continue;
    if (row[1].IsString()) {
      entry->value.assign(row[1].GetString(), row[1].GetStringLength());
      entry->valueRead = true;
    } else {
      // Say why, from what the contained root finds at the value file.
      const OpenedFile file = base.openFile(relative / stringstore::valueFileName(key), kMaxStringFileBytes);
      // When the contained root serves the value file, the failure lies in the storage read
      // itself; otherwise its not-served reason is given.
      entry->notServed = file.served() ? "the value could not be read"
                                       : "its value file: " + notServedReason(file, "the view reads of one value file (16 MiB)");
    }
  }
  return read;
}

ContainerModel::ContainerModel(ContainerPlaces places, InspectHook beforeInspect)
    : places_(std::move(places)), beforeInspect_(std::move(beforeInspect)) {}

// Finds key-value roots at Documents/kv and Groups/<group>/kv and string storage folders under
// each Application Support bundle and at three Documents names, all below home, then adds each
// extra root as a key-value root of its own.
void ContainerModel::findPlaces(std::vector<KvPlace>& kv, std::vector<StringPlace>& strings,
                                std::vector<std::string>& problems) {
  if (!places_.home.empty()) {
    std::string error;
    std::shared_ptr<const ContainedRoot> home = ContainedRoot::open(places_.home, &error);
    if (!home) {
      problems.push_back("no container folder at " + places_.home.string() + ": " + error);
    } else {
      // A folder of the layout that is a link out of the container, or not a
      // folder, is named as a problem; a missing one is simply not there.
      auto folderServed = [&](const fs::path& relative) {
        const OpenedFile folder = home->openFolder(relative);
        if (folder.served()) return true;
        if (!folder.missing()) problems.push_back(relative.string() + ": " + notServedReason(folder));
        return false;
      };
      if (folderServed("Documents/kv")) kv.push_back({home, "Documents/kv", "Documents/kv"});
      OpenedFile why;
      // Only folders and links are considered; a link is then checked by openFolder, so a link out
      // of the container is named as a problem.
      if (auto groups = home->list("Groups", &why)) {
        for (const FolderEntry& group : *groups) {
          const fs::path relative = fs::path("Groups") / group.name / "kv";
          if (group.type != DT_DIR && group.type != DT_LNK) continue;
          // The group folder is checked before its kv folder, so a problem at the group level is
          // named at that level.
          if (folderServed(fs::path("Groups") / group.name) && folderServed(relative)) {
            kv.push_back({home, relative, "Groups/" + group.name + "/kv"});
          }
        }
      } else if (!why.missing()) {
        problems.push_back("Groups: " + notServedReason(why));
      }
      const fs::path support = fs::path("Library") / "Application Support";
      // Unlike Groups, an Application Support folder that cannot be listed adds no problem line.
      if (auto bundles = home->list(support, &why)) {
        for (const FolderEntry& bundle : *bundles) {
          if (bundle.type != DT_DIR && bundle.type != DT_LNK) continue;
          const fs::path relative = support / bundle.name / std::string(stringstore::kStorageDirectoryName);
          if (folderServed(support / bundle.name) && folderServed(relative)) strings.push_back({home, relative, "current"});
        }
      }
      // Each Documents folder name is paired with the layout label given to its summary.
      const std::pair<std::string_view, const char*> legacy[] = {
          {stringstore::kStorageDirectoryName, "documents"},
          {stringstore::kFirstLegacyDirectoryName, "first legacy"},
          {stringstore::kSecondLegacyDirectoryName, "second legacy"},
      };
      for (const auto& [name, layout] : legacy) {
        const fs::path relative = fs::path("Documents") / std::string(name);
        if (folderServed(relative)) strings.push_back({home, relative, layout});
      }
    }
  }
  for (const fs::path& extra : places_.extraRoots) {
    std::string error;
    std::shared_ptr<const ContainedRoot> root = ContainedRoot::open(extra, &error);
    if (!root) {
      // The error_code form keeps exists from throwing. A root that does not exist is skipped
      // silently; one that exists but cannot be opened is named.
      std::error_code ec;
      if (fs::exists(extra, ec)) problems.push_back("no key-value root at " + extra.string() + ": " + error);
      continue;
    }
    // An empty relative path makes the root folder itself the place, labelled with the path as
    // given.
    kv.push_back({root, fs::path(), extra.string()});
  }
}

// Copies the shared pointer under mutex_, so the caller keeps a Picture that later refreshes never
// change.
std::shared_ptr<const ContainerModel::Picture> ContainerModel::picture() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

void ContainerModel::refresh(std::chrono::milliseconds minInterval) {
  // try_to_lock lets a request that finds a refresh running answer from the current picture
  // without waiting.
  std::unique_lock refreshing(refreshMutex_, std::try_to_lock);
  if (!refreshing.owns_lock()) {
    // Another request is reading the files; this one is answered from what
    // was read last. Only the first picture is waited for.
    bool scanned;
    {
      std::lock_guard lock(mutex_);
      scanned = scanned_;
    }
    if (scanned) return;
    // Before the first scan there is nothing to answer from, so this call blocks until the running
    // refresh ends and then goes on.
    refreshing.lock();
  }
  bool scanned;
  {
    std::lock_guard lock(mutex_);
    scanned = scanned_;
    // Throttles scans: with minInterval 300 ms and the last scan 120 ms ago, this returns. A call
    // that waited above usually stops here, because the refresh it waited for has just set
    // lastScan_.
    if (scanned_ && std::chrono::steady_clock::now() - lastScan_ < minInterval) return;
  }

  // next starts empty, so a store or folder that is not found again drops out of the new picture.
  const std::shared_ptr<const Picture> before = picture();
  auto next = std::make_shared<Picture>();
  std::vector<KvPlace> kvPlaces;
  std::vector<StringPlace> stringPlaces;
  findPlaces(kvPlaces, stringPlaces, next->problems);
  // pendingChanges_ is touched only while refreshMutex_ is held, so it needs no other lock.
  pendingChanges_.clear();
  for (const KvPlace& place : kvPlaces) refreshRoot(place, *before, *next);
  for (const StringPlace& place : stringPlaces) refreshStringStorage(place, *before, *next);
  // Removals are recorded only after the first scan, which records no changes.
  if (scanned) {
    for (const StoreState& old : before->stores) {
      const bool kept = std::any_of(next->stores.begin(), next->stores.end(), [&](const StoreState& s) { return s.id == old.id; });
      if (!kept) record(old.id, old.listed.identifier + ": store removed");
    }
    for (const StringStorageState& old : before->strings) {
      const bool kept = std::any_of(next->strings.begin(), next->strings.end(), [&](const StringStorageState& s) { return s.id == old.id; });
      if (!kept) record(old.id, "string storage " + old.summary.directory.filename().string() + ": removed");
    }
  }

  std::lock_guard lock(mutex_);
  picture_ = std::move(next);
  for (ChangeEvent& event : pendingChanges_) {
    // Sequences are handed out in the order the events were recorded, so changesAfter returns them
    // oldest first.
    event.sequence = ++latestChange_;
    changes_.push_back(std::move(event));
  }
  pendingChanges_.clear();
  while (changes_.size() > kKeptChanges) changes_.pop_front();
  scanned_ = true;
  lastScan_ = std::chrono::steady_clock::now();
}

void ContainerModel::refreshRoot(const KvPlace& place, const Picture& before, Picture& next) {
  const fs::path rootPath = place.base->path() / place.relative;
  OpenedFile why;
  auto entries = place.base->list(place.relative, &why);
  // A missing root adds nothing; any other listing failure is named.
  if (!entries) {
    if (!why.missing()) next.problems.push_back("cannot read " + rootPath.string() + ": " + notServedReason(why));
    return;
  }
  // Data files sit in the root and in its specialCharacter folder; a meta file
  // without its data file is listed too, since that is what is there.
  struct Candidate {
    fs::path relative;  // below the root
    std::string identifier;
  };
  std::vector<Candidate> candidates;
  // Skips folders and write-back copies. A meta file whose data file is also listed is skipped; a
  // meta file alone stands for its data name. For "a", "a" plus the meta suffix, and "b" plus the
  // meta suffix, the candidates are a and b.
  auto scan = [&](const std::vector<FolderEntry>& names, const fs::path& folder, const std::string& prefix) {
    std::set<std::string> present;
    for (const FolderEntry& e : names) present.insert(e.name);
    for (const FolderEntry& e : names) {
      if (e.type == DT_DIR) continue;
      if (endsWith(e.name, kv::format::kWriteBackSuffix)) continue;
      std::string dataName = e.name;
      if (endsWith(e.name, kv::format::kMetaSuffix)) {
        dataName = e.name.substr(0, e.name.size() - std::strlen(kv::format::kMetaSuffix));
        if (present.contains(dataName)) continue;  // listed with its data file
      }
      candidates.push_back({folder / dataName, prefix + dataName});
    }
  };
  scan(*entries, place.relative, "");
  const fs::path special = place.relative / kv::format::kSpecialCharacterDir;
  // The special-character folder is scanned one level down, and its identifiers carry its name and
  // a slash as a prefix.
  if (auto inner = place.base->list(special, &why)) {
    scan(*inner, special, std::string(kv::format::kSpecialCharacterDir) + "/");
  } else if (!why.missing()) {
    next.problems.push_back(rootPath.string() + "/" + kv::format::kSpecialCharacterDir + ": " + notServedReason(why));
  }

  for (const Candidate& candidate : candidates) {
    StoreState state;
    state.base = place.base;
    state.dataRelative = candidate.relative;
    state.rootLabel = place.label;
    state.root = rootPath;
    state.listed.identifier = candidate.identifier;
    state.listed.digestName = candidate.identifier.starts_with(std::string(kv::format::kSpecialCharacterDir) + "/");
    state.listed.dataPath = place.base->path() / candidate.relative;
    state.listed.metaPath = state.listed.dataPath.string() + kv::format::kMetaSuffix;
    const std::string key = state.listed.dataPath.string();
    const auto idIt = idsByPath_.find(key);
    // Ids are keyed by the full data path and never dropped, so a store that disappears and comes
    // back keeps its id.
    if (idIt != idsByPath_.end()) {
      state.id = idIt->second;
    } else {
      state.id = "kv" + std::to_string(nextStoreId_++);
      idsByPath_.emplace(key, state.id);
    }
    state.notServed = checkStoreFiles(*place.base, candidate.relative, &state.fingerprint);
    state.listed.dataFileSize = state.fingerprint.dataSize;
    state.listed.metaFileSize = state.fingerprint.metaSize;
    state.listed.metaFileExists = state.fingerprint.metaExists;

    const auto old = std::find_if(before.stores.begin(), before.stores.end(), [&](const StoreState& s) { return s.id == state.id; });
    const bool had = old != before.stores.end();
    // With the same fingerprint and the same not-served reason, the old state is reused whole,
    // including its inspection and changedAt, and the hook is not called.
    if (had && old->fingerprint == state.fingerprint && old->notServed == state.notServed) {
      next.stores.push_back(*old);
      continue;
    }
    if (!state.notServed.empty()) {
      state.listed.health = StoreHealth::kUnreadable;
      state.listed.problem = state.notServed;
    } else {
      if (beforeInspect_) beforeInspect_(state.listed.identifier);
      std::string inspectError;
      // The shared lock a multi-process reader takes keeps a writer in another
      // process from being seen half-way; it changes nothing on disk.
      auto inspection = kv::inspectStore(state.listed.dataPath.string(), kv::InspectOptions{.multiProcess = true}, &inspectError);
      if (inspection) {
        // keyGiven is false: the view inspects without a key, so an encrypted store reports that
        // it needs one.
        summariseInspection(*inspection, false, state.listed);
        state.valueDigests = std::make_shared<const std::map<std::string, std::uint64_t>>(valueDigestsOf(*inspection));
        state.inspection = std::make_shared<const kv::StoreInspection>(std::move(*inspection));
      } else {
        state.inspectError = inspectError;
        state.listed.health = StoreHealth::kUnreadable;
        state.listed.problem = inspectError;
      }
    }
    state.changedAt = std::chrono::system_clock::now();

    // scanned_ is read here without mutex_; only refresh() writes it, and refresh() holds
    // refreshMutex_ at this point.
    if (scanned_) {
      const std::string& name = state.listed.identifier;
      if (!had) {
        record(state.id, name + ": new store with " + std::to_string(state.listed.keyCount) + " keys");
      } else {
        const StoreState& was = *old;
        std::vector<std::string> parts;
        const bool decodes = state.inspection && !state.inspection->decodeFailed;
        const bool decodedBefore = was.inspection && !was.inspection->decodeFailed;
        // Per-key differences are given only when both the old and new inspections decoded, since
        // only then do valueDigests hold keys.
        if (decodes && decodedBefore) {
          std::string keys = describeDifference(*was.valueDigests, *state.valueDigests);
          if (!keys.empty()) parts.push_back(std::move(keys));
        }
        if (was.listed.health != state.listed.health) {
          parts.push_back(std::string("health ") + healthWords(was.listed.health, was.listed.encryption) + " → " +
                          healthWords(state.listed.health, state.listed.encryption));
        }
        // A new not-served reason is reported; returning to being served shows only as the health
        // change.
        if (was.notServed != state.notServed && !state.notServed.empty()) parts.push_back(state.notServed);
        if (was.inspection && state.inspection && was.inspection->meta.sequence != state.inspection->meta.sequence) {
          parts.push_back("rewritten (sequence " + std::to_string(was.inspection->meta.sequence) + " → " +
                          std::to_string(state.inspection->meta.sequence) + ")");
        }
        if (was.fingerprint.dataSize != state.fingerprint.dataSize) {
          parts.push_back("data file " + std::to_string(was.fingerprint.dataSize) + " → " +
                          std::to_string(state.fingerprint.dataSize) + " bytes");
        }
        if (parts.empty()) {
          // When nothing worded differs, a decodable store is said to keep its keys and values,
          // and any other store is said to have changed encrypted content.
          parts.push_back(decodes ? "files written, keys and values the same" : "encrypted content changed");
        }
        std::string text = name + ": ";
        for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? "; " : "") + parts[i];
        record(state.id, std::move(text));
      }
    }
    next.stores.push_back(std::move(state));
  }
}

void ContainerModel::refreshStringStorage(const StringPlace& place, const Picture& before, Picture& next) {
  const fs::path directory = place.base->path() / place.relative;
  const std::string key = directory.string();
  StringStorageState state;
  state.base = place.base;
  state.relative = place.relative;
  const auto idIt = idsByPath_.find(key);
  if (idIt != idsByPath_.end()) {
    state.id = idIt->second;
  } else {
    state.id = "str" + std::to_string(nextStringsId_++);
    idsByPath_.emplace(key, state.id);
  }
  // The folder is summarised and its values digested again only when this fingerprint differs from
  // the previous picture's.
  state.fingerprint = stringFolderDigest(*place.base, place.relative);
  const auto old = std::find_if(before.strings.begin(), before.strings.end(), [&](const StringStorageState& s) { return s.id == state.id; });
  if (old != before.strings.end() && old->fingerprint == state.fingerprint) {
    next.strings.push_back(*old);
    return;
  }
  state.summary = summariseStrings(*place.base, place.relative, place.layout, state.valueDigests);
  state.changedAt = std::chrono::system_clock::now();
  if (scanned_) {
    const std::string name = "string storage";
    if (old == before.strings.end()) {
      // The count is the number of digested keys, which leaves out keys whose manifest member is
      // null.
      record(state.id, name + ": found with " + std::to_string(state.valueDigests.size()) + " keys");
    } else {
      std::string keys = describeDifference(old->valueDigests, state.valueDigests);
      // When the keys and values are the same, the manifest's error is reported if there is one,
      // else that files were written.
      if (keys.empty()) keys = state.summary.manifestError.empty() ? "files written, keys and values the same" : state.summary.manifestError;
      record(state.id, name + ": " + keys);
    }
  }
  next.strings.push_back(std::move(state));
}

// Buffers the event without a sequence; refresh() numbers it when it swaps in the new picture.
void ContainerModel::record(const std::string& target, std::string text) {
  ChangeEvent event;
  event.target = target;
  event.text = std::move(text);
  event.at = std::chrono::system_clock::now();
  pendingChanges_.push_back(std::move(event));
}

// Each accessor copies from one snapshot, so the lists it returns belong to the same refresh.
std::vector<StoreState> ContainerModel::stores() const { return picture()->stores; }

std::vector<StringStorageState> ContainerModel::stringStorages() const { return picture()->strings; }

std::vector<std::string> ContainerModel::problems() const { return picture()->problems; }

// A linear search over a single snapshot, returning a copy of the state.
std::optional<StoreState> ContainerModel::store(const std::string& id) const {
  const auto current = picture();
  for (const StoreState& s : current->stores) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::optional<StringStorageState> ContainerModel::stringStorage(const std::string& id) const {
  const auto current = picture();
  for (const StringStorageState& s : current->strings) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Passing 0 returns every kept event; events trimmed from changes_ are not returned, whatever
// sequence is given.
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
