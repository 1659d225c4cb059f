#pragma once
// An application's surroundings for tests of bundle-facing modules: the
// process's current container and main bundle, pointed at a test's folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "platform/uikit/property_list.h"

namespace quorvi::test_support {

// For the life of the object the process's current container is <root>/home and
// its main bundle is <root>/resources, holding an Info.plist with `info` when
// one is given. The destructor puts back the container and main bundle that
// were current before. Throws std::runtime_error (leaving the process state as
// it was) when the container cannot be opened or the Info.plist written.
// Process-wide state: one at a time, on the test's thread.
class AppEnvironment {
 public:
  explicit AppEnvironment(const std::filesystem::path& root,
                          const std::optional<uikit::Dictionary>& info = std::nullopt)
      : home_(root / "home"), resources_(root / "resources") {
    auto container = uikit::Container::open(home_);
    if (auto* error = std::get_if<std::string>(&container)) {
      throw std::runtime_error("cannot open the container " + home_.string() + ": " + *error);
    }
    std::filesystem::create_directories(resources_);
    if (info) {
      const std::filesystem::path plist = resources_ / "Info.plist";
      if (auto error = uikit::writePropertyList(plist, uikit::Value(*info),
                                                uikit::PropertyListFormat::kXml)) {
        throw std::runtime_error("cannot write " + plist.string() + ": " + *error);
      }
    }
    previousContainer_ = uikit::Container::current();
    previousBundle_ = uikit::Bundle::main();
    uikit::Container::setCurrent(std::get<uikit::Container>(std::move(container)));
    uikit::Bundle::setMain(std::make_shared<uikit::Bundle>(resources_));
  }
  ~AppEnvironment() {
    uikit::Container::setCurrent(previousContainer_);
    uikit::Bundle::setMain(previousBundle_);
  }
  AppEnvironment(const AppEnvironment&) = delete;
  AppEnvironment& operator=(const AppEnvironment&) = delete;

  // The container's home folder, <root>/home.
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  // The main bundle's folder, <root>/resources.
  [[nodiscard]] const std::filesystem::path& resources() const { return resources_; }

 private:
  std::filesystem::path home_;
  std::filesystem::path resources_;
  std::optional<uikit::Container> previousContainer_;
  std::shared_ptr<const uikit::Bundle> previousBundle_;
};

}  // namespace quorvi::test_support
