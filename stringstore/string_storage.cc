#include "stringstore/string_storage.h"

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
  migrateStorageDirectory(locations, *files);
  StorageOptions options;
  options.directory = locations.storageDirectory();
  options.backupExclusion = locations.excludeFromBackup() ? BackupExclusion::kExclude : BackupExclusion::kInclude;
  options.files = std::move(files);
  options.shared = std::move(shared);
  return StringStorage(std::move(options));
}

std::optional<ErrorObject> StringStorage::setup() {
  if (!shared_->directoryCreated.load()) {
    if (const FileStatus status = files_->createDirectories(directory_); !status.ok()) {
      return ErrorObject::withMessage(kCreateDirectoryMessage, status.description());
    }
    shared_->directoryCreated.store(true);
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

std::optional<std::string> StringStorage::lookup(std::string_view key, Errors& errors) {
  const Manifest::Member* member = manifest_.find(key);
  if (member == nullptr) return std::nullopt;
  if (member->has_value()) return **member;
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

void StringStorage::writeEntry(std::string_view key, std::string_view value, bool& changed, Errors& errors) {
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
    if (const FileStatus status = files_->writeFileAtomically(valuePath(key), value); !status.ok()) {
      // The previous value file, the manifest member and the cache stay as they were.
      errors.push_back(ErrorObject::withMessage(kWriteValueMessage, status.description()));
      errors.back().setKey(key);
      return;
    }
    unreferencedFiles_.erase(valueFileName(key));
    shared_->cache.put(key, std::string(value));
    if (member == nullptr || member->has_value()) {
      manifest_.set(key, std::nullopt);
      changed = true;
    }
    return;
  }
  if (member != nullptr && !member->has_value()) dropValueFile(key);
  manifest_.set(key, std::string(value));
  changed = true;
}

void StringStorage::dropValueFile(std::string_view key) {
  shared_->cache.remove(key);
  unreferencedFiles_.insert(valueFileName(key));
}

void StringStorage::writeManifest(Errors& errors) {
  if (const FileStatus status = files_->writeFileAtomically(directory_ / kManifestFileName, manifest_.serialize());
      !status.ok()) {
    // The in-memory manifest keeps the changes; the next successful write stores them.
    errors.push_back(ErrorObject::withMessage(kWriteManifestMessage, status.description()));
    return;
  }
  for (const std::string& name : unreferencedFiles_) {
    (void)files_->removeFile(directory_ / name);  // a leftover file is harmless
  }
  unreferencedFiles_.clear();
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
  bool changed = false;
  for (const auto& entry : pairs.GetArray()) {
    if (!acceptEntry(entry, errors)) continue;
    writeEntry(textOf(entry[0]), textOf(entry[1]), changed, errors);
  }
  if (changed) writeManifest(errors);
  return errorsOnly(errors);
}

rapidjson::Document StringStorage::multiMerge(const rapidjson::Value& pairs) {
  requireArray(pairs, "multiMerge: pairs");
  if (auto error = setup()) return wrappedSetupFailure(*error, /*extraNull=*/false);
  Errors errors;
  bool changed = false;
  for (const auto& entry : pairs.GetArray()) {
    if (!acceptEntry(entry, errors)) continue;
    const std::string_view key = textOf(entry[0]);
    const std::string_view incomingText = textOf(entry[1]);
    const std::size_t errorsBefore = errors.size();
    const std::optional<std::string> storedText = lookup(key, errors);
    if (errors.size() != errorsBefore) continue;
    if (!storedText) {
      writeEntry(key, incomingText, changed, errors);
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
      writeEntry(key, toJson(stored), changed, errors);
    }
  }
  if (changed) writeManifest(errors);
  return errorsOnly(errors);
}

rapidjson::Document StringStorage::multiRemove(const rapidjson::Value& keys) {
  requireArray(keys, "multiRemove: keys");
  if (auto error = setup()) return wrappedSetupFailure(*error, /*extraNull=*/false);
  Errors errors;
  bool changed = false;
  for (const auto& keyValue : keys.GetArray()) {
    if (auto error = keyError(keyValue)) {
      errors.push_back(std::move(*error));
      continue;
    }
    const std::string_view key = textOf(keyValue);
    const Manifest::Member* member = manifest_.find(key);
    if (member == nullptr) continue;
    if (!member->has_value()) dropValueFile(key);
    manifest_.erase(key);
    changed = true;
  }
  if (changed) writeManifest(errors);
  return errorsOnly(errors);
}

rapidjson::Document StringStorage::clear() {
  manifest_.clear();
  shared_->cache.clear();
  unreferencedFiles_.clear();
  const FileStatus status = files_->removeTree(directory_);
  shared_->directoryCreated.store(false);
  rapidjson::Document result = answer();
  if (!status.ok() && status.error() != ENOENT) {
    const ErrorObject error = ErrorObject::withMessage(kDeleteDirectoryMessage, status.description());
    result.PushBack(rapidjson::Value(error.value(), result.GetAllocator()), result.GetAllocator());
  } else {
    result.PushBack(rapidjson::Value(rapidjson::kNullType), result.GetAllocator());
  }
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
  // Files waiting for removal are still referenced by the manifest on disk,
  // which is what the next load sees; they must stay.
  unreferencedFiles_.clear();
}

}  // namespace quorvi::stringstore
