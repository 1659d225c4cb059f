#include "kvstore/cipher/content_cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVI_AESNI_CODE 1
#endif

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

// The eleven AES-128 round keys, 16 bytes each.
constexpr std::size_t kRoundKeyBytes = 11 * kCipherBlockSize;

#ifdef QUORVI_AESNI_CODE
// AES-128 with the processor's AES instructions. The functions carry their
// own target attribute instead of a global -maes, and are only called once
// hasAesInstructions() said yes, so the binary still runs without them.
#define QUORVI_AESNI __attribute__((target("aes,sse2")))

bool hasAesInstructions() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0;
  }();
  return has;
}

// The round key after `key`: each word is XORed with all the words before it,
// then with the assist's last word, SubWord(RotWord(w3)) XOR the round
// constant.
QUORVI_AESNI inline __m128i nextRoundKey(__m128i key, __m128i assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, _mm_shuffle_epi32(assist, 0xff));
}

// Stores `key` and the round keys after it, one per round constant. The
// assist instruction takes its round constant as an immediate, hence the
// constants as template arguments.
template <int... RoundConstant>
QUORVI_AESNI void storeRoundKeys(__m128i key, __m128i* out, std::integer_sequence<int, RoundConstant...>) {
  _mm_storeu_si128(out++, key);
  ((key = nextRoundKey(key, _mm_aeskeygenassist_si128(key, RoundConstant)), _mm_storeu_si128(out++, key)), ...);
}

// The AES-128 key schedule of `key` into `roundKeys` (kRoundKeyBytes).
QUORVI_AESNI void aesniExpandKey(const std::uint8_t* key, std::uint8_t* roundKeys) {
  storeRoundKeys(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)), reinterpret_cast<__m128i*>(roundKeys),
                 std::integer_sequence<int, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36>{});
}

// The round keys are read straight from the shared schedule (16-byte
// aligned) at each use rather than copied into a local array, which the
// compiler would spill to the stack and leave behind there.
struct AesniRoundKeys {
  const std::uint8_t* bytes;

  QUORVI_AESNI __m128i operator[](int round) const {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes) + round);
  }
};

QUORVI_AESNI inline __m128i aesniEncrypt(AesniRoundKeys keys, __m128i block) {
  block = _mm_xor_si128(block, keys[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) {
    block = _mm_aesenc_si128(block, keys[r]);
  }
  return _mm_aesenclast_si128(block, keys[10]);
}

QUORVI_AESNI inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QUORVI_AESNI inline void store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// block := its AES-128 encryption.
QUORVI_AESNI void aesniEncryptBlock(const std::uint8_t* roundKeys, std::uint8_t* block) {
  store(block, aesniEncrypt({roundKeys}, load(block)));
}

// CFB-128 encipher of `blocks` whole blocks from register `reg`, leaving the
// last enciphered block in `reg`. Each enciphered block is the next register,
// so the blocks go one by one, but the register and round keys stay in
// machine registers across them. Each input block is loaded before its output
// is stored, so in == out works.
QUORVI_AESNI void aesniEncipherBlocks(const std::uint8_t* roundKeys, std::uint8_t* reg,
                                      const std::uint8_t* in, std::uint8_t* out,
                                      std::size_t blocks) {
  const AesniRoundKeys keys{roundKeys};
  __m128i r = load(reg);
  for (; blocks > 0; --blocks, in += kCipherBlockSize, out += kCipherBlockSize) {
    r = _mm_xor_si128(aesniEncrypt(keys, r), load(in));
    store(out, r);
  }
  store(reg, r);
}

// 16 zero bytes, then 16 bytes of ones: a load at 16 - n gives a mask whose
// first n bytes are zero and the rest ones.
alignas(16) constexpr std::uint8_t kEdgeMasks[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// CFB-128 encipher in place of `length` bytes at `position` (the register's
// used bytes, 0 to 15) of `buffer`, whose blocks line up with the stream's
// (`blocks` of them, covering position + length). The first block is XORed
// with what the register holds from `position` on: with position 0 that is
// the register run through AES, else the rest of the key stream it already
// holds. The bytes of the buffer before `position` and after the data are
// masked to zero first, so the first block's leading bytes come out as the
// enciphered bytes the register already holds, and the last block's trailing
// bytes as the key stream not used yet: the final block is the new register
// exactly as the byte-wise loop leaves it.
QUORVI_AESNI void aesniEncipherPadded(const std::uint8_t* roundKeys, std::uint8_t* reg, std::size_t position,
                                      std::size_t length, std::uint8_t* buffer, std::size_t blocks) {
  const AesniRoundKeys keys{roundKeys};
  const std::size_t tail = (position + length) % kCipherBlockSize;
  const __m128i leadMask = load(kEdgeMasks + kCipherBlockSize - position);
  // Ones for the bytes before the end in the last block (all when it is full).
  const __m128i tailMask =
      tail == 0 ? _mm_set1_epi8(-1) : _mm_andnot_si128(load(kEdgeMasks + kCipherBlockSize - tail), _mm_set1_epi8(-1));
  __m128i r = load(reg);
  if (position == 0) r = aesniEncrypt(keys, r);
  __m128i data = _mm_and_si128(load(buffer), leadMask);
  for (std::size_t k = 0;; ++k) {
    if (k + 1 == blocks) data = _mm_and_si128(data, tailMask);
    r = _mm_xor_si128(r, data);
    store(buffer, r);
    if (k + 1 == blocks) break;
    buffer += kCipherBlockSize;
    r = aesniEncrypt(keys, r);
    data = load(buffer);
  }
  store(reg, r);
}

// CFB-128 decipher of `blocks` whole blocks from register `reg`, leaving the
// last enciphered block in `reg`. The registers are `reg` and the enciphered
// blocks themselves, all known up front, so eight blocks go through the AES
// rounds side by side, which keeps the AES unit's pipeline full (the loops
// are unrolled so that the eight stay in machine registers). In place works:
// input block j is read before output block j is stored, and no later read
// touches an earlier output block.
QUORVI_AESNI void aesniDecipherBlocks(const std::uint8_t* roundKeys, std::uint8_t* reg,
                                      const std::uint8_t* in, std::uint8_t* out,
                                      std::size_t blocks) {
  constexpr std::size_t kLanes = 8;
  const AesniRoundKeys keys{roundKeys};
  __m128i previous = load(reg);
  for (; blocks >= kLanes; blocks -= kLanes) {
    __m128i s[kLanes];
    s[0] = _mm_xor_si128(previous, keys[0]);
#pragma GCC unroll 8
    for (std::size_t j = 1; j < kLanes; ++j) {
      s[j] = _mm_xor_si128(load(in + (j - 1) * kCipherBlockSize), keys[0]);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kLanes; ++j) {
        s[j] = _mm_aesenc_si128(s[j], keys[r]);
      }
    }
    previous = load(in + (kLanes - 1) * kCipherBlockSize);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) {
      const __m128i c = load(in + j * kCipherBlockSize);
      store(out + j * kCipherBlockSize, _mm_xor_si128(_mm_aesenclast_si128(s[j], keys[10]), c));
    }
    in += kLanes * kCipherBlockSize;
    out += kLanes * kCipherBlockSize;
  }
  for (; blocks > 0; --blocks, in += kCipherBlockSize, out += kCipherBlockSize) {
    const __m128i c = load(in);
    store(out, _mm_xor_si128(aesniEncrypt(keys, previous), c));
    previous = c;
  }
  store(reg, previous);
}

// AES-128 of `blocks` independent blocks from `in` into `out` (in == out
// works), eight at a time side by side; the rest one by one, which the
// processor still overlaps since no block waits for another.
QUORVI_AESNI void aesniEncryptBlocks(const std::uint8_t* roundKeys, const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) {
  constexpr std::size_t kLanes = 8;
  const AesniRoundKeys keys{roundKeys};
  for (; blocks >= kLanes; blocks -= kLanes) {
    __m128i s[kLanes];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) {
      s[j] = _mm_xor_si128(load(in + j * kCipherBlockSize), keys[0]);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kLanes; ++j) {
        s[j] = _mm_aesenc_si128(s[j], keys[r]);
      }
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) {
      store(out + j * kCipherBlockSize, _mm_aesenclast_si128(s[j], keys[10]));
    }
    in += kLanes * kCipherBlockSize;
    out += kLanes * kCipherBlockSize;
  }
  for (; blocks > 0; --blocks, in += kCipherBlockSize, out += kCipherBlockSize) {
    store(out, aesniEncrypt(keys, load(in)));
  }
}

// Deciphers N blocks at `in` whose registers are `first` and the enciphered
// blocks before each, and returns the last enciphered block (the register of
// the block after them): the N run through the AES rounds side by side, so
// that a short record costs about the latency of one block. Every input block
// is read before the output block at its place is written, so in == out works.
template <std::size_t N>
QUORVI_AESNI inline __m128i aesniDecipherLanes(AesniRoundKeys keys, __m128i first, const std::uint8_t* in,
                                               std::uint8_t* out) {
  __m128i s[N];
  __m128i c[N];
#pragma GCC unroll 4
  for (std::size_t j = 0; j < N; ++j) c[j] = load(in + j * kCipherBlockSize);
  s[0] = _mm_xor_si128(first, keys[0]);
#pragma GCC unroll 4
  for (std::size_t j = 1; j < N; ++j) s[j] = _mm_xor_si128(c[j - 1], keys[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < N; ++j) s[j] = _mm_aesenc_si128(s[j], keys[r]);
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < N; ++j) {
    store(out + j * kCipherBlockSize, _mm_xor_si128(_mm_aesenclast_si128(s[j], keys[10]), c[j]));
  }
  return c[N - 1];
}

// CFB-128 decipher of `blocks` whole blocks at `in`, whose register is
// `first` for the first block and the enciphered block before it for every
// other. The blocks are independent, so they go four at a time side by side
// (a record of up to 64 bytes is one such group).
QUORVI_AESNI void aesniDecipherFrom(const std::uint8_t* roundKeys, const std::uint8_t* first,
                                    const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  const AesniRoundKeys keys{roundKeys};
  __m128i reg = load(first);
  for (; blocks >= 4; blocks -= 4) {
    reg = aesniDecipherLanes<4>(keys, reg, in, out);
    in += 4 * kCipherBlockSize;
    out += 4 * kCipherBlockSize;
  }
  switch (blocks) {
    case 3:
      aesniDecipherLanes<3>(keys, reg, in, out);
      break;
    case 2:
      aesniDecipherLanes<2>(keys, reg, in, out);
      break;
    case 1:
      aesniDecipherLanes<1>(keys, reg, in, out);
      break;
    default:
      break;
  }
}

#undef QUORVI_AESNI
#else
// No AES instruction code for this processor family: OpenSSL's EVP always.
bool hasAesInstructions() { return false; }
void aesniExpandKey(const std::uint8_t*, std::uint8_t*) {}
void aesniEncryptBlock(const std::uint8_t*, std::uint8_t*) {}
void aesniEncipherBlocks(const std::uint8_t*, std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                         std::size_t) {}
void aesniDecipherBlocks(const std::uint8_t*, std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                         std::size_t) {}
void aesniEncipherPadded(const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t, std::uint8_t*, std::size_t) {}
void aesniEncryptBlocks(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void aesniDecipherFrom(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
#endif

}  // namespace

// The key and its AES-128 encryption schedule, shared read-only by every copy
// of a cipher. With the AES instructions the schedule is the round keys,
// which the instructions only read, so every copy encrypts with them
// directly. Otherwise it is an OpenSSL prototype context, which is only ever
// copied (a const use, safe from several threads); each cipher encrypts with
// its own copy of it.
struct ContentCipher::KeySchedule {
  CipherBlock key{};
  bool aesInstructions = false;
  alignas(16) std::uint8_t roundKeys[kRoundKeyBytes]{};
  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> prototype;

  KeySchedule() = default;
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(roundKeys, sizeof roundKeys);
  }
};

void ContentCipher::ContextDeleter::operator()(evp_cipher_ctx_st* context) const {
  EVP_CIPHER_CTX_free(context);  // also wipes the schedule it holds
}

ContentCipher::ContentCipher(std::span<const std::uint8_t> key, AesBlockFunction blockFunction) {
  auto schedule = std::make_shared<KeySchedule>();
  std::copy_n(key.begin(), std::min(key.size(), kCipherBlockSize), schedule->key.begin());
  state_.feedback = schedule->key;
  if (blockFunction == AesBlockFunction::kFastest && hasAesInstructions()) {
    schedule->aesInstructions = true;
    aesniExpandKey(schedule->key.data(), schedule->roundKeys);
    schedule_ = std::move(schedule);
    return;
  }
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

void ContentCipher::encryptBlocksAny(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  if (schedule_->aesInstructions) {
    aesniEncryptBlocks(schedule_->roundKeys, in, out, blocks);
  } else {
    encryptBlocks(in, out, blocks);
  }
}

void ContentCipher::encryptRegister() {
  if (schedule_->aesInstructions) {
    aesniEncryptBlock(schedule_->roundKeys, state_.feedback.data());
  } else {
    encryptBlocks(state_.feedback.data(), state_.feedback.data(), 1);
  }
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
  // calls cannot be batched here. The AES instruction path does them all in
  // one loop; the OpenSSL path makes one call per block.
  if (schedule_->aesInstructions) {
    const std::size_t blocks = (length - i) / kCipherBlockSize;
    aesniEncipherBlocks(schedule_->roundKeys, reg, in + i, out + i, blocks);
    i += blocks * kCipherBlockSize;
  }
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

void ContentCipher::encipherPadded(std::span<std::uint8_t> buffer, std::size_t length) {
  const std::size_t lead = state_.position;
  const std::size_t covered = paddedSize(lead, length);
  if (buffer.size() < covered) {
    throw std::invalid_argument("encipherPadded: buffer of " + std::to_string(buffer.size()) + " bytes for " +
                                std::to_string(length) + " bytes at block offset " + std::to_string(lead));
  }
  if (length == 0) return;
  if (!schedule_->aesInstructions) {
    encipher(buffer.data() + lead, buffer.data() + lead, length);
    return;
  }
  aesniEncipherPadded(schedule_->roundKeys, state_.feedback.data(), lead, length, buffer.data(),
                      covered / kCipherBlockSize);
  state_.position = static_cast<std::uint8_t>((lead + length) % kCipherBlockSize);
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
  // enciphered blocks themselves, all known up front, so the AES instruction
  // path runs several side by side, and the OpenSSL path hands a batch of
  // them to one call. Everything read from `in` is read before the same
  // bytes of `out` are written, which keeps in-place use correct.
  std::size_t blocks = (length - i) / kCipherBlockSize;
  if (schedule_->aesInstructions) {
    aesniDecipherBlocks(schedule_->roundKeys, reg, in + i, out + i, blocks);
    i += blocks * kCipherBlockSize;
    blocks = 0;
  }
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

void ContentCipher::decipherRange(std::span<const std::uint8_t> stream, const CipherBlock& vector,
                                  std::size_t position, std::span<std::uint8_t> out) {
  if (position > stream.size() || out.size() > stream.size() - position) {
    throw std::invalid_argument("decipherRange: " + std::to_string(out.size()) + " bytes at " +
                                std::to_string(position) + " pass the stream's " + std::to_string(stream.size()));
  }
  const std::size_t end = position + out.size();
  // The key stream of the blocks the range touches, a batch at a time: block
  // b's is the AES encryption of the enciphered block before it, read
  // straight from `stream`, or of the vector for the stream's first block.
  alignas(16) std::uint8_t keys[kDecipherBatchBlocks * kCipherBlockSize];
  std::size_t used = 0;
  for (std::size_t block = position - position % kCipherBlockSize; block < end;) {
    const std::size_t count =
        std::min(kDecipherBatchBlocks, (end - block + kCipherBlockSize - 1) / kCipherBlockSize);
    if (block == 0) {
      std::memcpy(keys, vector.data(), kCipherBlockSize);
      std::memcpy(keys + kCipherBlockSize, stream.data(), (count - 1) * kCipherBlockSize);
      encryptBlocksAny(keys, keys, count);
    } else {
      encryptBlocksAny(stream.data() + block - kCipherBlockSize, keys, count);
    }
    used = std::max(used, count * kCipherBlockSize);
    const std::size_t from = std::max(block, position);
    const std::size_t to = std::min(block + count * kCipherBlockSize, end);
    const std::uint8_t* in = stream.data() + from;
    const std::uint8_t* key = keys + (from - block);
    std::uint8_t* o = out.data() + (from - position);
    const std::size_t length = to - from;
    std::size_t i = 0;
    for (; i + kCipherBlockSize <= length; i += kCipherBlockSize) xorBlock(in + i, key + i, o + i);
    if (i + 8 <= length) {
      std::uint64_t a, b;
      std::memcpy(&a, in + i, 8);
      std::memcpy(&b, key + i, 8);
      a ^= b;
      std::memcpy(o + i, &a, 8);
      i += 8;
    }
    for (; i < length; ++i) o[i] = in[i] ^ key[i];
    block += count * kCipherBlockSize;
  }
  // The key stream with the public enciphered bytes gives the plain bytes:
  // it does not stay on the stack.
  wipeBytes({keys, used});
}

std::size_t ContentCipher::decipherCovering(std::span<const std::uint8_t> stream, const CipherBlock& vector,
                                            std::size_t position, std::size_t length, std::span<std::uint8_t> out) {
  if (position > stream.size() || length > stream.size() - position) {
    throw std::invalid_argument("decipherCovering: " + std::to_string(length) + " bytes at " +
                                std::to_string(position) + " pass the stream's " + std::to_string(stream.size()));
  }
  const std::size_t lead = position % kCipherBlockSize;
  const std::size_t first = position - lead;
  const std::size_t covered = std::min((lead + length + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize,
                                       stream.size() - first);
  if (out.size() < covered) {
    throw std::invalid_argument("decipherCovering: output of " + std::to_string(out.size()) + " bytes for " +
                                std::to_string(covered));
  }
  const std::size_t whole = covered / kCipherBlockSize;
  if (schedule_->aesInstructions && whole * kCipherBlockSize == covered) {
    // The common case: whole blocks, straight from the mapping into `out`.
    const std::uint8_t* reg = first == 0 ? vector.data() : stream.data() + first - kCipherBlockSize;
    aesniDecipherFrom(schedule_->roundKeys, reg, stream.data() + first, out.data(), whole);
    return lead;
  }
  decipherRange(stream, vector, first, out.first(covered));
  return lead;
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

bool ContentCipher::usesAesInstructions() const { return schedule_->aesInstructions; }

void wipeBytes(std::span<std::uint8_t> bytes) {
  // explicit_bzero is memset that the compiler keeps: for the short records
  // wiped after every read it costs a fraction of OPENSSL_cleanse.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

CipherBlock freshVector() {
  CipherBlock vector{};
  // The kernel's generator directly: OpenSSL's generator, on its first use in
  // a process, sets itself up for about 4 ms (providers, seeding), which the
  // first write of a new encrypted store paid.
  std::size_t filled = 0;
  while (filled < vector.size()) {
    const ssize_t got = ::getrandom(vector.data() + filled, vector.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == ENOSYS) {
      break;
    } else {
      const std::string reason = got < 0 ? std::strerror(errno) : "no bytes";
      throw std::runtime_error("the secure random source gave no fresh vector: getrandom: " + reason);
    }
  }
  if (filled == vector.size()) return vector;
  if (RAND_bytes(vector.data(), static_cast<int>(vector.size())) != 1) {
    failCrypto("the secure random source gave no fresh vector");
  }
  return vector;
}

}  // namespace quorvi::kvstore
