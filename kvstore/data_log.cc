#include "kvstore/data_log.h"

#include "kvstore/crc32.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/meta_record.h"

namespace quorvi::kvstore {

DataLog::DataLog(std::string path, std::size_t expectedCapacity, Env* env)
    : file_(std::move(path), expectedCapacity, env), expectedCapacity_(roundToPages(expectedCapacity)) {}

Status DataLog::open() {
  if (file_.valid()) return Status::OK();
  return file_.reload(expectedCapacity_);
}

std::uint32_t DataLog::header() const { return loadU32(file_.data() + format::kActualSizeOffset); }

void DataLog::writeHeader(std::uint32_t size) {
  if (file_.valid()) storeU32(file_.data() + format::kActualSizeOffset, size);
}

bool DataLog::fits(std::uint64_t size) const {
  const std::size_t fileSize = file_.size();
  return size < fileSize && size + format::kHeaderSize <= fileSize;
}

bool DataLog::verify(std::size_t length, std::uint32_t expected) {
  digest_ = crc32Of(content().first(length));
  return digest_ == expected;
}

void DataLog::extendDigest(std::size_t position, std::size_t length) {
  digest_ = extendCrc32(digest_, content().subspan(position, length));
}

}  // namespace quorvi::kvstore
