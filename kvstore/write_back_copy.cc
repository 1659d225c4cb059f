#include "kvstore/write_back_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvstore/crc32.h"
#include "kvstore/kv_log.h"

namespace quorvi::kvstore {

namespace {

constexpr std::size_t kHeaderLength = 8 + format::kMetaRecordSize;

// Flushes the folder holding `path`, so that a created or removed name lasts.
void syncFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    KV_LOG_ERROR("fail to open folder [%s], %s", folder.c_str(), std::strerror(errno));
    return;
  }
  if (::fsync(fd) != 0) KV_LOG_ERROR("fail to fsync folder [%s], %s", folder.c_str(), std::strerror(errno));
  ::close(fd);
}

bool writeFully(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool writeWriteBackCopy(const std::string& path, std::span<const std::uint8_t> content, const MetaRecord& meta,
                        bool durable) {
  std::uint8_t header[kHeaderLength];
  storeU32(header, kWriteBackMagic);
  storeU32(header + 4, static_cast<std::uint32_t>(content.size()));
  encodeMetaRecord(meta, std::span<std::uint8_t, format::kMetaRecordSize>(header + 8, format::kMetaRecordSize));
  std::uint8_t trailer[4];
  storeU32(trailer, extendCrc32(crc32Of(std::span<const std::uint8_t>(header, kHeaderLength)), content));

  // The file of an earlier write-back (emptied when it was discarded) is
  // written from its start: its name is on disk already. Bytes past the new
  // trailer, should there be any, are ignored. A new file has its folder
  // flushed once, whatever this write-back asks.
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRWXU);
    created = true;
  }
  if (fd < 0) {
    KV_LOG_ERROR("fail to open [%s], %d(%s)", path.c_str(), errno, std::strerror(errno));
    return false;
  }
  bool ok = writeFully(fd, header, kHeaderLength) && writeFully(fd, content.data(), content.size()) &&
            writeFully(fd, trailer, sizeof trailer);
  if (!ok) KV_LOG_ERROR("fail to write [%s], %s", path.c_str(), std::strerror(errno));
  if (ok && durable && ::fdatasync(fd) != 0) {
    KV_LOG_ERROR("fail to fsync [%s], %s", path.c_str(), std::strerror(errno));
    ok = false;
  }
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return false;
  }
  if (created) syncFolder(path);
  return true;
}

bool writeBackCopyPresent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // unreadable: let the full read report it
  std::uint8_t magic[4] = {};
  const ssize_t n = ::pread(fd, magic, sizeof magic, 0);
  ::close(fd);
  if (n < 0) return true;  // unreadable: let the full read report it
  return n > 0 && !(n == static_cast<ssize_t>(sizeof magic) && loadU32(magic) == 0);
}

void discardWriteBackCopy(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) KV_LOG_ERROR("fail to open [%s], %s", path.c_str(), std::strerror(errno));
    return;
  }
  // Zeros are written over the whole copy, magic first. Writing into blocks
  // the file already has changes no file system metadata; emptying the file or
  // a zero-range request made every write-back give up and take back its
  // blocks, which measured a third slower on ext4 than writing the zeros.
  static const std::uint8_t zeros[1 << 16] = {};
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  for (off_t at = 0; ok && at < st.st_size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(st.st_size - at, sizeof zeros));
    const ssize_t written = ::pwrite(fd, zeros, n, at);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    at += written > 0 ? written : 0;
  }
  if (!ok) {
    KV_LOG_ERROR("fail to zero [%s], %s; emptying it", path.c_str(), std::strerror(errno));
    if (::ftruncate(fd, 0) != 0) KV_LOG_ERROR("fail to empty [%s], %s", path.c_str(), std::strerror(errno));
  }
  ::close(fd);
}

std::optional<WriteBackImage> readWriteBackCopy(const std::string& path, bool& present, bool* unreadable) {
  present = false;
  if (unreadable != nullptr) *unreadable = false;
  const auto readFailed = [&](const char* call) {
    const int error = errno;
    KV_LOG_ERROR("fail to %s [%s], %d(%s)", call, path.c_str(), error, std::strerror(error));
    present = true;
    if (unreadable != nullptr) *unreadable = true;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) readFailed("open");
    return std::nullopt;
  }
  std::uint8_t magic[4] = {};
  ssize_t head = ::pread(fd, magic, sizeof magic, 0);
  while (head < 0 && errno == EINTR) head = ::pread(fd, magic, sizeof magic, 0);
  if (head < 0) {
    readFailed("read");
    ::close(fd);
    return std::nullopt;
  }
  if (head == 0 || (head == static_cast<ssize_t>(sizeof magic) && loadU32(magic) == 0)) {
    ::close(fd);  // an empty or discarded copy: none
    return std::nullopt;
  }
  present = true;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An I/O error is no end of file: what follows may be the rest of a
      // complete copy.
      readFailed("read");
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  // A copy that is short, has another magic or fails its digest was cut short
  // by a crash while it was written: the data file was not touched yet.
  if (bytes.size() < kHeaderLength + 4 || loadU32(bytes.data()) != kWriteBackMagic) return std::nullopt;
  const std::size_t length = loadU32(bytes.data() + 4);
  if (bytes.size() < kHeaderLength + length + 4) return std::nullopt;
  const std::size_t covered = kHeaderLength + length;
  if (crc32Of(std::span<const std::uint8_t>(bytes.data(), covered)) != loadU32(bytes.data() + covered)) {
    return std::nullopt;
  }
  WriteBackImage image;
  image.meta = decodeMetaRecord(std::span<const std::uint8_t, format::kMetaRecordSize>(bytes.data() + 8,
                                                                                       format::kMetaRecordSize));
  image.content.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderLength),
                       bytes.begin() + static_cast<std::ptrdiff_t>(covered));
  return image;
}

void removeWriteBackCopy(const std::string& path, bool durable) {
  if (::unlink(path.c_str()) != 0) {
    if (errno != ENOENT) KV_LOG_ERROR("fail to remove [%s], %s", path.c_str(), std::strerror(errno));
    return;
  }
  if (durable) syncFolder(path);
}

}  // namespace quorvi::kvstore
