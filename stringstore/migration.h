#pragma once
// Moving string storage data left by earlier layouts into the storage directory.
//
// Earlier layouts kept the storage in the documents directory, under one of two
// legacy names and later under the current name. migrateStorageDirectory()
// gathers the newest legacy directory into the documents-level directory
// (removing the legacy ones), then copies the documents-level directory to the
// storage directory unless that already exists. The documents-level directory is
// left in place, so once the storage directory exists nothing is copied again.
//
// Failures are logged at warning level as "<message>: <error>" and never stop
// the migration; the storage then works with whatever the storage directory holds.
//
// Thread-safety: touches the file system only through `files`; run it before the
// storage serves any operation.

#include <filesystem>

#include "stringstore/file_layer.h"
#include "stringstore/storage_locations.h"

namespace quorvi::stringstore {

inline constexpr std::string_view kRemoveOldFailedMessage = "Failed to remove old storage directory during migration";
inline constexpr std::string_view kRemoveNewFailedMessage = "Failed to remove new storage directory during migration";
inline constexpr std::string_view kCreateDuringMigrationFailedMessage =
    "Failed to create storage directory during migration.";
inline constexpr std::string_view kCopyFailedMessage =
    "Failed to copy old storage directory to new storage directory location during migration";

// Runs the whole migration for `locations`.
void migrateStorageDirectory(const StorageLocations& locations, FileLayer& files);

// Whether a migration step removes its source once the data has been moved.
enum class CleanUp { kNo, kYes };

// Migrates one directory: nothing when `from` is not a directory; when `to`
// exists, keeps the one whose manifest.json is strictly newer (with clean-up) or
// leaves both alone (without); otherwise copies `from` to `to`. `storageDirectory`
// is the final storage directory, whose missing parent a copy may create.
void migrateDirectory(const std::filesystem::path& from, const std::filesystem::path& to, CleanUp cleanUp,
                      const std::filesystem::path& storageDirectory, FileLayer& files);

}  // namespace quorvi::stringstore
