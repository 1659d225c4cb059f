/*
 * Builds each storage path by joining one directory of StorageLocations with a directory name from
 * storage_format.h.
 */
#include "stringstore/storage_locations.h"

#include "stringstore/storage_format.h"

namespace quorvi::stringstore {

std::filesystem::path StorageLocations::storageDirectory() const {
  // Only this path adds the bundle identifier level, so each application keeps its own storage
  // below application support.
  return applicationSupportDirectory / bundleIdentifier / kStorageDirectoryName;
}

std::filesystem::path StorageLocations::documentsLevelDirectory() const {
  return documentsDirectory / kStorageDirectoryName;
}

// Both legacy paths lie at the documents level.
std::filesystem::path StorageLocations::firstLegacyDirectory() const {
  return documentsDirectory / kFirstLegacyDirectoryName;
}

std::filesystem::path StorageLocations::secondLegacyDirectory() const {
  return documentsDirectory / kSecondLegacyDirectoryName;
}

}  // namespace quorvi::stringstore
