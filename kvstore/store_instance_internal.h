#pragma once
// Helpers shared by the files that implement StoreInstance (store_*.cc); not
// part of the store's interface.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "kvstore/kv_log.h"
#include "kvstore/mutex.h"
#include "kvstore/record_error.h"
#include "kvstore/status.h"

namespace quorvi::kvstore::detail {

using Lock = MutexLock;

// The largest content length a u32 actual size can hold.
inline constexpr std::uint64_t kMaxContent = 0xffffffffull;

// Whether content of `size` bytes fits a data file of `fileSize` bytes after
// its 4-byte header: the one fit test of loading, recovery and write-back
// completion.
[[nodiscard]] constexpr bool contentFits(std::uint64_t size, std::size_t fileSize) {
  return size < fileSize && size + 4 <= fileSize;
}

[[nodiscard]] inline std::uint32_t nowSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

[[nodiscard]] inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs a step that encodes or decodes records. A RecordError is logged with
// its own message and fails with kCorruption (its message left in `message`
// when given); memory that cannot be had fails with ENOMEM and says so, never
// that the records did not decode. Anything else is not caught.
template <class Step>
Status recordStep(const char* what, Step&& step, std::string* message = nullptr) {
  try {
    step();
    return Status::OK();
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
    if (message != nullptr) *message = e.what();
    return Status::Corruption(e.what());
  } catch (const std::bad_alloc&) {
    Status status = Status::IoError(what, "memory", ENOMEM);
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
}

}  // namespace quorvi::kvstore::detail
