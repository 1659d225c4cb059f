#pragma once
// Bytes that are wiped when they are let go: a request body that may carry a
// store's key, the key itself, a deciphered value on its way into an answer.
//
// The storage is reserved once at the size the holder expects, so that
// appending never moves the bytes and leaves a copy behind in freed memory;
// an append past the reservation moves them through wipeAndGrow(), which wipes
// the old storage first. Moving a SecretBytes hands over its storage without
// copying it.
//
// Thread-safety: none; one owner at a time.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvi::tools::serve {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipeBytes(void* data, std::size_t size);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t capacity) { bytes_.reserve(capacity); }
  explicit SecretBytes(std::string_view text) {
    bytes_.reserve(text.size());
    bytes_.assign(text.begin(), text.end());
  }
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void append(std::string_view text) {
    if (bytes_.size() + text.size() > bytes_.capacity()) wipeAndGrow(bytes_.size() + text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  // Makes room for `extra` more bytes without moving the storage later.
  void reserveMore(std::size_t extra) {
    if (bytes_.size() + extra > bytes_.capacity()) wipeAndGrow(bytes_.size() + extra);
  }
  // Removes the bytes after the first `size`, wiping them.
  void truncate(std::size_t size) {
    if (size >= bytes_.size()) return;
    wipeBytes(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }
  // Zeros every byte held (the whole reservation) and empties the buffer.
  void wipe() {
    // The whole reservation: bytes past the size may hold what was there before.
    bytes_.resize(bytes_.capacity());
    if (!bytes_.empty()) wipeBytes(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  [[nodiscard]] std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  [[nodiscard]] char* data() { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  // Room for bytes written straight into the storage (e.g. by recv): grows
  // the size to `size`, which must not pass the reservation.
  void resizeWithinReservation(std::size_t size) { bytes_.resize(std::min(size, bytes_.capacity())); }
  [[nodiscard]] std::size_t capacity() const { return bytes_.capacity(); }

 private:
  void wipeAndGrow(std::size_t needed) {
    std::vector<char> bigger;
    bigger.reserve(std::max(needed, bytes_.capacity() * 2));
    bigger.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_ = std::move(bigger);
  }

  std::vector<char> bytes_;
};

}  // namespace quorvi::tools::serve
