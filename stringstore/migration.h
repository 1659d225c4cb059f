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
// Which of two directories is newer: the one whose manifest.json has the later
// modification time. A directory without a manifest holds nothing the storage
// serves (the first operation creates the directory, only the first change
// writes the manifest), so it is older than any directory with one; between two
// directories without a manifest the second named in each step is kept. A
// directory holding a manifest is therefore never removed in favour of one
// without.
//
// Crash safety: the migration can be killed at any instruction and the next run
// still ends with the data. A copy is made under a temporary name beside its
// destination (".<name>.migration-copy") and renamed into place only when
// complete; a directory is removed by renaming it aside first
// (".<name>.migration-removed") and deleting it there; a source is removed only
// after its copy is in place. Leftovers under the temporary names are deleted at
// the start of the next run, so no partial directory ever stands under a real
// name. None of this relies on the modification times the copy gives its files.
//
// Failures are logged at warning level as "<message>: <error>". A failure that
// leaves data of an earlier layout outside the storage directory while no
// storage directory exists is also returned: the storage must then not create
// an empty storage directory in the data's way (it would take the place of the
// data at every later launch), and migrates again before its next operation.
// Failures to remove a source after its data was moved are only logged.
//
// Thread-safety: touches the file system only through `files`; run it before the
// storage serves any operation, in one process at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stringstore/file_layer.h"
#include "stringstore/storage_locations.h"

namespace quorvi::stringstore {

inline constexpr std::string_view kRemoveOldFailedMessage = "Failed to remove old storage directory during migration";
inline constexpr std::string_view kRemoveNewFailedMessage = "Failed to remove new storage directory during migration";
inline constexpr std::string_view kCreateDuringMigrationFailedMessage =
    "Failed to create storage directory during migration.";
inline constexpr std::string_view kCopyFailedMessage =
    "Failed to copy old storage directory to new storage directory location during migration";

// Suffixes of the temporary names beside a directory: ".<name>" + suffix.
inline constexpr std::string_view kMigrationCopySuffix = ".migration-copy";
inline constexpr std::string_view kMigrationRemovedSuffix = ".migration-removed";

// The outcome of a migration.
struct MigrationOutcome {
  // Why the data of an earlier layout is not in the storage directory, which
  // does not exist; nothing when the storage directory holds what it is to serve.
  std::optional<std::string> failure;
  [[nodiscard]] bool complete() const { return !failure.has_value(); }
};

// Runs the whole migration for `locations`.
MigrationOutcome migrateStorageDirectory(const StorageLocations& locations, FileLayer& files);

// Whether a migration step removes its source once the data has been moved.
enum class CleanUp { kNo, kYes };

// Migrates one directory: nothing when `from` is not a directory; when `to`
// exists, keeps the newer of the two (with clean-up) or leaves both alone
// (without); otherwise copies `from` to `to`. `storageDirectory` is the final
// storage directory, whose missing parent a copy may create.
// Returns why the data of `from` is not in `to` when a step failed, otherwise nothing.
std::optional<std::string> migrateDirectory(const std::filesystem::path& from, const std::filesystem::path& to,
                                            CleanUp cleanUp, const std::filesystem::path& storageDirectory,
                                            FileLayer& files);

// The points between the migration's file-system steps, in the order a full
// migration passes them. Each step before a point has reached the disk.
enum class MigrationStep {
  kLeftoversRemoved,   // temporary names of an earlier run are gone
  kCopied,             // a complete copy lies under its temporary name
  kDestinationAside,   // the destination to be replaced has been renamed aside
  kCopyInPlace,        // the copy has its real name
  kSourceAside,        // the source (or the older legacy directory) has been renamed aside
  kRemovedAside,       // a directory renamed aside has been deleted
};

// A function called at every MigrationStep with the directory concerned, on the
// migrating thread. Tests and the crash loop use it to stop or pause the
// migration between steps; nullptr (the default) calls nothing. Set it before
// migrating; returns the previous one.
using MigrationStepHook = void (*)(MigrationStep step, const std::filesystem::path& directory);
MigrationStepHook setMigrationStepHook(MigrationStepHook hook);

}  // namespace quorvi::stringstore
