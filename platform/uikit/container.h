#pragma once
// The application's container on the desktop: a home folder laid out like the
// container a phone gives an application.
//
//   <home>/Documents/                      the documents directory
//   <home>/Library/Application Support/    the application-support directory
//   <home>/Groups/<group>/                 the container of application group <group>
//
// Thread-safety: a Container is immutable; the process-wide one is set by the
// host before launch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvi::uikit {

class Container {
 public:
  // Creates the home folder, Documents/ and Library/Application Support/ as
  // needed. On failure returns a message naming the folder and the OS error.
  [[nodiscard]] static std::variant<Container, std::string> open(std::filesystem::path home);

  // The default home folder: $XDG_DATA_HOME/quorvi, else $HOME/.local/share/quorvi,
  // else ./quorvi-home when neither variable is set.
  [[nodiscard]] static std::filesystem::path defaultHome();

  [[nodiscard]] const std::filesystem::path& home() const { return home_; }
  [[nodiscard]] std::filesystem::path documentsDirectory() const { return home_ / "Documents"; }
  [[nodiscard]] std::filesystem::path applicationSupportDirectory() const {
    return home_ / "Library" / "Application Support";
  }
  // The shared container of application group `group`, created when missing;
  // nullopt when the name is empty, contains "/" or is "." or "..", or when the
  // folder cannot be created.
  [[nodiscard]] std::optional<std::filesystem::path> groupContainer(std::string_view group) const;

  // The process-wide container; nullopt until setCurrent().
  [[nodiscard]] static std::optional<Container> current();
  static void setCurrent(std::optional<Container> container);

 private:
  explicit Container(std::filesystem::path home) : home_(std::move(home)) {}
  std::filesystem::path home_;
};

}  // namespace quorvi::uikit
