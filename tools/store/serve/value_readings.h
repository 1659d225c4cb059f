#pragma once
// A stored value as each typed getter of the store reads it: getBoolean,
// getNumber, getString and getBuffer. A getter that cannot decode the value
// reads nothing, exactly as the store's own getter returns nothing; the view
// shows every reading side by side, since the bytes do not say which setter
// wrote them.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvi::tools::serve {

struct ValueReadings {
  std::size_t storedSize = 0;           // the stored value bytes, without an expire stamp
  std::optional<bool> boolean;          // getBoolean
  std::optional<std::string> number;    // getNumber, as JavaScript prints the double
  std::optional<std::string> text;      // getString (well-formed UTF-8 only)
  std::optional<std::string> bytesHex;  // getBuffer, lowercase hex
  std::size_t textLength = 0;           // bytes of the whole text, when there is one
  std::size_t bytesLength = 0;          // bytes getBuffer returns, when it decodes
  // Whether text or bytesHex was cut to the preview limit.
  bool truncated = false;
};

// Reads `value` with every getter. Text longer than `previewBytes` bytes is cut
// at a character boundary at or below the limit, and hex after `previewBytes`
// bytes; 0 keeps everything.
[[nodiscard]] ValueReadings readAsGetters(std::span<const std::uint8_t> value, std::size_t previewBytes);

}  // namespace quorvi::tools::serve
