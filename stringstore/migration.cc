#include "stringstore/migration.h"

#include <cerrno>
#include <string>

#include "stringstore/storage_format.h"
#include "stringstore/storage_log.h"

namespace quorvi::stringstore {
namespace fs = std::filesystem;
namespace {

void logMigration(std::string_view message, std::string_view error) {
  std::string line(message);
  line += ": ";
  line += error;
  logReport(LogLevel::kWarning, line);
}

// True when a's manifest.json exists, b's exists, and a's is strictly newer.
// A missing manifest is never newer and never older.
bool manifestStrictlyNewer(const fs::path& a, const fs::path& b, FileLayer& files) {
  const auto timeA = files.modificationTime(a / kManifestFileName);
  const auto timeB = files.modificationTime(b / kManifestFileName);
  return timeA && timeB && *timeA > *timeB;
}

void removeOld(const fs::path& from, FileLayer& files) {
  if (const FileStatus status = files.removeTree(from); !status.ok()) {
    logMigration(kRemoveOldFailedMessage, status.description());
  }
}

void copyDirectory(const fs::path& from, const fs::path& to, CleanUp cleanUp, const fs::path& storageDirectory,
                   FileLayer& files, bool mayCreateParent) {
  const FileStatus status = files.copyTree(from, to);
  if (status.ok()) {
    if (cleanUp == CleanUp::kYes) removeOld(from, files);
    return;
  }
  if (status.error() == ENOENT && mayCreateParent && to == storageDirectory) {
    if (const FileStatus created = files.createDirectories(storageDirectory.parent_path()); !created.ok()) {
      logMigration(kCreateDuringMigrationFailedMessage, created.description());
      return;
    }
    copyDirectory(from, to, cleanUp, storageDirectory, files, /*mayCreateParent=*/false);
    return;
  }
  logMigration(kCopyFailedMessage, status.description());
}

}  // namespace

void migrateDirectory(const fs::path& from, const fs::path& to, CleanUp cleanUp, const fs::path& storageDirectory,
                      FileLayer& files) {
  if (!files.isDirectory(from)) return;
  if (files.isDirectory(to)) {
    if (manifestStrictlyNewer(to, from, files)) {
      if (cleanUp == CleanUp::kYes) removeOld(from, files);
      return;
    }
    if (cleanUp == CleanUp::kNo) return;
    if (const FileStatus status = files.removeTree(to); !status.ok()) {
      logMigration(kRemoveNewFailedMessage, status.description());
      return;
    }
  }
  copyDirectory(from, to, cleanUp, storageDirectory, files, /*mayCreateParent=*/true);
}

void migrateStorageDirectory(const StorageLocations& locations, FileLayer& files) {
  const fs::path first = locations.firstLegacyDirectory();
  const fs::path second = locations.secondLegacyDirectory();
  const bool firstExists = files.isDirectory(first);
  const bool secondExists = files.isDirectory(second);

  std::optional<fs::path> source;
  if (firstExists && secondExists) {
    if (manifestStrictlyNewer(first, second, files)) {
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

  const fs::path storage = locations.storageDirectory();
  const fs::path documentsLevel = locations.documentsLevelDirectory();
  if (source) migrateDirectory(*source, documentsLevel, CleanUp::kYes, storage, files);
  migrateDirectory(documentsLevel, storage, CleanUp::kNo, storage, files);
}

}  // namespace quorvi::stringstore
