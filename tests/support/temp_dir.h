#pragma once
// A temporary folder for one test, removed with everything in it at the end of
// its scope.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvi::test_support {

// A fresh folder under the system's temporary directory (mkdtemp, so no two
// tests or processes share one). Construction throws std::runtime_error when no
// folder can be made. The destructor removes the folder and everything in it,
// ignoring errors; it first gives the owner full access to every folder inside,
// so a test may leave read-only folders behind. Not copyable.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " +
                               std::generic_category().message(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // A folder's access is restored before the walk steps into it.
    std::error_code walk;
    fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, walk);
    for (; !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The path of `name` inside the folder, as text; `name` may hold '/'.
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

  // Writes `content` to `name` inside the folder (creating the folders on the
  // way) and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    std::filesystem::path target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvi::test_support
