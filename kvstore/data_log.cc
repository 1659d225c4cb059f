/*
 * Reopens the mapping only when it is not valid, and recomputes the digest of the content's first
 * bytes to check it against a recorded value.
 */
#include "kvstore/data_log.h"

#include "kvstore/crc32.h"

namespace quorvi::kvstore {

DataLog::DataLog(std::string path, std::size_t expectedCapacity, Env* env)
    : file_(std::move(path), expectedCapacity, env), expectedCapacity_(roundToPages(expectedCapacity)) {}

Status DataLog::open() {
  if (file_.valid()) return Status::OK();
  // Reloads at the page-rounded capacity taken at construction.
  return file_.reload(expectedCapacity_);
}

bool DataLog::verify(std::size_t length, std::uint32_t expected) {
  // digest_ is replaced even when the check fails, so digest() then holds the computed value, not
  // `expected`.
  digest_ = crc32Of(content().first(length));
  return digest_ == expected;
}

}  // namespace quorvi::kvstore
