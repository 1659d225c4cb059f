/*
 * Computes MD5 digests with OpenSSL's one-shot EVP_Digest, raw or as lowercase hex text.
 */
#include "util/digest/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvi::digest {

Md5Digest md5(std::span<const std::uint8_t> bytes) {
  Md5Digest out{};
  unsigned int length = 0;
  // Throws rather than return a partly filled digest when OpenSSL fails or writes a length other
  // than the array's size.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != out.size()) {
    throw std::runtime_error("md5: EVP_Digest failed");
  }
  return out;
}

std::string md5Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Md5Digest d = md5({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  std::string hex;
  hex.reserve(32);
  // Each byte gives two digits, high nibble first: 0xA3 becomes "a3".
  for (std::uint8_t b : d) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0f]);
  }
  return hex;
}

}  // namespace quorvi::digest
