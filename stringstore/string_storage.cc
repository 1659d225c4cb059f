#include "stringstore/string_storage.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "stringstore/json_merge.h"
#include "stringstore/migration.h"
#include "stringstore/storage_format.h"
#include "stringstore/storage_log.h"

namespace quorvi::stringstore {
namespace fs = std::filesystem;
using Allocator = rapidjson::Document::AllocatorType;

namespace {

// The hash containers' own view type: this build of the container library does
// not take std::string_view for lookups.
absl::string_view view(std::string_view s) { return {s.data(), s.size()}; }

std::string_view textOf(const rapidjson::Value& value) { return {value.GetString(), value.GetStringLength()}; }

rapidjson::Value textValue(std::string_view text, Allocator& allocator) {
  return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// errors as the answer carries them: null when there are none.
rapidjson::Value errorsValue(const std::vector<ErrorObject>& errors, Allocator& allocator) {
  if (errors.empty()) return rapidjson::Value(rapidjson::kNullType);
  rapidjson::Value array(rapidjson::kArrayType);
  for (const ErrorObject& error : errors) array.PushBack(rapidjson::Value(error.value(), allocator), allocator);
  return array;
}

rapidjson::Document answer() {
  rapidjson::Document document(rapidjson::kArrayType);
  return document;
}

// [[error]] plus `extraNull` trailing nulls.
rapidjson::Document wrappedSetupFailure(const ErrorObject& error, bool extraNull) {
  rapidjson::Document result = answer();
  auto& allocator = result.GetAllocator();
  rapidjson::Value errors(rapidjson::kArrayType);
  errors.PushBack(rapidjson::Value(error.value(), allocator), allocator);
  result.PushBack(errors, allocator);
  if (extraNull) result.PushBack(rapidjson::Value(rapidjson::kNullType), allocator);
  return result;
}

rapidjson::Document errorsOnly(const std::vector<ErrorObject>& errors) {
  rapidjson::Document result = answer();
  result.PushBack(errorsValue(errors, result.GetAllocator()), result.GetAllocator());
  return result;
}

void requireArray(const rapidjson::Value& value, const char* what) {
  if (!value.IsArray()) throw std::invalid_argument(std::string(what) + " must be an array");
}

// The key error of `key`, when it is not a valid key (a text of at least one
// character). Key errors are also logged.
std::optional<ErrorObject> keyError(const rapidjson::Value& key) {
  std::optional<ErrorObject> error;
  if (!key.IsString()) {
    error = ErrorObject::withMessage(kInvalidKeyNotStringMessage, toJson(key));
  } else if (key.GetStringLength() == 0) {
    error = ErrorObject::withMessage(kInvalidKeyEmptyMessage, "");
  } else {
    return std::nullopt;
  }
  error->setKey(key);
  logError(*error);
  return error;
}

bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// The name beside the storage directory under which clear deletes it:
// ".<name>.cleared".
fs::path clearedName(const fs::path& directory) {
  return directory.parent_path() / ("." + directory.filename().string() + ".cleared");
}

// Deletes what a clear moved aside; a failure is logged, and the next setup
// step tries again.
void removeCleared(FileLayer& files, const fs::path& aside) {
  if (const FileStatus status = files.removeTree(aside); !status.ok() && status.error() != ENOENT) {
    logReport(LogLevel::kWarning,
              "Left the folder of a cleared string storage behind; it is deleted later: " + status.description());
  }
}

}  // namespace

std::shared_ptr<SharedState> SharedState::forProcess() {
  static const std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  return state;
}

void handleMemoryPressure() { SharedState::forProcess()->cache.clear(); }

StorageFileRead readStorageFile(FileLayer& files, const fs::path& path, std::string_view reportedKey) {
  StorageFileRead result;
  FileContent content = files.readFile(path);
  if (!content.status.ok()) {
    if (content.status.error() != ENOENT) {
      result.error = ErrorObject::withMessage(kReadFileMessage, content.status.description());
      result.error->setKey(reportedKey);
    }
    return result;
  }
  std::string_view bytes = content.bytes;
  std::optional<TextEncoding> other;
  if (startsWith(bytes, std::string_view("\xFF\xFE\x00\x00", 4)) ||
      startsWith(bytes, std::string_view("\x00\x00\xFE\xFF", 4))) {
    other = TextEncoding::kUtf32;
  } else if (startsWith(bytes, "\xFF\xFE") || startsWith(bytes, "\xFE\xFF")) {
    other = TextEncoding::kUtf16;
  }
  if (other) {
    result.error = ErrorObject::withMessage(kEncodingMessage, std::to_string(static_cast<std::uint32_t>(*other)));
    result.error->setKey(reportedKey);
    return result;
  }
  if (startsWith(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!isValidUtf8(bytes)) {
    result.error = ErrorObject::withMessage(kReadFileMessage, "cannot decode \"" + path.string() +
                                                                  "\": the content is not UTF-8 text");
    result.error->setKey(reportedKey);
    return result;
  }
  result.text = std::string(bytes);
  return result;
}

StringStorage::StringStorage(StorageOptions options)
    : directory_(std::move(options.directory)),
      backupExclusion_(options.backupExclusion),
      files_(options.files ? std::move(options.files) : std::make_shared<PosixFileLayer>()),
      shared_(options.shared ? std::move(options.shared) : SharedState::forProcess()) {}

StringStorage StringStorage::forApplication(const StorageLocations& locations, std::shared_ptr<FileLayer> files,
                                            std::shared_ptr<SharedState> shared) {
  if (!files) files = std::make_shared<PosixFileLayer>();
  const MigrationOutcome migration = migrateStorageDirectory(locations, *files);
  StorageOptions options;
  options.directory = locations.storageDirectory();
  options.backupExclusion = locations.excludeFromBackup() ? BackupExclusion::kExclude : BackupExclusion::kInclude;
  options.files = std::move(files);
  options.shared = std::move(shared);
  StringStorage storage(std::move(options));
  storage.remakeAfterClear_ = true;
  if (!migration.complete()) {
    storage.pendingMigration_ = locations;
    storage.migrationFailure_ = *migration.failure;
  }
  return storage;
}

std::optional<ErrorObject> StringStorage::finishMigration() {
  if (!pendingMigration_) return std::nullopt;
  const MigrationOutcome migration = migrateStorageDirectory(*pendingMigration_, *files_);
  if (!migration.complete()) {
    migrationFailure_ = *migration.failure;
    return ErrorObject::withMessage(kMigrationPendingMessage, migrationFailure_);
  }
  pendingMigration_.reset();
  migrationFailure_.clear();
  return std::nullopt;
}

std::optional<ErrorObject> StringStorage::setup() {
  // The storage directory must not be made while data of an earlier layout
  // waits to be moved there: it would stand in the data's way for good.
  if (auto error = finishMigration()) return error;
  if (!shared_->directoryCreated.load()) {
    if (const FileStatus status = files_->createDirectories(directory_); !status.ok()) {
      return ErrorObject::withMessage(kCreateDirectoryMessage, status.description());
    }
    shared_->directoryCreated.store(true);
    if (files_->isDirectory(clearedName(directory_))) removeCleared(*files_, clearedName(directory_));
    // A directory made again after clear needs its backup marking too, even
    // though the manifest is still loaded.
    if (manifestLoaded_) applyBackupExclusion();
  }
  if (manifestLoaded_) return std::nullopt;

  applyBackupExclusion();
  for (const std::string& name : removeLeftoverTemporaryFiles(*files_, directory_)) {
    logReport(LogLevel::kInfo, "Removed a temporary file left by a writer that stopped: " + name);
  }

  StorageFileRead read = readStorageFile(*files_, directory_ / kManifestFileName, kManifestFileName);
  if (read.error) {
    // The manifest stays unloaded and nothing is written, so the file survives
    // until it can be read.
    logReport(LogLevel::kError,
              "Could not open the existing manifest, perhaps data protection is enabled?\n\n" + read.error->toJson());
    return std::move(read.error);
  }
  manifest_.clear();
  vanishedFileKeys_.clear();
  if (read.text) {
    ManifestParse parsed = Manifest::parse(*read.text);
    if (parsed.manifest) {
      manifest_ = std::move(*parsed.manifest);
      for (const std::string& key : parsed.droppedKeys) {
        logReport(LogLevel::kError, "Dropped manifest member that is neither a text nor null - key: " + key);
      }
      for (const std::string& key : parsed.unreadableKeys) {
        logReport(LogLevel::kError, "Dropped manifest member that is not valid text - key: " + key);
      }
    } else {
      // Also taken for valid JSON that is not an object: such a manifest cannot
      // be served, and it is replaced by the next change.
      logReport(LogLevel::kError, "Failed to parse manifest - creating a new one.\n\n" + parsed.error);
    }
  } else {
    logReport(LogLevel::kTrace, "Manifest does not exist - creating a new one.");
  }
  manifestLoaded_ = true;
  return std::nullopt;
}

void StringStorage::applyBackupExclusion() {
  if (backupExclusion_ == BackupExclusion::kLeaveAlone || !files_->isDirectory(directory_)) return;
  const bool exclude = backupExclusion_ == BackupExclusion::kExclude;
  if (const FileStatus status = files_->setBackupExclusion(directory_, exclude); !status.ok()) {
    logReport(LogLevel::kError, std::string("Failed to ") + (exclude ? "exclude" : "include") +
                                    " the string storage directory " + (exclude ? "from" : "in") +
                                    " backups: " + status.description());
  }
}

fs::path StringStorage::valuePath(std::string_view key) const { return directory_ / valueFileName(key); }

std::optional<std::string> StringStorage::lookup(std::string_view key, Errors& errors, const CallChanges* changes) {
  const Manifest::Member* member = manifest_.find(key);
  if (member == nullptr) return std::nullopt;
  if (member->has_value()) return **member;
  if (changes != nullptr) {
    // A long value stored earlier in the same operation.
    if (auto it = changes->values.find(view(key)); it != changes->values.end()) return it->second;
  }
  return lookupValueFile(key, errors);
}

std::optional<std::string> StringStorage::lookupValueFile(std::string_view key, Errors& errors) {
  if (auto cached = shared_->cache.get(key)) return cached;

  StorageFileRead read = readStorageFile(*files_, valuePath(key), key);
  if (read.error) {
    errors.push_back(std::move(*read.error));
    return std::nullopt;
  }
  if (!read.text) {
    // The value file has vanished: the key is no longer stored. The manifest on
    // disk is brought in line by the next change.
    manifest_.erase(key);
    vanishedFileKeys_.insert(std::string(key));
    return std::nullopt;
  }
  shared_->cache.put(key, *read.text);
  return std::move(read.text);
}

bool StringStorage::acceptEntry(const rapidjson::Value& entry, Errors& errors) {
  auto entryError = [&] {
    errors.push_back(ErrorObject::withMessage(kInvalidEntryMessage, toJson(entry)));
    logError(errors.back());
    return false;
  };
  if (!entry.IsArray() || entry.Size() != 2) return entryError();
  if (auto error = keyError(entry[0])) {
    errors.push_back(std::move(*error));
    return false;
  }
  // A value that is not a text cannot be stored: it would put a member into the
  // manifest that is neither a text nor the file marker.
  if (!entry[1].IsString()) return entryError();
  return true;
}

void StringStorage::changeMember(std::string_view key, std::optional<Manifest::Member> member, CallChanges& changes) {
  if (!changes.before.contains(view(key))) {
    const Manifest::Member* current = manifest_.find(key);
    changes.before.emplace(std::string(key),
                           current != nullptr ? std::optional<Manifest::Member>(*current) : std::nullopt);
  }
  if (member) {
    manifest_.set(key, std::move(*member));
  } else {
    manifest_.erase(key);
  }
}

bool StringStorage::fileHeldOnDisk(std::string_view key, const CallChanges& changes) const {
  if (vanishedFileKeys_.contains(view(key))) return true;
  if (auto it = changes.before.find(view(key)); it != changes.before.end()) {
    return it->second.has_value() && !it->second->has_value();
  }
  const Manifest::Member* member = manifest_.find(key);
  return member != nullptr && !member->has_value();
}

void StringStorage::writeEntry(std::string_view key, std::string_view value, CallChanges& changes, bool& changed,
                               Errors& errors) {
  // Text that is not UTF-8 (a lone surrogate from an escape, raw bytes from a
  // native caller) would make the manifest or value file unreadable at the next
  // load and so lose every key; it is refused instead.
  if (!isValidUtf8(key) || !isValidUtf8(value)) {
    errors.push_back(ErrorObject::withMessage(kNotUtf8Message));
    errors.back().setKey(key);
    logError(errors.back());
    return;
  }
  const Manifest::Member* member = manifest_.find(key);
  if (utf16Length(value) > kInlineLimit) {
    if (fileHeldOnDisk(key, changes)) {
      // Overwriting the file now could not be undone if the manifest write
      // failed; it is written once the manifest is in place.
      if (changes.deferredSet.insert_or_assign(std::string(key), errors.size()).second) {
        changes.deferred.emplace_back(key);
      }
    } else if (const FileStatus status = files_->writeFileAtomically(valuePath(key), value); !status.ok()) {
      // The previous value file, the manifest member and the cache stay as they were.
      errors.push_back(ErrorObject::withMessage(kWriteValueMessage, status.description()));
      errors.back().setKey(key);
      return;
    } else {
      changes.staged.insert(std::string(key));
    }
    changes.values.insert_or_assign(std::string(key), std::string(value));
    if (member == nullptr || member->has_value()) {
      changeMember(key, Manifest::Member(std::nullopt), changes);
      changed = true;
    }
    return;
  }
  if (member != nullptr && !member->has_value()) {
    changes.values.erase(view(key));
    changes.deferredSet.erase(view(key));
  }
  changeMember(key, Manifest::Member(std::string(value)), changes);
  changed = true;
}

void StringStorage::removeMember(std::string_view key, CallChanges& changes) {
  const Manifest::Member* member = manifest_.find(key);
  if (member != nullptr && !member->has_value()) {
    changes.values.erase(view(key));
    changes.deferredSet.erase(view(key));
  }
  changeMember(key, std::nullopt, changes);
}

void StringStorage::removeValueFile(std::string_view key, std::string_view why) {
  const fs::path path = valuePath(key);
  if (const FileStatus status = files_->removeFile(path); !status.ok() && status.error() != ENOENT) {
    logReport(LogLevel::kWarning, "Left " + std::string(why) + " behind: " + status.description());
  }
}

void StringStorage::finish(CallChanges& changes, bool changed, Errors& errors) {
  if (changed) {
    if (const FileStatus status =
            files_->writeFileAtomically(directory_ / kManifestFileName, manifest_.serialize());
        !status.ok()) {
      errors.push_back(ErrorObject::withMessage(kWriteManifestMessage, status.description()));
      // The in-memory manifest goes back to what the manifest on disk says.
      // The only files the operation wrote are ones that manifest does not
      // refer to; they go again.
      for (auto& [key, member] : changes.before) {
        if (member) {
          manifest_.set(key, std::move(*member));
        } else {
          manifest_.erase(key);
        }
      }
      for (const std::string& key : changes.staged) removeValueFile(key, "the value file of a failed operation");
      return;
    }
    vanishedFileKeys_.clear();
  }
  // The manifest on disk now says what the in-memory one says.
  std::vector<std::pair<std::size_t, ErrorObject>> writeErrors;
  for (const std::string& key : changes.deferred) {
    const auto position = changes.deferredSet.find(key);
    if (position == changes.deferredSet.end()) continue;
    const Manifest::Member* member = manifest_.find(key);
    if (member == nullptr || member->has_value()) continue;
    if (const FileStatus status = files_->writeFileAtomically(valuePath(key), changes.values.at(key));
        !status.ok()) {
      // The previous value file is untouched, and the manifest refers to it as before.
      writeErrors.emplace_back(position->second, ErrorObject::withMessage(kWriteValueMessage, status.description()));
      writeErrors.back().second.setKey(key);
      shared_->cache.remove(key);
      changes.values.erase(key);
    }
  }
  // Each write error goes where its entry's error would have been.
  std::stable_sort(writeErrors.begin(), writeErrors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < writeErrors.size(); ++i) {
    errors.insert(errors.begin() + static_cast<std::ptrdiff_t>(writeErrors[i].first + i),
                  std::move(writeErrors[i].second));
  }
  // Each key once: a long value goes to the cache; a key that is no longer
  // long leaves the cache and its value file.
  auto settle = [&](const std::string& key, bool fileMayExist) {
    const Manifest::Member* member = manifest_.find(key);
    if (member != nullptr && !member->has_value()) {
      if (auto it = changes.values.find(view(key)); it != changes.values.end()) {
        shared_->cache.put(key, std::move(it->second));
      }
      return;
    }
    if (!fileMayExist) return;
    shared_->cache.remove(key);
    removeValueFile(key, "a value file no longer referenced");
  };
  for (const auto& [key, member] : changes.before) {
    settle(key, (member && !member->has_value()) || changes.staged.contains(key));
  }
  for (const std::string& key : changes.staged) {
    if (!changes.before.contains(view(key))) settle(key, true);
  }
  for (const std::string& key : changes.deferred) {
    if (!changes.before.contains(view(key)) && !changes.staged.contains(key)) settle(key, false);
  }
}

rapidjson::Document StringStorage::multiGet(const rapidjson::Value& keys) {
  requireArray(keys, "multiGet: keys");
  if (auto error = setup()) return wrappedSetupFailure(*error, /*extraNull=*/true);
  Errors errors;
  rapidjson::Document result = answer();
  auto& allocator = result.GetAllocator();
  // Arrays sized up front: a growing array starts at 16 elements.
  result.Reserve(2, allocator);
  rapidjson::Value rows(rapidjson::kArrayType);
  rows.Reserve(keys.Size(), allocator);
  for (const auto& key : keys.GetArray()) {
    rapidjson::Value row(rapidjson::kArrayType);
    row.Reserve(2, allocator);
    row.PushBack(rapidjson::Value(key, allocator), allocator);
    std::optional<std::string> value;
    if (key.IsString()) value = lookup(textOf(key), errors);
    if (value) {
      row.PushBack(textValue(*value, allocator), allocator);
    } else {
      row.PushBack(rapidjson::Value(rapidjson::kNullType), allocator);
    }
    rows.PushBack(row, allocator);
  }
  result.PushBack(errorsValue(errors, allocator), allocator);
  result.PushBack(rows, allocator);
  return result;
}

MultiGetValues StringStorage::multiGetValues(std::span<const std::string_view> keys) {
  MultiGetValues result;
  // The setup step has nothing to do once the manifest is loaded and the
  // directory made; a get should not pay a call to find that out.
  if (!manifestLoaded_ || !shared_->directoryCreated.load()) {
    if (auto error = setup()) {
      result.setupError = std::move(error);
      return result;
    }
  }
  if (keys.size() > 1) result.values.reserve(keys.size());
  for (const std::string_view key : keys) result.values.push_back(lookup(key, result.errors));
  return result;
}

rapidjson::Document StringStorage::multiSet(const rapidjson::Value& pairs) {
  requireArray(pairs, "multiSet: pairs");
  if (auto error = setup()) return wrappedSetupFailure(*error, /*extraNull=*/false);
  Errors errors;
  CallChanges changes;
  bool changed = false;
  for (const auto& entry : pairs.GetArray()) {
    if (!acceptEntry(entry, errors)) continue;
    writeEntry(textOf(entry[0]), textOf(entry[1]), changes, changed, errors);
  }
  finish(changes, changed, errors);
  return errorsOnly(errors);
}

rapidjson::Document StringStorage::multiMerge(const rapidjson::Value& pairs) {
  requireArray(pairs, "multiMerge: pairs");
  if (auto error = setup()) return wrappedSetupFailure(*error, /*extraNull=*/false);
  Errors errors;
  CallChanges changes;
  bool changed = false;
  for (const auto& entry : pairs.GetArray()) {
    if (!acceptEntry(entry, errors)) continue;
    const std::string_view key = textOf(entry[0]);
    const std::string_view incomingText = textOf(entry[1]);
    const std::size_t errorsBefore = errors.size();
    const std::optional<std::string> storedText = lookup(key, errors, &changes);
    if (errors.size() != errorsBefore) continue;
    if (!storedText) {
      writeEntry(key, incomingText, changes, changed, errors);
      continue;
    }
    rapidjson::Document stored;
    rapidjson::Document incoming;
    std::optional<ErrorObject> storedError = parseJson(*storedText, stored);
    std::optional<ErrorObject> incomingError = parseJson(incomingText, incoming);
    if (incomingError || storedError) {
      errors.push_back(incomingError ? std::move(*incomingError) : std::move(*storedError));
      continue;
    }
    if (!stored.IsObject() || !incoming.IsObject()) {
      errors.push_back(ErrorObject::withMessage(kMergeNotObjectMessage, key));
      errors.back().setKey(key);
      continue;
    }
    if (incoming.MemberCount() == 0 || deepMerge(stored, incoming, stored.GetAllocator())) {
      writeEntry(key, toJson(stored), changes, changed, errors);
    }
  }
  finish(changes, changed, errors);
  return errorsOnly(errors);
}

rapidjson::Document StringStorage::multiRemove(const rapidjson::Value& keys) {
  requireArray(keys, "multiRemove: keys");
  if (auto error = setup()) return wrappedSetupFailure(*error, /*extraNull=*/false);
  Errors errors;
  CallChanges changes;
  bool changed = false;
  for (const auto& keyValue : keys.GetArray()) {
    if (auto error = keyError(keyValue)) {
      errors.push_back(std::move(*error));
      continue;
    }
    const std::string_view key = textOf(keyValue);
    if (manifest_.find(key) == nullptr) continue;
    removeMember(key, changes);
    changed = true;
  }
  finish(changes, changed, errors);
  return errorsOnly(errors);
}

rapidjson::Document StringStorage::clear() {
  rapidjson::Document result = answer();
  auto fail = [&](const ErrorObject& error) {
    result.PushBack(rapidjson::Value(error.value(), result.GetAllocator()), result.GetAllocator());
    return std::move(result);
  };
  if (auto error = finishMigration()) return fail(*error);
  // The directory leaves its name in one step, so a failure leaves either the
  // whole storage or none of it. A folder moved aside by an earlier clear that
  // could not be deleted is deleted first, to free the name.
  const fs::path aside = clearedName(directory_);
  if (files_->isDirectory(aside)) removeCleared(*files_, aside);
  const FileStatus moved = files_->renameDirectory(directory_, aside);
  if (!moved.ok() && moved.error() != ENOENT) {
    // Nothing has changed: the manifest, the cache and the files stay as they were.
    return fail(ErrorObject::withMessage(kDeleteDirectoryMessage, moved.description()));
  }
  manifest_.clear();
  vanishedFileKeys_.clear();
  shared_->cache.clear();
  // The flag stays clear so that the next setup step marks the directory for
  // backups again.
  shared_->directoryCreated.store(false);
  if (moved.ok()) {
    // For the application's storage, an empty storage directory at once:
    // without one, the next start would migrate the documents-level directory
    // of an earlier layout again and bring the cleared data back.
    if (const FileStatus made = remakeAfterClear_ ? files_->createDirectories(directory_) : FileStatus::success();
        !made.ok()) {
      logReport(LogLevel::kWarning,
                "Failed to make the cleared string storage directory again; the next call makes it: " +
                    made.description());
    }
    removeCleared(*files_, aside);
  }
  result.PushBack(rapidjson::Value(rapidjson::kNullType), result.GetAllocator());
  return result;
}

rapidjson::Document StringStorage::getAllKeys() {
  rapidjson::Document result = answer();
  auto& allocator = result.GetAllocator();
  if (auto error = setup()) {
    result.PushBack(rapidjson::Value(error->value(), allocator), allocator);
    result.PushBack(rapidjson::Value(rapidjson::kNullType), allocator);
    return result;
  }
  rapidjson::Value keys(rapidjson::kArrayType);
  for (const std::string& key : manifest_.keys()) keys.PushBack(textValue(key, allocator), allocator);
  result.PushBack(rapidjson::Value(rapidjson::kNullType), allocator);
  result.PushBack(keys, allocator);
  return result;
}

void StringStorage::invalidate() {
  manifest_.clear();
  manifestLoaded_ = false;
  vanishedFileKeys_.clear();
}

}  // namespace quorvi::stringstore
