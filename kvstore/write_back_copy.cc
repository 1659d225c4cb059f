#include "kvstore/write_back_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvstore/crc32.h"
#include "kvstore/kv_log.h"

namespace quorvi::kvstore {

namespace {

constexpr std::size_t kHeaderLength = 8 + format::kMetaRecordSize;

// A descriptor of `path` that closes itself.
class OpenFile {
 public:
  OpenFile(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
  ~OpenFile() {
    if (fd_ < 0) return;
    const Status closed = env_->close(fd_, path_);
    if (!closed.ok()) KV_LOG_ERROR("%s", closed.message().c_str());
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  Status open(bool create) { return env_->open(path_, create, &fd_); }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  Env* const env_;
  const std::string path_;
  int fd_ = -1;
};

}  // namespace

Status writeWriteBackCopy(Env* env, const std::string& path, std::span<const std::uint8_t> content,
                          const MetaRecord& meta, bool durable) {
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
  OpenFile file(env, path);
  Status status = file.open(false);
  if (!status.ok() && status.errorNumber() == ENOENT) {
    status = file.open(true);
    created = true;
  }
  if (!status.ok()) {
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
  status = env->writeAt(file.fd(), path, 0, header, kHeaderLength);
  if (status.ok()) status = env->writeAt(file.fd(), path, kHeaderLength, content.data(), content.size());
  if (status.ok()) status = env->writeAt(file.fd(), path, kHeaderLength + content.size(), trailer, sizeof trailer);
  if (status.ok() && durable) status = env->syncData(file.fd(), path);
  if (status.ok() && created) status = env->syncFolder(folderOf(path));
  if (!status.ok()) {
    KV_LOG_ERROR("%s", status.message().c_str());
    // What was written is taken back, so that no partial copy is there, and
    // the file holds no blocks.
    const Status emptied = env->truncate(file.fd(), path, 0);
    if (!emptied.ok()) KV_LOG_ERROR("%s", emptied.message().c_str());
    return status;
  }
  return Status::OK();
}

bool writeBackCopyPresent(Env* env, const std::string& path) {
  OpenFile file(env, path);
  const Status opened = file.open(false);
  if (!opened.ok()) return opened.errorNumber() != ENOENT;  // unreadable: let the full read report it
  std::uint8_t magic[4] = {};
  std::size_t n = 0;
  if (!env->readAt(file.fd(), path, 0, magic, sizeof magic, &n).ok()) return true;
  return n > 0 && !(n == sizeof magic && loadU32(magic) == 0);
}

Status discardWriteBackCopy(Env* env, const std::string& path) {
  OpenFile file(env, path);
  Status status = file.open(false);
  if (!status.ok()) {
    if (status.errorNumber() == ENOENT) return Status::OK();
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
  status = env->truncate(file.fd(), path, 0);
  if (!status.ok()) KV_LOG_ERROR("%s", status.message().c_str());
  return status;
}

std::optional<WriteBackImage> readWriteBackCopy(Env* env, const std::string& path, bool& present, bool* unreadable) {
  present = false;
  if (unreadable != nullptr) *unreadable = false;
  const auto readFailed = [&](const Status& status) {
    KV_LOG_ERROR("%s", status.message().c_str());
    present = true;
    if (unreadable != nullptr) *unreadable = true;
  };
  OpenFile file(env, path);
  const Status opened = file.open(false);
  if (!opened.ok()) {
    if (opened.errorNumber() != ENOENT) readFailed(opened);
    return std::nullopt;
  }
  std::uint8_t magic[4] = {};
  std::size_t head = 0;
  const Status first = env->readAt(file.fd(), path, 0, magic, sizeof magic, &head);
  if (!first.ok()) {
    readFailed(first);
    return std::nullopt;
  }
  if (head == 0 || (head == sizeof magic && loadU32(magic) == 0)) {
    return std::nullopt;  // an empty or discarded copy: none
  }
  present = true;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    std::size_t n = 0;
    const Status read = env->readAt(file.fd(), path, bytes.size(), buffer, sizeof buffer, &n);
    if (!read.ok()) {
      // An I/O error is no end of file: what follows may be the rest of a
      // complete copy.
      readFailed(read);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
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

Status removeWriteBackCopy(Env* env, const std::string& path, bool durable) {
  Status status = env->remove(path);
  if (!status.ok()) {
    if (status.errorNumber() == ENOENT) return Status::OK();
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
  if (durable) {
    status = env->syncFolder(folderOf(path));
    if (!status.ok()) KV_LOG_ERROR("%s", status.message().c_str());
  }
  return status;
}

}  // namespace quorvi::kvstore
