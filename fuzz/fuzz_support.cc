/*
 * Holds the shared helpers behind every fuzz target: a name-to-function registry, the
 * abort-on-failed-check path, the byte decoder InputReader, a per-process scratch directory, and
 * whole-file write and read helpers. File helpers and the scratch directory go through checkFailed
 * on any system error, so a target never sees a partial write or read. The remaining helpers parse
 * the skip list from the environment, install a discarding log sink once, and escape bytes for
 * check messages.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#include "util/log/log_sink.h"

namespace quorvi::fuzz {

namespace {

// A function-local static is built on first call, so registrations made from static initialisers
// in other files never see an unconstructed map; std::less<> lets find() take a string_view
// without building a string.
std::map<std::string, TargetFunction, std::less<>>& targets() {
  static std::map<std::string, TargetFunction, std::less<>> registry;
  return registry;
}

}  // namespace

// emplace leaves an existing entry in place, so the first function registered under a name wins.
bool registerTarget(std::string_view name, TargetFunction function) {
  targets().emplace(std::string(name), function);
  return true;
}

TargetFunction findTarget(std::string_view name) {
  auto it = targets().find(name);
  return it == targets().end() ? nullptr : it->second;
}

// The flush makes sure the message is written before abort ends the process without flushing
// stdio.
void checkFailed(const char* file, int line, const char* expression, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, expression, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

std::uint8_t InputReader::takeByte() {
  if (empty()) return 0;
  return bytes_[position_++];
}

// Little-endian: bytes 01 02 03 04 give 0x04030201; once the input runs out, the missing bytes
// read as 0.
std::uint32_t InputReader::takeWord() {
  std::uint32_t word = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    word |= static_cast<std::uint32_t>(takeByte()) << shift;
  }
  return word;
}

// Small bounds spend one byte, larger ones four: bound 10 with byte 0x2F (47) gives 47 % 10 = 7.
std::uint32_t InputReader::takeBelow(std::uint32_t bound) {
  if (bound == 0) return 0;
  if (bound <= 0x100) return takeByte() % bound;
  return takeWord() % bound;
}

std::string InputReader::takeBytes(std::size_t count) {
  // The count is clipped to what is left, so the position never passes the end.
  const std::size_t n = count < remaining() ? count : remaining();
  std::string out(reinterpret_cast<const char*>(bytes_.data() + position_), n);
  position_ += n;
  return out;
}

std::string InputReader::takeShortText() { return takeBytes(takeByte()); }

// Two bytes form a little-endian length that is then capped: bytes 0x10 0x00 with limit 8 take 8
// bytes.
std::string InputReader::takeText(std::size_t limit) {
  std::size_t length = takeByte();
  length |= static_cast<std::size_t>(takeByte()) << 8;
  return takeBytes(length < limit ? length : limit);
}

std::string InputReader::takeRest() { return takeBytes(remaining()); }

namespace {

class ScratchDirectory {
 public:
  // mkdtemp rewrites the XXXXXX in pattern in place, so after success pattern holds the created
  // path.
  ScratchDirectory() {
    std::filesystem::path base = "/dev/shm";
    std::error_code error;
    if (!std::filesystem::is_directory(base, error) || ::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = (base / "quorvi-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      checkFailed(__FILE__, __LINE__, "mkdtemp", pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  // Runs at process exit because the only instance is a function static; removal errors are
  // ignored.
  ~ScratchDirectory() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

const std::filesystem::path& scratchDirectory() {
  static const ScratchDirectory directory;
  return directory.path();
}

// Only the create_directories result is checked, since an error_code call clears the code on
// success.
const std::filesystem::path& freshDirectory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  std::filesystem::create_directories(path, error);
  if (error) checkFailed(__FILE__, __LINE__, "create_directories", path.string() + ": " + error.message());
  return path;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) checkFailed(__FILE__, __LINE__, "open", path.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes at the offset; errno is saved
  // before close can change it.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      checkFailed(__FILE__, __LINE__, "write", path.string() + ": " + std::strerror(saved));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) checkFailed(__FILE__, __LINE__, "open", path.string() + ": " + std::strerror(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      checkFailed(__FILE__, __LINE__, "read", path.string() + ": " + std::strerror(saved));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// With "F1,F2" and finding "F2", "F1" fails, the prefix "F1," is dropped, then "F2" matches;
// substr with npos covers the last item.
bool skippingKnownFault(std::string_view finding) {
  const char* list = std::getenv("QUORVI_FUZZ_SKIP_KNOWN");
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == finding) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void silenceLog() {
  class DiscardSink final : public log::Sink {
   public:
    void write(std::string_view) override {}
  };
  // The static initialiser runs once, so repeated calls install the sink a single time.
  static const bool installed = [] {
    log::setSink(std::make_shared<DiscardSink>());
    return true;
  }();
  (void)installed;
}

// Backslash is escaped too, so a literal \x in the output always starts an escape; byte 0x0A
// becomes \x0a.
std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  const std::size_t n = bytes.size() < limit ? bytes.size() : limit;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (n < bytes.size()) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace quorvi::fuzz
