#include "kvstore/store_inspection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "kvstore/cipher/content_cipher.h"
#include "kvstore/crc32.h"
#include "kvstore/key_index.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"
#include "kvstore/record_decoder.h"
#include "kvstore/store_naming.h"

namespace quorvi::kvstore {
namespace {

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

  bool readAll(std::vector<std::uint8_t>& out) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
  }

 private:
  int fd_;
};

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

  ReadOnlyFile data(dataPath);
  if (data.fd() < 0) {
    if (error) *error = std::string("cannot open ") + dataPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  ReadOnlyFile metaFile(result.metaPath);
  result.metaFileExists = metaFile.fd() >= 0;
  bool locked = false;
  if (options.multiProcess && result.metaFileExists) locked = ::flock(metaFile.fd(), LOCK_SH) == 0;

  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> metaBytes;
  bool readOk = data.readAll(bytes);
  if (result.metaFileExists) metaFile.readAll(metaBytes);
  if (locked) ::flock(metaFile.fd(), LOCK_UN);
  if (!readOk) {
    if (error) *error = std::string("cannot read ") + dataPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  result.dataFileSize = bytes.size();

  // A load grows a file that is not a whole number of pages with zeros.
  const std::size_t page = pageSize();
  std::size_t fileSize = bytes.size();
  if (fileSize < page || fileSize % page != 0) fileSize = std::max(page, (fileSize / page + 1) * page);
  bytes.resize(fileSize, 0);
  metaBytes.resize(std::max(metaBytes.size(), format::kMetaRecordSize), 0);

  result.meta = decodeMetaRecord(std::span(metaBytes).first<format::kMetaRecordSize>());
  MetaRecord meta = result.meta;
  if (meta.version > format::kMetaVersionLatest) {
    meta.version = format::kMetaVersionActualSize;
    meta.flags = 0;
  }
  if (meta.version < format::kMetaVersionFlags) meta.flags = 0;
  result.expiryOn = (meta.flags & format::kFlagExpiryEnabled) != 0;

  const std::uint32_t header = loadU32(bytes.data());
  result.headerActualSize = header;
  const std::span<const std::uint8_t> content(bytes.data() + format::kHeaderSize, fileSize - format::kHeaderSize);
  auto fits = [fileSize](std::uint32_t size) { return size < fileSize && std::size_t{size} + 4 <= fileSize; };
  auto digestAt = [&content](std::uint32_t size) { return crc32Of(content.first(size)); };

  std::uint32_t actual = header;
  if (meta.version >= format::kMetaVersionActualSize && meta.actualSize != header) actual = meta.actualSize;

  bool loadable = false;
  if (fits(actual)) {
    result.checkedDigest = digestAt(actual);
    if (result.checkedDigest == meta.digest) {
      loadable = true;
      result.outcome = actual == 0 ? LoadOutcome::kEmpty : LoadOutcome::kVerified;
      result.loadedSize = actual;
    }
  }
  if (!loadable && meta.version >= format::kMetaVersionActualSize) {
    if (header != actual && fits(header) && digestAt(header) == meta.digest) {
      loadable = true;
      result.outcome = LoadOutcome::kRecoveredByDataFileSize;
      result.loadedSize = header;
    } else if (fits(meta.lastConfirmedSize) && digestAt(meta.lastConfirmedSize) == meta.lastConfirmedDigest) {
      loadable = true;
      result.outcome = LoadOutcome::kRecoveredByLastConfirmed;
      result.loadedSize = meta.lastConfirmedSize;
    }
  }
  if (!loadable) {
    result.outcome = LoadOutcome::kDiscarded;
    result.loadedSize = 0;
  }
  if (result.loadedSize == 0) return result;

  KeyIndex<IndexEntry> index;
  std::span<const std::uint8_t> loaded = content.first(result.loadedSize);
  std::vector<std::uint8_t> plain;
  if (options.encryptionKey && !options.encryptionKey->empty()) {
    // The stream starts at the content start under the meta iv (the key bytes
    // before meta version 2).
    ContentCipher cipher(std::span(reinterpret_cast<const std::uint8_t*>(options.encryptionKey->data()),
                                   options.encryptionKey->size()));
    if (meta.version >= format::kMetaVersionIv) cipher.resetToVector(meta.iv);
    plain.assign(loaded.begin(), loaded.end());
    cipher.decipher(plain);
    loaded = plain;
    result.deciphered = true;
    result.encrypted = true;
  }
  try {
    decodeRecords(loaded, 0, true, [&index](std::string_view key, const IndexEntry& entry) {
      if (entry.valueLength > 0) {
        index.insert_or_assign(std::string(key), entry);
      } else {
        index.erase(key);
      }
    });
  } catch (const std::exception& e) {
    result.decodeFailed = true;
    result.wrongKey = true;
    result.decodeError = e.what();
    return result;
  }
  result.entries.reserve(index.size());
  result.recordsLoaded = index.size();
  for (const auto& [key, entry] : index) {
    auto value = loaded.subspan(entry.valueOffset(), entry.valueLength);
    if (result.expiryOn) value = value.first(value.size() >= 4 ? value.size() - 4 : 0);
    result.entries.push_back(InspectedEntry{key, std::vector<std::uint8_t>(value.begin(), value.end())});
  }
  std::sort(result.entries.begin(), result.entries.end(),
            [](const InspectedEntry& a, const InspectedEntry& b) { return a.key < b.key; });
  return result;
}

}  // namespace quorvi::kvstore
