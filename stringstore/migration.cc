#include "stringstore/migration.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "stringstore/storage_format.h"
#include "stringstore/storage_log.h"

namespace quorvi::stringstore {
namespace fs = std::filesystem;
namespace {

std::atomic<MigrationStepHook> stepHook{nullptr};

void reached(MigrationStep step, const fs::path& directory) {
  if (const MigrationStepHook hook = stepHook.load()) hook(step, directory);
}

void logMigration(std::string_view message, std::string_view error) {
  std::string line(message);
  line += ": ";
  line += error;
  logReport(LogLevel::kWarning, line);
}

// ".<name><suffix>" beside `directory`.
fs::path besideWith(const fs::path& directory, std::string_view suffix) {
  return directory.parent_path() / ("." + directory.filename().string() + std::string(suffix));
}

// True when `a` is strictly newer than `b`: both have a manifest.json and a's is
// later, or only `a` has one. A directory without a manifest serves nothing.
bool strictlyNewer(const fs::path& a, const fs::path& b, FileLayer& files) {
  const auto timeA = files.modificationTime(a / kManifestFileName);
  const auto timeB = files.modificationTime(b / kManifestFileName);
  if (!timeA) return false;
  if (!timeB) return true;
  return *timeA > *timeB;
}

// Deletes what an interrupted earlier run left under the temporary names beside
// `directory`. Partly deleted leftovers are harmless: nothing reads those names.
void removeLeftovers(const fs::path& directory, FileLayer& files) {
  for (const std::string_view suffix : {kMigrationCopySuffix, kMigrationRemovedSuffix}) {
    const fs::path leftover = besideWith(directory, suffix);
    if (!files.isDirectory(leftover)) continue;
    if (const FileStatus status = files.removeTree(leftover); !status.ok() && status.error() != ENOENT) {
      logMigration(kRemoveOldFailedMessage, status.description());
    }
  }
}

// Removes `directory` so that a crash never leaves part of it under its name:
// renames it aside, then deletes it there. Logs `message` on failure.
[[nodiscard]] bool removeDirectory(const fs::path& directory, std::string_view message, MigrationStep asideStep,
                                   FileLayer& files, std::string* failure = nullptr) {
  const fs::path aside = besideWith(directory, kMigrationRemovedSuffix);
  if (const FileStatus status = files.renameDirectory(directory, aside); !status.ok()) {
    logMigration(message, status.description());
    if (failure != nullptr) *failure = status.description();
    return false;
  }
  reached(asideStep, directory);
  if (const FileStatus status = files.removeTree(aside); !status.ok()) {
    // The directory is gone from its name already; the next run deletes the rest.
    logMigration(message, status.description());
  } else {
    reached(MigrationStep::kRemovedAside, directory);
  }
  return true;
}

void removeOld(const fs::path& from, FileLayer& files) {
  (void)removeDirectory(from, kRemoveOldFailedMessage, MigrationStep::kSourceAside, files);
}

// Copies `from` to `to`'s temporary name, creating the storage directory's
// parent once if it is missing. Returns the temporary name, or nothing after
// logging the failure.
std::optional<fs::path> copyAside(const fs::path& from, const fs::path& to, const fs::path& storageDirectory,
                                  FileLayer& files, std::string& failure) {
  const fs::path copy = besideWith(to, kMigrationCopySuffix);
  FileStatus status = files.copyTree(from, copy);
  if (!status.ok() && status.error() == ENOENT && to == storageDirectory) {
    if (const FileStatus created = files.createDirectories(storageDirectory.parent_path()); !created.ok()) {
      logMigration(kCreateDuringMigrationFailedMessage, created.description());
      failure = created.description();
      return std::nullopt;
    }
    status = files.copyTree(from, copy);
  }
  if (!status.ok()) {
    logMigration(kCopyFailedMessage, status.description());
    failure = status.description();
    // A file layer that leaves a partial copy behind: the next run deletes it.
    return std::nullopt;
  }
  reached(MigrationStep::kCopied, to);
  return copy;
}

// Deletes the copy made under a temporary name after a later step failed; the
// next run deletes what is left.
void discardCopy(const fs::path& copy, FileLayer& files) {
  if (const FileStatus status = files.removeTree(copy); !status.ok() && status.error() != ENOENT) {
    logMigration(kRemoveNewFailedMessage, status.description());
  }
}

// Puts a complete copy of `from` in place of `to` (which may exist), then,
// with clean-up, removes `from`. Until the copy has its real name, `to` (or,
// once it has been put aside, `from`) still holds the data.
// Returns why the data of `from` is not in `to`, or nothing once it is.
std::optional<std::string> replaceWithCopy(const fs::path& from, const fs::path& to, CleanUp cleanUp,
                                           const fs::path& storageDirectory, FileLayer& files) {
  std::string failure;
  const std::optional<fs::path> copy = copyAside(from, to, storageDirectory, files, failure);
  if (!copy) return failure;
  if (files.isDirectory(to)) {
    if (!removeDirectory(to, kRemoveNewFailedMessage, MigrationStep::kDestinationAside, files, &failure)) {
      discardCopy(*copy, files);
      return failure;
    }
  }
  if (const FileStatus status = files.renameDirectory(*copy, to); !status.ok()) {
    logMigration(kCopyFailedMessage, status.description());
    discardCopy(*copy, files);
    return status.description();
  }
  reached(MigrationStep::kCopyInPlace, to);
  if (cleanUp == CleanUp::kYes) removeOld(from, files);
  return std::nullopt;
}

}  // namespace

MigrationStepHook setMigrationStepHook(MigrationStepHook hook) { return stepHook.exchange(hook); }

std::optional<std::string> migrateDirectory(const fs::path& from, const fs::path& to, CleanUp cleanUp,
                                            const fs::path& storageDirectory, FileLayer& files) {
  if (!files.isDirectory(from)) return std::nullopt;
  if (files.isDirectory(to)) {
    // Without clean-up an existing destination is kept whatever its age: it is
    // the storage directory, which clear empties and the next operation makes
    // again, and copying into it would bring cleared data back.
    if (cleanUp == CleanUp::kNo) return std::nullopt;
    if (strictlyNewer(to, from, files)) {
      removeOld(from, files);
      return std::nullopt;
    }
  }
  return replaceWithCopy(from, to, cleanUp, storageDirectory, files);
}

MigrationOutcome migrateStorageDirectory(const StorageLocations& locations, FileLayer& files) {
  const fs::path first = locations.firstLegacyDirectory();
  const fs::path second = locations.secondLegacyDirectory();
  const fs::path storage = locations.storageDirectory();
  const fs::path documentsLevel = locations.documentsLevelDirectory();
  for (const fs::path& directory : {first, second, documentsLevel, storage}) removeLeftovers(directory, files);
  reached(MigrationStep::kLeftoversRemoved, storage);

  const bool firstExists = files.isDirectory(first);
  const bool secondExists = files.isDirectory(second);
  std::optional<fs::path> source;
  if (firstExists && secondExists) {
    if (strictlyNewer(first, second, files)) {
      removeOld(second, files);
      source = first;
    } else {
      removeOld(first, files);
      source = second;
    }
  } else if (firstExists) {
    source = first;
  } else if (secondExists) {
    source = second;
  }

  MigrationOutcome outcome;
  if (source) outcome.failure = migrateDirectory(*source, documentsLevel, CleanUp::kYes, storage, files);
  // The documents-level directory is copied on only when it holds the newest
  // data: after a failed first step it may hold older data than the legacy
  // directory, and a storage directory made from it would hide the newer data
  // for good.
  if (!outcome.failure) outcome.failure = migrateDirectory(documentsLevel, storage, CleanUp::kNo, storage, files);
  // Once the storage directory exists it is what the storage serves, whatever
  // an earlier step left undone.
  if (outcome.failure && files.isDirectory(storage)) outcome.failure.reset();
  return outcome;
}

}  // namespace quorvi::stringstore
