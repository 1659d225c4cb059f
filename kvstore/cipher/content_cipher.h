#pragma once
// The content cipher of encrypted key-value stores: AES-128 in CFB mode with
// 128-bit feedback (CFB-128), whose feedback register and position within the
// register are carried from one call to the next, so that a store's content is
// one continuous stream no matter how it is cut into calls. The state can be
// saved at any byte and a copy set to it deciphers from there on, which lets a
// reader decipher one record in the middle of the content without moving the
// store's own cipher.
//
// The AES block function is our own AES-NI code where the processor has the
// AES instructions (checked once at run time; the binary needs no special
// compiler flag and runs on processors without them), and OpenSSL's EVP
// otherwise. Both give the same bytes; the feedback loop is ours. Nothing here
// logs, and no error message carries key, register or data bytes.
//
// Thread-safety: a ContentCipher is not thread-safe; guard each object by its
// owner's lock. Distinct objects, copies of one another included, may be used
// on different threads at the same time: copies share only immutable data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace quorvi::kvstore {

inline constexpr std::size_t kCipherBlockSize = 16;

// One AES block: a key, a vector or the feedback register.
using CipherBlock = std::array<std::uint8_t, kCipherBlockSize>;

// Where a cipher stands in its stream: `position` bytes (0 to 15) of the
// register `feedback` have been used. With position 0 the register holds the
// vector or the last enciphered block, not yet run through AES.
struct CipherState {
  std::uint8_t position = 0;
  CipherBlock feedback{};

  friend bool operator==(const CipherState&, const CipherState&) = default;
};

// Which AES block function a cipher runs. kFastest takes the AES
// instructions when the processor has them and OpenSSL's EVP otherwise;
// kOpenSsl always takes OpenSSL's EVP, so that tests can check that both give
// the same bytes.
enum class AesBlockFunction { kFastest, kOpenSsl };

// AES-128-CFB128 over a stream whose state persists across calls.
//
// Copies are cheap: they share the immutable key schedule and copy the 17
// bytes of state. With the AES instructions that is all a copy needs; with
// OpenSSL's EVP a copy builds its own block-cipher context when it first
// needs an AES block. A moved-from cipher may only be assigned to or
// destroyed.
class ContentCipher {
 public:
  // Keys the cipher with the first 16 bytes of `key`; a shorter key is
  // followed by zero bytes, bytes after the 16th are ignored (any length,
  // empty included, is accepted). The register starts as the 16 key bytes,
  // at position 0. Throws std::runtime_error if OpenSSL, when it is the block
  // function, cannot set up the key schedule.
  explicit ContentCipher(std::span<const std::uint8_t> key,
                         AesBlockFunction blockFunction = AesBlockFunction::kFastest);

  ContentCipher(const ContentCipher& other);
  ContentCipher& operator=(const ContentCipher& other);
  ContentCipher(ContentCipher&& other) noexcept;
  ContentCipher& operator=(ContentCipher&& other) noexcept;
  ~ContentCipher();

  // Starts a new stream: position 0, register := `vector`.
  void resetToVector(std::span<const std::uint8_t, kCipherBlockSize> vector);

  // Starts a new stream with the key bytes as its vector: position 0,
  // register := the 16 stored key bytes.
  void resetToKey();

  // Enciphers `length` bytes from `in` into `out`, continuing the stream from
  // the current state and leaving the cipher at the state after the last
  // byte. `in == out` (in place) is allowed; other overlap is not. A zero
  // length changes nothing. Throws std::runtime_error if the AES block
  // function fails (the state is then unspecified).
  void encipher(const std::uint8_t* in, std::uint8_t* out, std::size_t length);

  // The inverse of encipher, with the same contract: after the same starting
  // state, deciphering the enciphered bytes gives back the plain bytes and
  // leaves the cipher at the same state as enciphering did.
  void decipher(const std::uint8_t* in, std::uint8_t* out, std::size_t length);

  // Where the next byte of the stream falls within its AES block (0 to 15).
  [[nodiscard]] std::size_t blockOffset() const { return state_.position; }

  // The buffer encipherPadded needs for `length` bytes at block offset
  // `offset`: whole blocks from the block start.
  [[nodiscard]] static constexpr std::size_t paddedSize(std::size_t offset, std::size_t length) {
    return (offset + length + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
  }

  // Enciphers in place the `length` plain bytes that lie at blockOffset() in
  // `buffer`, continuing the stream exactly as encipher() does, and leaves
  // the cipher at the same state. `buffer` must hold
  // paddedSize(blockOffset(), length) bytes (std::invalid_argument
  // otherwise); the bytes around the range may be overwritten. The buffer's
  // blocks line up with the stream's, so with the AES instructions the
  // partial blocks at both ends need no byte-wise loop: the cheapest way to
  // encipher one short record. Whatever the buffer holds afterwards (the
  // enciphered bytes, and after them key stream not used yet) is the
  // caller's to wipe.
  void encipherPadded(std::span<std::uint8_t> buffer, std::size_t length);

  // Span forms. The two-span forms require `out.size() == in.size()` and
  // throw std::invalid_argument otherwise; the one-span forms work in place.
  void encipher(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  void decipher(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  void encipher(std::span<std::uint8_t> data);
  void decipher(std::span<std::uint8_t> data);

  // Deciphers `out.size()` bytes at `position` of a stream that was
  // enciphered from its first byte under `vector`, whose enciphered bytes are
  // `stream` (at least position + out.size() of them), into `out`. No cipher
  // state is needed: the register of each block is the enciphered block
  // before it (`vector` for the first), so the AES blocks the range touches
  // all run side by side. This cipher's own state does not move. Throws
  // std::invalid_argument when the range passes the end of `stream`, and
  // std::runtime_error if the AES block function fails.
  void decipherRange(std::span<const std::uint8_t> stream, const CipherBlock& vector, std::size_t position,
                     std::span<std::uint8_t> out);

  // The same for the whole blocks that hold the range: deciphers stream bytes
  // from the block boundary at or before `position` up to the end of the
  // block holding the range's last byte (or the end of `stream`, whichever
  // comes first) into `out`, and returns where `position` lies in `out`
  // (position % 16). `out` must hold `length + 31` bytes. Costs less than
  // decipherRange for short ranges: nothing is deciphered aside and copied.
  std::size_t decipherCovering(std::span<const std::uint8_t> stream, const CipherBlock& vector,
                               std::size_t position, std::size_t length, std::span<std::uint8_t> out);

  // The current state, to be handed to restoreState or copyAt later.
  [[nodiscard]] CipherState saveState() const { return state_; }

  // Moves this cipher to `state`. Throws std::invalid_argument if
  // `state.position` is 16 or more (such a state is never saved).
  void restoreState(const CipherState& state);

  // A cipher with the same key standing at `state`; this cipher does not
  // move. Throws std::invalid_argument as restoreState does.
  [[nodiscard]] ContentCipher copyAt(const CipherState& state) const;

  // The stored key bytes up to, not including, the first zero byte (all 16
  // when there is none): the key as the cipher reports it back for
  // comparison. Two keys that differ only in trailing zero bytes or beyond
  // the 16th byte report the same.
  [[nodiscard]] std::string keyAsReported() const;

  // The 16 stored key bytes (zero-padded).
  [[nodiscard]] const CipherBlock& keyBytes() const;

  // Whether this cipher runs the processor's AES instructions rather than
  // OpenSSL's EVP.
  [[nodiscard]] bool usesAesInstructions() const;

 private:
  struct KeySchedule;
  struct ContextDeleter {
    void operator()(evp_cipher_ctx_st* context) const;
  };

  // Replaces the register by its AES-128 encryption.
  void encryptRegister();
  // AES-128-encrypts `blocks` whole blocks from `in` into `out` in one
  // OpenSSL call.
  void encryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
  // The same with whichever block function this cipher runs.
  void encryptBlocksAny(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
  // This object's own OpenSSL context, built from the shared one on first
  // use (never with the AES instructions).
  evp_cipher_ctx_st* context();

  std::shared_ptr<const KeySchedule> schedule_;
  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> context_;
  CipherState state_;
};

// Zeroes `bytes` in a way the compiler does not drop as a dead store: for
// deciphered bytes and key material that must not outlive their use.
void wipeBytes(std::span<std::uint8_t> bytes);

// Wipes `bytes` (wipeBytes) when the scope ends, by return or by exception.
struct WipeOnExit {
  std::span<std::uint8_t> bytes;

  explicit WipeOnExit(std::span<std::uint8_t> wiped) : bytes(wiped) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipeBytes(bytes); }
};

// 16 bytes from the operating system's secure random source (getrandom(2),
// which waits until the kernel's generator is seeded; OpenSSL's RAND_bytes
// where the kernel lacks the call), for a new stream's vector. Throws
// std::runtime_error if the source fails; never returns predictable bytes.
[[nodiscard]] CipherBlock freshVector();

}  // namespace quorvi::kvstore
