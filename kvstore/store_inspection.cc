#include "kvstore/store_inspection.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kvstore/kvstore_format.h"
#include "kvstore/store_instance.h"
#include "kvstore/store_naming.h"
#include "kvstore/write_back_copy.h"
#include "platform/posix/file_io.h"

namespace quorvi::kvstore {
namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// An O_RDONLY descriptor that closes itself.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

  // The whole file; false (errno set) when it cannot be read, and then `out`
  // is not to be used.
  bool readAll(std::vector<std::uint8_t>& out) const {
    std::string bytes;
    if (!posix::readToEnd(fd_, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
  }

 private:
  int fd_;
};

bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (error) *error = errnoText("cannot create", path);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = errnoText("cannot write", path);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

// A private folder under the temporary directory, removed with what it holds.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvi-inspect-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      if (error) *error = errnoText("cannot create a folder", pattern);
      return;
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    for (const char* name : {"store", "store.crc", "store:writeback"}) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] bool ok() const { return !path_.empty(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool byKey(const InspectedEntry& a, const InspectedEntry& b) { return a.key < b.key; }

}  // namespace

const char* describe(LoadOutcome outcome) {
  switch (outcome) {
    case LoadOutcome::kEmpty: return "empty store, loadable as is";
    case LoadOutcome::kVerified: return "loadable as is";
    case LoadOutcome::kRecoveredByDataFileSize: return "recoverable through the data file's actual size";
    case LoadOutcome::kRecoveredByLastConfirmed: return "recoverable through the last confirmed size and digest";
    case LoadOutcome::kDiscarded: return "to be discarded (nothing verifies)";
    case LoadOutcome::kKeptByStrategy: return "kept as far as it decodes (error strategy)";
  }
  return "unknown";
}

std::string storeDataPath(const std::string& root, std::string_view identifier) {
  return root + "/" + storeFileName(identifier);
}

std::optional<StoreInspection> inspectStore(const std::string& dataPath, const InspectOptions& options,
                                            std::string* error) {
  StoreInspection result;
  result.dataPath = dataPath;
  result.metaPath = dataPath + format::kMetaSuffix;
  const std::string copyPath = dataPath + kWriteBackSuffix;

  // 1. Copies of the files, taken under a shared lock on the meta file when
  // other processes may be writing, so that no writer is seen half-way.
  ReadOnlyFile data(dataPath);
  if (data.fd() < 0) {
    if (error) *error = errnoText("cannot open", dataPath);
    return std::nullopt;
  }
  ReadOnlyFile metaFile(result.metaPath);
  result.metaFileExists = metaFile.fd() >= 0;
  bool locked = false;
  if (options.multiProcess && result.metaFileExists) locked = ::flock(metaFile.fd(), LOCK_SH) == 0;
  std::vector<std::uint8_t> dataBytes;
  std::vector<std::uint8_t> metaBytes;
  std::vector<std::uint8_t> copyBytes;
  // A file that is there but cannot be read whole fails the inspection: a
  // copy with part of a file missing would show damage the store does not have.
  const std::string* unreadable = nullptr;
  int readErrno = 0;
  ReadOnlyFile sideCopy(copyPath);
  if (!data.readAll(dataBytes)) {
    unreadable = &dataPath;
  } else if (result.metaFileExists && !metaFile.readAll(metaBytes)) {
    unreadable = &result.metaPath;
  } else if (sideCopy.fd() >= 0 && !sideCopy.readAll(copyBytes)) {
    unreadable = &copyPath;
  }
  if (unreadable != nullptr) readErrno = errno;
  if (locked) ::flock(metaFile.fd(), LOCK_UN);
  if (unreadable != nullptr) {
    errno = readErrno;
    if (error) *error = errnoText("cannot read", *unreadable);
    return std::nullopt;
  }
  result.dataFileSize = dataBytes.size();
  if (dataBytes.size() >= format::kHeaderSize) result.headerActualSize = loadU32(dataBytes.data());
  std::vector<std::uint8_t> metaRecord(metaBytes);
  metaRecord.resize(std::max(metaRecord.size(), format::kMetaRecordSize), 0);
  result.meta = decodeMetaRecord(std::span<const std::uint8_t>(metaRecord).first<format::kMetaRecordSize>());

  ScratchFolder folder(error);
  if (!folder.ok()) return std::nullopt;
  const std::string privateData = folder.path() + "/store";
  if (!writeFile(privateData, dataBytes, error)) return std::nullopt;
  if (result.metaFileExists && !writeFile(privateData + format::kMetaSuffix, metaBytes, error)) return std::nullopt;
  if (!copyBytes.empty() && !writeFile(privateData + kWriteBackSuffix, copyBytes, error)) return std::nullopt;
  dataBytes = {};
  copyBytes = {};

  // 2. The store's own load of the copy, and what it kept.
  StoreConfig config;
  config.identifier = dataPath;
  config.dataPath = privateData;
  config.mode = StoreMode::kSingleProcess;
  if (options.encryptionKey && !options.encryptionKey->empty()) config.encryptionKey = options.encryptionKey;
  StoreInstance store(std::move(config));
  const LoadReport report = store.loadReport();
  result.outcome = report.outcome;
  result.loadedSize = report.loadedSize;
  result.checkedDigest = report.checkedDigest;
  result.writeBackCompleted = report.writeBackCompleted;
  result.deciphered = report.enciphered;
  result.encrypted = report.enciphered;
  result.decodeFailed = report.decodeFailed;
  result.decodeError = report.decodeError;
  // A content that verified but does not decode under the given key, or
  // (without a key) as plain records, most likely needs another key.
  result.wrongKey = report.decodeFailed;
  const MetaRecord loaded = store.metaRecord();
  result.expiryOn =
      loaded.version >= format::kMetaVersionFlags && (loaded.flags & format::kFlagExpiryEnabled) != 0;

  std::uint64_t live = 0;
  for (StoreInstance::ListedValue& value : store.listValues()) {
    ++result.recordsLoaded;
    if (value.missing) continue;  // a read finds nothing: its bytes are dead
    InspectedEntry entry{std::move(value.key), std::move(value.value), value.expiresAt};
    if (value.expired) {
      result.expiredEntries.push_back(std::move(entry));
      continue;
    }
    live += value.recordLength;
    result.entries.push_back(std::move(entry));
  }
  std::sort(result.entries.begin(), result.entries.end(), byKey);
  std::sort(result.expiredEntries.begin(), result.expiredEntries.end(), byKey);

  const StoreInstance::WrittenRecords written = store.countWrittenRecords();
  result.recordsInFile = written.records;
  const std::uint64_t content = report.loadedSize;
  const std::uint64_t holder = content > 0 ? std::min<std::uint64_t>(written.holderLength, content) : 0;
  result.liveBytes = live;
  result.deadBytes = content > holder + live ? content - holder - live : 0;
  const std::uint64_t area = store.fileSize() > format::kHeaderSize ? store.fileSize() - format::kHeaderSize : 0;
  result.freeBytes = area > content ? area - content : 0;
  return result;
}

}  // namespace quorvi::kvstore
