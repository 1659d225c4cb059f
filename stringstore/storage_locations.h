#pragma once
// Where the string storage lies inside the application's container, and where
// earlier layouts left it. The host fills StorageLocations from its container
// and its information property list; tests point it at temporary directories.
//
// Thread-safety: plain values and pure functions.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvi::stringstore {

struct StorageLocations {
  // The user's documents directory of the container.
  std::filesystem::path documentsDirectory;
  // The user's application-support directory of the container.
  std::filesystem::path applicationSupportDirectory;
  // The application's bundle identifier, e.g. "com.example.app".
  std::string bundleIdentifier;
  // The Boolean information-property-list key QRVStringStorageExcludeFromBackup;
  // nothing when the key is absent (which excludes the storage from backups).
  std::optional<bool> excludeFromBackupSetting;

  // <application support>/<bundle identifier>/QRVStringStorage_V1
  [[nodiscard]] std::filesystem::path storageDirectory() const;
  // <documents>/QRVStringStorage_V1
  [[nodiscard]] std::filesystem::path documentsLevelDirectory() const;
  // <documents>/QVSStringStorage_V1
  [[nodiscard]] std::filesystem::path firstLegacyDirectory() const;
  // <documents>/QRVStringStorage
  [[nodiscard]] std::filesystem::path secondLegacyDirectory() const;
  // Whether the storage directory is to be excluded from backups.
  [[nodiscard]] bool excludeFromBackup() const { return excludeFromBackupSetting.value_or(true); }
};

}  // namespace quorvi::stringstore
