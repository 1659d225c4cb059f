/*
 * Creates and locates the application's container folders. open() makes the home absolute and
 * creates its Documents and Application Support folders. defaultHome() picks the home from the
 * environment. A guarded process-wide slot holds the Container that setCurrent() installs and
 * current() returns.
 */
#include "platform/uikit/container.h"

#include <cstdlib>

#include "util/sync/guarded.h"

namespace quorvi::uikit {
namespace {

sync::Guarded<std::optional<Container>>& currentContainer() {
  static sync::Guarded<std::optional<Container>> container;
  return container;
}

}  // namespace

std::variant<Container, std::string> Container::open(std::filesystem::path home) {
  std::error_code error;
  // The home is made absolute now, so the stored path keeps naming the same folder if the working
  // directory changes later.
  home = std::filesystem::absolute(home, error);
  if (error) return "cannot resolve home folder: " + error.message();
  Container container(home);
  for (const std::filesystem::path& dir :
       {container.documentsDirectory(), container.applicationSupportDirectory()}) {
    // create_directories also creates the home and Library/ as parents. The first failure ends
    // open(), and folders already created are left in place.
    std::filesystem::create_directories(dir, error);
    if (error) return "cannot create " + dir.string() + ": " + error.message();
  }
  return container;
}

std::filesystem::path Container::defaultHome() {
  // Only an absolute XDG_DATA_HOME counts; an empty or relative value falls through to $HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "quorvi";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "quorvi";
  }
  return std::filesystem::current_path() / "quorvi-home";
}

std::optional<std::filesystem::path> Container::groupContainer(std::string_view group) const {
  // This keeps the group folder a direct child of Groups/.
  if (group.empty() || group == "." || group == ".." || group.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::filesystem::path dir = home_ / "Groups" / std::string(group);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::nullopt;
  return dir;
}

std::optional<Container> Container::current() { return currentContainer().get(); }

void Container::setCurrent(std::optional<Container> container) {
  currentContainer().set(std::move(container));
}

}  // namespace quorvi::uikit
