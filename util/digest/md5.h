#pragma once
// MD5 (RFC 1321), used only to derive file names from identifiers and keys; it
// protects nothing. Backed by OpenSSL's libcrypto.
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvi::digest {

using Md5Digest = std::array<std::uint8_t, 16>;

// The 16-byte digest of `bytes`.
[[nodiscard]] Md5Digest md5(std::span<const std::uint8_t> bytes);

// The digest of every byte of `bytes` (NUL bytes included) as 32 lower-case
// hexadecimal digits, first digest byte first.
[[nodiscard]] std::string md5Hex(std::string_view bytes);

}  // namespace quorvi::digest
