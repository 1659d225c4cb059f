#pragma once
// Locating-to-bytes part of starting the application bundle: the synchronous
// attempt on the main thread, the background read of a plain bundle, and the
// zero-terminated program text handed to the engine.
//
// Errors carry a domain, a code and a fixed message:
//
//   general 0     "No bundle URL present.\n\nMake sure you're running a packager server or
//                  have included a .jsbundle file in your application bundle."
//   loader 1      "No script URL provided. ... unsanitizedScriptURLString = <text>"
//   loader 1000   "Cannot load <scheme> URLs synchronously"
//   loader 2      "Error opening bundle <path>"
//   loader 3      "Error reading bundle <path>"       (fewer than 12 bytes)
//   loader 1000   "Cannot load text/javascript files synchronously"   (a plain bundle)
//   loader 3      "Error stating bundle <path>"
//   system errno  "Error reading bundle file <path>: <OS error text>" (background read)
//
// Code 1000 is not a failure of loading: it sends the bundle to the background
// read.
//
// The messages are fixed; what the system said goes in the error's detail
// ("<path> is a folder, not a file", "<path> holds 5 bytes; ...", the OS error
// text), which the runtime instance logs before the fatal error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/uikit/url.h"

namespace quorvi::uiruntime {

enum class ErrorDomain { kGeneral, kLoader, kSystem };

struct LoaderError {
  ErrorDomain domain;
  int code;
  std::string message;
  std::string detail = {};  // why, in the system's words; empty when the message says it all
};

inline constexpr int kLoaderCodeNoUrl = 1;
inline constexpr int kLoaderCodeCannotOpen = 2;
inline constexpr int kLoaderCodeCannotRead = 3;
inline constexpr int kLoaderCodeCannotLoadSynchronously = 1000;

// Bundle bytes, either a read-only mapping of the file or a copy in memory.
class BundleBytes {
 public:
  virtual ~BundleBytes() = default;
  [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
};

// What loading hands to the runtime: the location, the bytes and the length of
// the file (for an indexed bundle the bytes are just its header).
struct BundleSource {
  std::optional<uikit::Url> url;
  std::shared_ptr<const BundleBytes> data;
  std::int64_t length = 0;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return data ? data->bytes() : std::span<const std::uint8_t>();
  }
};

// Parses the location's text again; a URL stays the same URL, absent stays
// absent, text that no longer parses becomes absent.
[[nodiscard]] std::optional<uikit::Url> normalizeLocation(
    const std::optional<uikit::Url>& location);

// The synchronous attempt, made on the calling thread: the checks of the table
// above in order. Succeeds only for an indexed bundle, with its 12 header bytes.
[[nodiscard]] std::variant<BundleSource, LoaderError> attemptSynchronousLoad(
    const std::optional<uikit::Url>& location);

// Reads the whole file at `path`: mapped read-only when it is a non-empty regular
// file, otherwise read into memory.
[[nodiscard]] std::variant<std::shared_ptr<const BundleBytes>, LoaderError> readBundleFile(
    const std::string& path);

// Runs a task on some other thread (a global queue of default priority).
using BackgroundExecutor = std::function<void(std::function<void()> task)>;
// Receives the outcome of loading: an error, or a source.
using LoadCompletion =
    std::function<void(std::optional<LoaderError> error, std::optional<BundleSource> source)>;

// Loads the bundle at `location`: the general error when absent; otherwise the
// synchronous attempt, and on code 1000 for a file location the whole-file read
// through `background`. `completion` is called exactly once: on the calling
// thread unless the background read is taken, then on the executor's thread.
void loadBundle(const std::optional<uikit::Url>& location, const BackgroundExecutor& background,
                LoadCompletion completion);

// The program text of a plain bundle as the engine takes it: a buffer that ends
// with a zero byte, and the file's length (which does not count an added zero).
// When the last byte is already zero the bytes are used in place; otherwise
// they are copied once with a zero byte appended.
class ZeroTerminatedProgram {
 public:
  explicit ZeroTerminatedProgram(std::span<const std::uint8_t> bytes);

  // The buffer; buffer()[length()] or the last byte is zero.
  [[nodiscard]] const char* buffer() const { return buffer_; }
  [[nodiscard]] std::size_t length() const { return length_; }
  [[nodiscard]] bool copied() const { return !copy_.empty(); }

 private:
  std::vector<char> copy_;
  const char* buffer_ = nullptr;
  std::size_t length_ = 0;
};

// The name the engine gives the program: the file path for a file location,
// the absolute text for another location, empty for none.
[[nodiscard]] std::string sourceNameFor(const std::optional<uikit::Url>& location);

}  // namespace quorvi::uiruntime
