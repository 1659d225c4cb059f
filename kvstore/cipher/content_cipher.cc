#include "kvstore/cipher/content_cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvi::kvstore {
namespace {

// Blocks deciphered per AES call: enough to keep the hardware pipeline busy
// and amortise the call, small enough for a stack buffer.
constexpr std::size_t kDecipherBatchBlocks = 64;

// Upper bound of blocks per EVP call, keeping the byte count within an int.
constexpr std::size_t kMaxBlocksPerCall = std::size_t{1} << 20;

// The reason OpenSSL queued for its last failure. The queue holds library
// error codes only, never key or data bytes.
std::string openSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "no reason given";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

[[noreturn]] void failCrypto(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + openSslReason());
}

// out := a XOR b for one 16-byte block, two machine words at a time. The
// memcpy loads and stores need no alignment and compile to plain moves; all
// loads happen before the stores, so out may equal a or b.
inline void xorBlock(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  a0 ^= b0;
  a1 ^= b1;
  std::memcpy(out, &a0, 8);
  std::memcpy(out + 8, &a1, 8);
}

void checkPosition(const CipherState& state) {
  if (state.position >= kCipherBlockSize) {
    throw std::invalid_argument("cipher state position " + std::to_string(state.position) +
                                " is outside 0..15");
  }
}

void checkSizes(const char* operation, std::size_t in, std::size_t out) {
  if (in != out) {
    throw std::invalid_argument(std::string(operation) + ": output of " + std::to_string(out) +
                                " bytes for input of " + std::to_string(in) + " bytes");
  }
}

}  // namespace

// The key and its AES-128 encryption schedule, shared read-only by every copy
// of a cipher. The prototype context is only ever copied (a const use, safe
// from several threads); each cipher encrypts with its own copy of it.
struct ContentCipher::KeySchedule {
  CipherBlock key{};
  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> prototype;

  KeySchedule() = default;
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule() { OPENSSL_cleanse(key.data(), key.size()); }
};

void ContentCipher::ContextDeleter::operator()(evp_cipher_ctx_st* context) const {
  EVP_CIPHER_CTX_free(context);  // also wipes the schedule it holds
}

ContentCipher::ContentCipher(std::span<const std::uint8_t> key) {
  auto schedule = std::make_shared<KeySchedule>();
  std::copy_n(key.begin(), std::min(key.size(), kCipherBlockSize), schedule->key.begin());
  schedule->prototype.reset(EVP_CIPHER_CTX_new());
  if (!schedule->prototype) {
    failCrypto("cannot allocate an AES-128 context");
  }
  // Electronic codebook with no padding is the bare block function: one
  // 16-byte block in, its encryption out, for any number of whole blocks.
  if (EVP_EncryptInit_ex(schedule->prototype.get(), EVP_aes_128_ecb(), nullptr,
                         schedule->key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(schedule->prototype.get(), 0) != 1) {
    failCrypto("cannot set up the AES-128 key schedule");
  }
  state_.feedback = schedule->key;
  schedule_ = std::move(schedule);
}

ContentCipher::ContentCipher(const ContentCipher& other)
    : schedule_(other.schedule_), state_(other.state_) {}

ContentCipher& ContentCipher::operator=(const ContentCipher& other) {
  if (schedule_ != other.schedule_) {
    schedule_ = other.schedule_;
    context_.reset();
  }
  state_ = other.state_;
  return *this;
}

ContentCipher::ContentCipher(ContentCipher&& other) noexcept = default;
ContentCipher& ContentCipher::operator=(ContentCipher&& other) noexcept = default;

ContentCipher::~ContentCipher() {
  // The register holds the key itself after resetToKey.
  OPENSSL_cleanse(state_.feedback.data(), state_.feedback.size());
}

void ContentCipher::resetToVector(std::span<const std::uint8_t, kCipherBlockSize> vector) {
  std::copy(vector.begin(), vector.end(), state_.feedback.begin());
  state_.position = 0;
}

void ContentCipher::resetToKey() {
  state_.feedback = schedule_->key;
  state_.position = 0;
}

evp_cipher_ctx_st* ContentCipher::context() {
  if (!context_) {
    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> own(EVP_CIPHER_CTX_new());
    if (!own || EVP_CIPHER_CTX_copy(own.get(), schedule_->prototype.get()) != 1) {
      failCrypto("cannot copy the AES-128 context");
    }
    context_ = std::move(own);
  }
  return context_.get();
}

void ContentCipher::encryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  evp_cipher_ctx_st* const ctx = context();
  while (blocks > 0) {
    const std::size_t count = std::min(blocks, kMaxBlocksPerCall);
    const int bytes = static_cast<int>(count * kCipherBlockSize);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in, bytes) != 1 || written != bytes) {
      failCrypto("AES-128 block encryption failed");
    }
    in += bytes;
    out += bytes;
    blocks -= count;
  }
}

void ContentCipher::encryptRegister() {
  encryptBlocks(state_.feedback.data(), state_.feedback.data(), 1);
}

void ContentCipher::encipher(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  std::uint8_t* const reg = state_.feedback.data();
  std::size_t pos = state_.position;
  std::size_t i = 0;
  // Use up the register already started.
  for (; pos != 0 && i < length; ++i) {
    const std::uint8_t c = in[i] ^ reg[pos];
    reg[pos] = c;
    out[i] = c;
    pos = (pos + 1) % kCipherBlockSize;
  }
  // Whole blocks. Each enciphered block is the next register, so the AES
  // calls cannot be batched here.
  for (; length - i >= kCipherBlockSize; i += kCipherBlockSize) {
    encryptRegister();
    xorBlock(in + i, reg, reg);
    std::memcpy(out + i, reg, kCipherBlockSize);
  }
  // A final partial block leaves the register part used.
  if (i < length) {
    encryptRegister();
    for (; i < length; ++i, ++pos) {
      const std::uint8_t c = in[i] ^ reg[pos];
      reg[pos] = c;
      out[i] = c;
    }
  }
  state_.position = static_cast<std::uint8_t>(pos);
}

void ContentCipher::decipher(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  std::uint8_t* const reg = state_.feedback.data();
  std::size_t pos = state_.position;
  std::size_t i = 0;
  for (; pos != 0 && i < length; ++i) {
    const std::uint8_t c = in[i];
    out[i] = c ^ reg[pos];
    reg[pos] = c;
    pos = (pos + 1) % kCipherBlockSize;
  }
  // Whole blocks. The registers they need are the current one and the
  // enciphered blocks themselves, all known up front, so a batch of them goes
  // through AES in one call. Everything read from `in` is read before the
  // same bytes of `out` are written, which keeps in-place use correct.
  std::size_t blocks = (length - i) / kCipherBlockSize;
  while (blocks > 0) {
    const std::size_t count = std::min(blocks, kDecipherBatchBlocks);
    alignas(16) std::uint8_t stream[kDecipherBatchBlocks * kCipherBlockSize];
    std::memcpy(stream, reg, kCipherBlockSize);
    std::memcpy(stream + kCipherBlockSize, in + i, (count - 1) * kCipherBlockSize);
    encryptBlocks(stream, stream, count);
    std::memcpy(reg, in + i + (count - 1) * kCipherBlockSize, kCipherBlockSize);
    for (std::size_t k = 0; k < count; ++k, i += kCipherBlockSize) {
      xorBlock(in + i, stream + k * kCipherBlockSize, out + i);
    }
    blocks -= count;
  }
  if (i < length) {
    encryptRegister();
    for (; i < length; ++i, ++pos) {
      const std::uint8_t c = in[i];
      out[i] = c ^ reg[pos];
      reg[pos] = c;
    }
  }
  state_.position = static_cast<std::uint8_t>(pos);
}

void ContentCipher::encipher(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  checkSizes("encipher", in.size(), out.size());
  encipher(in.data(), out.data(), in.size());
}

void ContentCipher::decipher(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  checkSizes("decipher", in.size(), out.size());
  decipher(in.data(), out.data(), in.size());
}

void ContentCipher::encipher(std::span<std::uint8_t> data) {
  encipher(data.data(), data.data(), data.size());
}

void ContentCipher::decipher(std::span<std::uint8_t> data) {
  decipher(data.data(), data.data(), data.size());
}

void ContentCipher::restoreState(const CipherState& state) {
  checkPosition(state);
  state_ = state;
}

ContentCipher ContentCipher::copyAt(const CipherState& state) const {
  checkPosition(state);
  ContentCipher copy(*this);
  copy.state_ = state;
  return copy;
}

std::string ContentCipher::keyAsReported() const {
  const CipherBlock& key = schedule_->key;
  const auto end = std::find(key.begin(), key.end(), std::uint8_t{0});
  return std::string(key.begin(), end);
}

const CipherBlock& ContentCipher::keyBytes() const { return schedule_->key; }

CipherBlock freshVector() {
  CipherBlock vector{};
  if (RAND_bytes(vector.data(), static_cast<int>(vector.size())) != 1) {
    failCrypto("the secure random source gave no fresh vector");
  }
  return vector;
}

}  // namespace quorvi::kvstore
