#pragma once
// The application's main bundle: a resources folder holding the application's
// resource files and its information property list (Info.plist).
//
// Resources are found by name and type: the file or folder "<name>.<type>"
// directly in the resources folder (just "<name>" when the type is empty). Nothing is
// cached: every lookup looks at the folder again.
//
// Thread-safety: a Bundle is immutable after construction. The process-wide main
// bundle is set once by the host before launch and read from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/uikit/url.h"
#include "platform/uikit/value.h"

namespace quorvi::uikit {

class Bundle {
 public:
  // A bundle over `resourcesDirectory`; the folder need not exist (every lookup
  // then fails). Reads Info.plist once, here; a missing or unreadable one gives
  // an empty information dictionary.
  explicit Bundle(std::filesystem::path resourcesDirectory);

  [[nodiscard]] const std::filesystem::path& resourcesDirectory() const { return directory_; }

  // The path of "<name>.<type>" in the resources folder, a file or a folder
  // (a folder is a resource too; reading it as a file fails), or nullopt when
  // there is neither.
  [[nodiscard]] std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                                     std::string_view type) const;
  // The same resource as a file URL.
  [[nodiscard]] std::optional<Url> urlForResource(std::string_view name,
                                                  std::string_view extension) const;

  // The information property list's top-level dictionary.
  [[nodiscard]] const Dictionary& infoDictionary() const { return info_; }
  // One entry of it, or nullptr.
  [[nodiscard]] const Value* objectForInfoDictionaryKey(std::string_view key) const {
    return find(&info_, key);
  }

  // The process-wide main bundle. Before setMain() it is a bundle over the
  // current directory's "resources" folder.
  [[nodiscard]] static std::shared_ptr<const Bundle> main();
  // Replaces the main bundle; the host calls this before launch, tests freely.
  static void setMain(std::shared_ptr<const Bundle> bundle);

 private:
  std::filesystem::path directory_;
  Dictionary info_;
};

}  // namespace quorvi::uikit
