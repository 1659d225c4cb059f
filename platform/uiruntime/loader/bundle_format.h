#pragma once
// The two layouts of the application bundle file (main.jsbundle).
//
// The first 12 bytes are the header; only its first word decides the layout:
// 0xFB0BD1E5 (bytes E5 D1 0B FB) marks an indexed bundle, anything else a plain
// bundle, whose whole content is one program.
//
// Indexed bundle, all integers unsigned 32-bit little-endian:
//
//   offset          size    field
//   0               4       magic 0xFB0BD1E5
//   4               4       N, entries in the module table
//   8               4       S, start-up code size including one terminating byte (>= 1)
//   12              8 * N   module table: entry i = { offset from the end of the
//                           table, length including one terminating byte };
//                           length 0 means there is no module i
//   12 + 8N         S       start-up code: S - 1 bytes of program text, then the terminator
//   12 + 8N + off_i len_i   module i: len_i - 1 bytes of program text, then the terminator
//
// The terminating bytes are never read; readers take one byte less than each
// stored size. Module i is known to the engine as "<i>.js".

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvi::uiruntime {

inline constexpr std::uint32_t kIndexedBundleMagic = 0xFB0BD1E5;
inline constexpr std::size_t kBundleHeaderSize = 12;
inline constexpr std::size_t kModuleTableEntrySize = 8;

// The little-endian 32-bit word at `bytes[offset]`. Precondition: 4 bytes there.
[[nodiscard]] inline std::uint32_t readWord(std::span<const std::uint8_t> bytes,
                                            std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// Appends `word` little-endian.
template <typename Buffer>
void appendWord(Buffer& out, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<typename Buffer::value_type>((word >> shift) & 0xFF));
  }
}

// True when `bytes` holds a whole header whose first word is the indexed magic.
[[nodiscard]] inline bool isIndexedBundle(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kBundleHeaderSize && readWord(bytes, 0) == kIndexedBundleMagic;
}

}  // namespace quorvi::uiruntime
