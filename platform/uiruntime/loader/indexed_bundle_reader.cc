/*
 * Reads an indexed bundle through one descriptor held for the reader's life. The constructor reads
 * the header and the whole module table into table_; takeStartupCode and module() then fetch text
 * with pread at offsets past the table's end. Every read goes through readAt, which checks the
 * range against the size fstat gave at open.
 */
#include "platform/uiruntime/loader/indexed_bundle_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <span>

#include "platform/uiruntime/loader/bundle_format.h"

namespace quorvi::uiruntime {
namespace {

// The numeric iostream fail and bad flags, written into messages as the stream state.
constexpr int kFailState = static_cast<int>(std::ios_base::failbit);
constexpr int kBadState = static_cast<int>(std::ios_base::badbit);

[[noreturn]] void unexpectedEnd() { throw IndexedBundleError("Unexpected end of RAM Bundle file"); }

}  // namespace

IndexedBundleReader::IndexedBundleReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    throw IndexedBundleError("Bundle " + path + "cannot be opened: " + std::to_string(kFailState));
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    ::close(fd_);
    throw IndexedBundleError("Error reading RAM Bundle: " + std::to_string(kBadState));
  }
  fileSize_ = static_cast<std::uint64_t>(status.st_size);
  // A constructor that throws runs no destructor, so this block closes the descriptor itself
  // before rethrowing.
  try {
    const std::string header = readAt(0, kBundleHeaderSize);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header.data());
    const std::span<const std::uint8_t> view(bytes, header.size());
    // The header's words at offsets 4 and 8: the module count and the start-up code size S.
    const std::uint32_t count = readWord(view, 4);
    startupSize_ = readWord(view, 8);
    if (startupSize_ == 0) {
      // A start-up code size counts its terminating byte, so 0 is impossible in
      // a sound file; reading S - 1 bytes would wrap around.
      throw IndexedBundleError("Invalid RAM Bundle " + path + ": start-up code size is 0");
    }
    // count is widened to 64 bits before the multiply, and readAt rejects a product larger than
    // the file before allocating.
    const std::string table =
        readAt(kBundleHeaderSize, static_cast<std::uint64_t>(count) * kModuleTableEntrySize);
    const std::span<const std::uint8_t> entries(reinterpret_cast<const std::uint8_t*>(table.data()),
                                                table.size());
    table_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      table_.push_back(Entry{readWord(entries, i * kModuleTableEntrySize),
                             readWord(entries, i * kModuleTableEntrySize + 4)});
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

IndexedBundleReader::~IndexedBundleReader() { ::close(fd_); }

std::string IndexedBundleReader::readAt(std::uint64_t offset, std::uint64_t size) {
  // Checked before allocating: a damaged size must not become a huge buffer.
  if (offset > fileSize_ || size > fileSize_ - offset) unexpectedEnd();
  std::string buffer(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // An interrupted read is retried at the same position.
      if (errno == EINTR) continue;
      throw IndexedBundleError("Error reading RAM Bundle: " + std::to_string(kBadState));
    }
    if (n == 0) unexpectedEnd();  // the file shrank since it was opened
    done += static_cast<std::size_t>(n);
  }
  return buffer;
}

std::string IndexedBundleReader::takeStartupCode() {
  // The flag is set before the read, so a call whose read throws also uses up the one take.
  if (startupTaken_) return {};
  startupTaken_ = true;
  const std::uint64_t tableEnd = kBundleHeaderSize + table_.size() * kModuleTableEntrySize;
  // The start-up code follows the table; S counts a terminating byte that is not read, e.g. S = 5
  // reads 4 bytes.
  return readAt(tableEnd, startupSize_ - 1);
}

std::string IndexedBundleReader::module(std::uint32_t id) {
  if (id >= table_.size() || table_[id].length == 0) {
    throw IndexedBundleError("Error loading module" + std::to_string(id) + "from RAM Bundle");
  }
  const std::uint64_t tableEnd = kBundleHeaderSize + table_.size() * kModuleTableEntrySize;
  // Table offsets are relative to the table's end, and lengths count a terminating byte that is
  // left out.
  return readAt(tableEnd + table_[id].offset, table_[id].length - 1);
}

}  // namespace quorvi::uiruntime
