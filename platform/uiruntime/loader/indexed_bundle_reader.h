#pragma once
// Reads an indexed bundle (bundle_format.h) from its file: the header and module
// table at open, the start-up code once, and each module when asked for.
//
// Failures throw IndexedBundleError with one of these messages (pieces joined
// exactly as shown, no spaces added):
//   "Bundle " + path + "cannot be opened: " + stream state
//   "Unexpected end of RAM Bundle file"              a read past the end of the file
//   "Error reading RAM Bundle: " + stream state      any other read failure
//   "Error loading module" + id + "from RAM Bundle"  no such module
//   "Invalid RAM Bundle " + path + ": start-up code size is 0"
// The stream state is the number an input stream would report: 4 (fail) for a
// file that cannot be opened, 1 (bad) for an input/output error.
//
// Sizes in the file are checked against the file's size before anything is
// allocated, so a damaged table cannot make the reader allocate more than the
// file holds.
//
// Thread-safety: one thread at a time (the runtime's JavaScript thread).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvi::uiruntime {

class IndexedBundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IndexedBundleReader {
 public:
  // Opens the file at `path` and reads the header and the module table.
  // Throws IndexedBundleError.
  explicit IndexedBundleReader(const std::string& path);
  ~IndexedBundleReader();
  IndexedBundleReader(const IndexedBundleReader&) = delete;
  IndexedBundleReader& operator=(const IndexedBundleReader&) = delete;

  // The start-up code (S - 1 bytes). It can be taken once; later calls give an
  // empty text. Throws IndexedBundleError.
  [[nodiscard]] std::string takeStartupCode();
  // The text of module `id`. Throws IndexedBundleError.
  [[nodiscard]] std::string module(std::uint32_t id);

  [[nodiscard]] std::uint32_t moduleCount() const {
    return static_cast<std::uint32_t>(table_.size());
  }
  // The name the engine knows module `id` by: "<id>.js".
  [[nodiscard]] static std::string moduleName(std::uint32_t id) {
    return std::to_string(id) + ".js";
  }

 private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
  };

  // Reads `size` bytes at `offset` or throws.
  std::string readAt(std::uint64_t offset, std::uint64_t size);

  std::string path_;
  int fd_ = -1;
  std::uint64_t fileSize_ = 0;
  std::uint32_t startupSize_ = 0;
  std::vector<Entry> table_;
  bool startupTaken_ = false;
};

}  // namespace quorvi::uiruntime
