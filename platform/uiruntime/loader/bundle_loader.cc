/*
 * Turns a bundle location into bytes for the runtime. attemptSynchronousLoad runs its checks on
 * the calling thread and succeeds only for an indexed bundle, returning just the header and the
 * file's length. loadBundle treats its code 1000 on a file location as the cue to read the whole
 * file through readBundleFile on the background executor. Bytes sit behind BundleBytes, either a
 * read-only mapping or an owned string, shared through shared_ptr so a BundleSource can outlive
 * the load. ZeroTerminatedProgram and sourceNameFor then shape that result for the engine.
 */
#include "platform/uiruntime/loader/bundle_loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/posix/file_io.h"
#include "util/posix/unique_fd.h"
#include "platform/uiruntime/loader/bundle_format.h"

namespace quorvi::uiruntime {
namespace {

constexpr std::string_view kNoBundleUrlMessage =
    "No bundle URL present.\n\nMake sure you're running a packager server or have included a "
    ".jsbundle file in your application bundle.";

// Every loader-domain error is built here; the detail stays empty unless the caller passes the
// system's words.
LoaderError loaderError(int code, std::string message, std::string detail = {}) {
  return LoaderError{ErrorDomain::kLoader, code, std::move(message), std::move(detail)};
}

// What the system said about `path`, for an error's detail.
std::string systemDetail(const std::string& path, const char* action, int error) {
  // EISDIR gets its own sentence, e.g. "/b is a folder, not a file"; any other errno gives
  // "<path>: <action>: <strerror text>".
  if (error == EISDIR) return path + " is a folder, not a file";
  return path + ": " + action + ": " + std::strerror(error);
}

// Owns one mmap region: the destructor unmaps it, and copying is deleted so the region is unmapped
// only once.
class MappedBytes final : public BundleBytes {
 public:
  MappedBytes(void* address, std::size_t size) : address_(address), size_(size) {}
  ~MappedBytes() override { ::munmap(address_, size_); }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const override {
    return {static_cast<const std::uint8_t*>(address_), size_};
  }

 private:
  void* address_;
  std::size_t size_;
};

class OwnedBytes final : public BundleBytes {
 public:
  explicit OwnedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::span<const std::uint8_t> bytes() const override {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::string bytes_;
};

// The background read's error: system domain, errno as the code, and the OS text already in the
// message, so no detail.
LoaderError systemError(int error, const std::string& path) {
  return LoaderError{ErrorDomain::kSystem, error,
                     "Error reading bundle file " + path + ": " + std::strerror(error)};
}

}  // namespace

// Round-trips through absoluteString() so that both loading steps work on the same parsed form;
// text that no longer parses yields nullopt.
std::optional<uikit::Url> normalizeLocation(const std::optional<uikit::Url>& location) {
  if (!location) return std::nullopt;
  return uikit::Url::parse(location->absoluteString());
}

std::variant<BundleSource, LoaderError> attemptSynchronousLoad(
    const std::optional<uikit::Url>& location) {
  std::optional<uikit::Url> url = normalizeLocation(location);
  if (!url) {
    return loaderError(kLoaderCodeNoUrl,
                       "No script URL provided. Make sure the packager is running or you have "
                       "embedded a JS bundle in your application bundle.\n\n"
                       "unsanitizedScriptURLString = " +
                           (location ? location->absoluteString() : std::string("(null)")));
  }
  // Any scheme but file gets code 1000, which loadBundle then weighs.
  if (!url->isFileUrl()) {
    return loaderError(kLoaderCodeCannotLoadSynchronously,
                       "Cannot load " + url->scheme() + " URLs synchronously");
  }
  const std::string path = url->filePath();
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return loaderError(kLoaderCodeCannotOpen, "Error opening bundle " + path,
                       systemDetail(path, "cannot open it", errno));
  }

  std::vector<std::uint8_t> header(kBundleHeaderSize);
  const ssize_t got = posix::readFully(fd.get(), header);
  // errno is saved before fd.reset(), because closing the descriptor may overwrite it.
  const int readError = errno;
  fd.reset();
  // A short read reports its count, e.g. 5 bytes gives "<path> holds 5 bytes, fewer than the 12 of
  // a bundle's header"; got < 0 uses the saved errno instead.
  if (got != static_cast<ssize_t>(kBundleHeaderSize)) {
    // A folder opens for reading; its first read is what fails.
    std::string detail = got < 0 ? systemDetail(path, "cannot read it", readError)
                                 : path + " holds " + std::to_string(got) +
                                       (got == 1 ? " byte" : " bytes") +
                                       ", fewer than the 12 of a bundle's header";
    return loaderError(kLoaderCodeCannotRead, "Error reading bundle " + path, std::move(detail));
  }
  // A plain text bundle is not a failure here: code 1000 sends it to loadBundle's background read.
  if (!isIndexedBundle(header)) {
    return loaderError(kLoaderCodeCannotLoadSynchronously,
                       "Cannot load text/javascript files synchronously");
  }
  // The descriptor is already closed, so the size comes from stat on the path.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return loaderError(kLoaderCodeCannotRead, "Error stating bundle " + path,
                       systemDetail(path, "cannot read its status", errno));
  }
  BundleSource source;
  source.url = url;
  // Only the header is held in memory; length carries the full file size.
  source.data = std::make_shared<OwnedBytes>(std::string(header.begin(), header.end()));
  source.length = static_cast<std::int64_t>(status.st_size);
  return source;
}

std::variant<std::shared_ptr<const BundleBytes>, LoaderError> readBundleFile(
    const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return systemError(errno, path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return systemError(errno, path);

  // A mapping is safe for a regular file of known size; anything else (a pipe,
  // an empty file) is read into memory.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    // MAP_PRIVATE with PROT_READ gives a read-only view, and the mapping stays valid after
    // UniqueFd closes the descriptor on return.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // A failed mapping is not an error: control falls through to reading from the same descriptor,
    // whose offset mmap did not move.
    if (address != MAP_FAILED) {
      return std::shared_ptr<const BundleBytes>(std::make_shared<MappedBytes>(address, size));
    }
  }
  std::string content;
  // An empty file ends here with an empty OwnedBytes, not an error.
  if (!posix::readToEnd(fd.get(), content)) return systemError(errno, path);
  return std::shared_ptr<const BundleBytes>(std::make_shared<OwnedBytes>(std::move(content)));
}

void loadBundle(const std::optional<uikit::Url>& location, const BackgroundExecutor& background,
                LoadCompletion completion) {
  // An absent location fails at once with the general-domain message, before any file access.
  if (!location) {
    completion(LoaderError{ErrorDomain::kGeneral, 0, std::string(kNoBundleUrlMessage)},
               std::nullopt);
    return;
  }
  std::variant<BundleSource, LoaderError> attempt = attemptSynchronousLoad(location);
  if (BundleSource* source = std::get_if<BundleSource>(&attempt)) {
    completion(std::nullopt, std::move(*source));
    return;
  }
  LoaderError& error = std::get<LoaderError>(attempt);
  // Every error except loader code 1000 is final and reaches the completion on the calling thread.
  if (error.domain != ErrorDomain::kLoader || error.code != kLoaderCodeCannotLoadSynchronously) {
    completion(std::move(error), std::nullopt);
    return;
  }
  std::optional<uikit::Url> url = normalizeLocation(location);
  // Code 1000 for a non-file scheme ends here with that same error; only a file location goes on
  // to the background read.
  if (!url || !url->isFileUrl()) {
    // There is no development server to fetch other locations from.
    completion(std::move(error), std::nullopt);
    return;
  }
  // The task copies the URL and takes over the completion, so it needs nothing from this call
  // after loadBundle returns.
  background([url = *url, completion = std::move(completion)] {
    auto read = readBundleFile(url.filePath());
    if (auto* failure = std::get_if<LoaderError>(&read)) {
      completion(std::move(*failure), std::nullopt);
      return;
    }
    BundleSource source;
    source.url = url;
    source.data = std::get<std::shared_ptr<const BundleBytes>>(std::move(read));
    // Here length is the size of everything read, since data holds the whole file.
    source.length = static_cast<std::int64_t>(source.data->bytes().size());
    completion(std::nullopt, std::move(source));
  });
}

// Example: bytes "ab\0" are used in place with length 3, and buffer() then points into the
// caller's bytes, which must outlive this object; bytes "ab" are copied to "ab\0" with length 2.
// An empty span takes the copy branch, giving a lone zero byte and length 0.
ZeroTerminatedProgram::ZeroTerminatedProgram(std::span<const std::uint8_t> bytes)
    : length_(bytes.size()) {
  if (!bytes.empty() && bytes.back() == 0) {
    buffer_ = reinterpret_cast<const char*>(bytes.data());
    return;
  }
  // Reserving first keeps the appended zero from reallocating; buffer_ is taken after the push so
  // it points at the final storage.
  copy_.reserve(bytes.size() + 1);
  copy_.assign(bytes.begin(), bytes.end());
  copy_.push_back('\0');
  buffer_ = copy_.data();
}

std::string sourceNameFor(const std::optional<uikit::Url>& location) {
  if (!location) return {};
  if (location->isFileUrl()) return location->filePath();
  return location->absoluteString();
}

}  // namespace quorvi::uiruntime
