#pragma once
// Helpers shared by the files that implement StoreInstance (store_*.cc); not
// part of the store's interface.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kvstore/kv_log.h"
#include "kvstore/record_error.h"

namespace quorvi::kvstore::detail {

using Lock = std::lock_guard<std::recursive_mutex>;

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

// Runs a step that encodes or decodes records: a RecordError is logged with its
// own message, anything else with `failure`; either way the step fails and,
// when `message` is given, the logged text is left there.
template <class Step>
bool recordStep(const char* failure, Step&& step, std::string* message = nullptr) {
  try {
    step();
    return true;
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
    if (message != nullptr) *message = e.what();
  } catch (...) {
    KV_LOG_ERROR("%s", failure);
    if (message != nullptr) *message = failure;
  }
  return false;
}

}  // namespace quorvi::kvstore::detail
