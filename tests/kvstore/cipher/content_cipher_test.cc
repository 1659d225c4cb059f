#include "kvstore/cipher/content_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorvi::kvstore {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

CipherBlock block(const std::string& hex) {
  const Bytes bytes = fromHex(hex);
  CipherBlock out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Bytes randomBytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(length);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

Bytes encipherAll(ContentCipher cipher, const Bytes& plain) {
  Bytes out(plain.size());
  cipher.encipher(plain, out);
  return out;
}

// NIST SP 800-38A, appendix F.3.13 (CFB128-AES128.Encrypt) and F.3.14
// (CFB128-AES128.Decrypt): the same key, vector and four blocks both ways.
const char* const kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kNistVector = "000102030405060708090a0b0c0d0e0f";
const char* const kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
const char* const kNistCipher =
    "3b3fd92eb72dad20333449f8e83cfb4a"
    "c8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4df"
    "c04b05357c5d1c0eeac4c66f9ff7f2e6";

// Both block functions: the AES instructions (where the processor has them)
// and OpenSSL's EVP.
class ContentCipherBlockFunctionTest : public testing::TestWithParam<AesBlockFunction> {};

INSTANTIATE_TEST_SUITE_P(BothBlockFunctions, ContentCipherBlockFunctionTest,
                         testing::Values(AesBlockFunction::kFastest, AesBlockFunction::kOpenSsl),
                         [](const testing::TestParamInfo<AesBlockFunction>& param) {
                           return param.param == AesBlockFunction::kOpenSsl ? "OpenSsl" : "Fastest";
                         });

TEST_P(ContentCipherBlockFunctionTest, NistCfb128KnownAnswers) {
  ContentCipher cipher(fromHex(kNistKey), GetParam());
  const Bytes plain = fromHex(kNistPlain);
  const Bytes enciphered = fromHex(kNistCipher);
  const CipherState afterLastBlock{0, block("c04b05357c5d1c0eeac4c66f9ff7f2e6")};

  cipher.resetToVector(block(kNistVector));
  Bytes out(plain.size());
  cipher.encipher(plain, out);
  EXPECT_EQ(toHex(out), kNistCipher);
  // After whole blocks the register holds the last enciphered block, unused.
  EXPECT_EQ(cipher.saveState(), afterLastBlock);

  cipher.resetToVector(block(kNistVector));
  cipher.decipher(enciphered, out);
  EXPECT_EQ(toHex(out), kNistPlain);
  EXPECT_EQ(cipher.saveState(), afterLastBlock);
}

// Any range of a stream deciphers on its own, from the enciphered bytes and
// the vector alone: every start in the first blocks and lengths across block
// and batch boundaries, against the plain bytes the stream was made from.
TEST_P(ContentCipherBlockFunctionTest, RangesDecipherWithoutACarriedState) {
  const Bytes plain = randomBytes(3000, 41);
  ContentCipher cipher(randomBytes(16, 42), GetParam());
  const CipherBlock vector = block("0f0e0d0c0b0a09080706050403020100");
  cipher.resetToVector(vector);
  const Bytes stream = encipherAll(cipher, plain);
  const CipherState before = cipher.saveState();
  const std::size_t kLengths[] = {0, 1, 15, 16, 17, 45, 300, 1024, 1040, 2500};
  for (std::size_t position = 0; position < 70; ++position) {
    for (std::size_t length : kLengths) {
      SCOPED_TRACE(std::to_string(position) + "+" + std::to_string(length));
      Bytes out(length, 0xee);
      cipher.decipherRange(stream, vector, position, out);
      ASSERT_EQ(out, Bytes(plain.begin() + static_cast<long>(position),
                           plain.begin() + static_cast<long>(position + length)));
    }
  }
  // The covering form: the whole blocks around the range, up to the stream's
  // end, the range at the offset it returns.
  for (std::size_t position : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{1000},
                               stream.size() - 40, stream.size() - 17, stream.size() - 1}) {
    for (std::size_t length : {std::size_t{1}, std::size_t{11}, std::size_t{17}, std::size_t{45}, std::size_t{64},
                               std::size_t{100}}) {
      if (length > stream.size() - position) continue;
      SCOPED_TRACE("covering " + std::to_string(position) + "+" + std::to_string(length));
      Bytes out(length + 31, 0xee);
      const std::size_t at = cipher.decipherCovering(stream, vector, position, length, out);
      ASSERT_EQ(at, position % 16);
      const std::size_t end = std::min(stream.size(), (position + length + 15) / 16 * 16);
      ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(end - (position - at))),
                Bytes(plain.begin() + static_cast<long>(position - at), plain.begin() + static_cast<long>(end)));
    }
  }
  Bytes small(10);
  EXPECT_THROW((void)cipher.decipherCovering(stream, vector, 0, 1, small), std::invalid_argument);

  Bytes tail(1);
  cipher.decipherRange(stream, vector, stream.size() - 1, tail);
  EXPECT_EQ(tail[0], plain.back());
  EXPECT_EQ(cipher.saveState(), before);
  EXPECT_THROW(cipher.decipherRange(stream, vector, stream.size(), tail), std::invalid_argument);
  Bytes pastEnd(2);
  EXPECT_THROW(cipher.decipherRange(stream, vector, stream.size() - 1, pastEnd), std::invalid_argument);
}

// A record enciphered in a buffer whose blocks line up with the stream's
// gives the bytes and the state that encipher() gives, whatever the buffer
// held around it: every block offset the stream can stand at (reached by a
// first piece), lengths within one block, across one and across several, and
// pieces in a row, so that each starts from the register the last one left.
TEST_P(ContentCipherBlockFunctionTest, PaddedRecordsMatchTheStream) {
  const Bytes plain = randomBytes(400, 61);
  ContentCipher start(randomBytes(16, 62), GetParam());
  start.resetToVector(block("0123456789abcdeffedcba9876543210"));
  const Bytes whole = encipherAll(start, plain);
  const std::size_t kLengths[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 46, 47, 64, 100};
  for (std::size_t first = 0; first < 16; ++first) {
    for (std::size_t length : kLengths) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(length) + ", twice");
      ContentCipher cipher = start;
      Bytes out(plain.size());
      cipher.encipher(plain.data(), out.data(), first);
      std::size_t at = first;
      for (int piece = 0; piece < 2; ++piece) {
        const std::size_t lead = cipher.blockOffset();
        ASSERT_EQ(lead, at % 16);
        Bytes buffer(ContentCipher::paddedSize(lead, length), 0xa5);
        std::copy_n(plain.begin() + static_cast<long>(at), length, buffer.begin() + static_cast<long>(lead));
        cipher.encipherPadded(buffer, length);
        std::copy_n(buffer.begin() + static_cast<long>(lead), length, out.begin() + static_cast<long>(at));
        at += length;
      }
      ContentCipher reference = start;
      Bytes expected(at);
      reference.encipher(plain.data(), expected.data(), at);
      ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(at)), expected);
      ASSERT_EQ(Bytes(whole.begin(), whole.begin() + static_cast<long>(at)), expected);
      ASSERT_EQ(cipher.saveState(), reference.saveState());
    }
  }
  ContentCipher cipher = start;
  cipher.encipher(plain.data(), Bytes(5).data(), 5);
  Bytes tooSmall(ContentCipher::paddedSize(5, 20) - 1);
  const CipherState before = cipher.saveState();
  EXPECT_THROW(cipher.encipherPadded(tooSmall, 20), std::invalid_argument);
  EXPECT_EQ(cipher.saveState(), before);
}

// Calls `piece(at, length)` for consecutive pieces of [from, to) whose
// lengths are drawn below `maxPiece`, empty pieces included.
template <typename Piece>
void inPieces(std::mt19937& rng, std::size_t from, std::size_t to, std::size_t maxPiece,
              Piece piece) {
  for (std::size_t at = from; at < to;) {
    const std::size_t length = std::min<std::size_t>(rng() % maxPiece, to - at);
    piece(at, length);
    at += length;
  }
}

// The AES instruction path gives the same bytes and states as OpenSSL's EVP:
// random keys and vectors, every length up to 300 and a few long ones, cut
// into random pieces. Both directions are checked, the deciphering on copies
// made at a state saved at a random byte (mostly mid-block), and the long
// pieces of the long runs cross the 64-block decipher batches.
TEST(ContentCipherTest, AesInstructionsMatchOpenSsl) {
  if (!ContentCipher(Bytes(16, 1)).usesAesInstructions()) {
    GTEST_SKIP() << "the processor has no AES instructions";
  }
  ASSERT_FALSE(ContentCipher(Bytes(16, 1), AesBlockFunction::kOpenSsl).usesAesInstructions());

  std::vector<std::size_t> lengths(301);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {1024, 1024 + 16 * 64 + 9, 9000});
  std::mt19937 rng(51);
  for (std::size_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Bytes key = randomBytes(16, rng());
    const Bytes plain = randomBytes(length, rng());
    ContentCipher fast(key);
    ContentCipher portable(key, AesBlockFunction::kOpenSsl);
    const CipherBlock vector = freshVector();
    fast.resetToVector(vector);
    portable.resetToVector(vector);

    // Enciphering, with the same pieces on both, to a cut where a reader
    // will start and on to the end.
    const std::size_t cut = rng() % (length + 1);
    Bytes fastOut(length);
    Bytes portableOut(length);
    CipherState atCut;
    const auto encipherPiece = [&](std::size_t at, std::size_t piece) {
      fast.encipher(plain.data() + at, fastOut.data() + at, piece);
      portable.encipher(plain.data() + at, portableOut.data() + at, piece);
      ASSERT_EQ(fast.saveState(), portable.saveState());
    };
    inPieces(rng, 0, cut, 40, encipherPiece);
    atCut = fast.saveState();
    inPieces(rng, cut, length, 40, encipherPiece);
    ASSERT_EQ(toHex(fastOut), toHex(portableOut));

    // Deciphering from the cut, in place, each path in its own pieces.
    const Bytes expected(plain.begin() + static_cast<std::ptrdiff_t>(cut), plain.end());
    for (const ContentCipher* path : {&fast, &portable}) {
      ContentCipher reader = path->copyAt(atCut);
      Bytes data(fastOut.begin() + static_cast<std::ptrdiff_t>(cut), fastOut.end());
      inPieces(rng, 0, data.size(), 2100, [&](std::size_t at, std::size_t piece) {
        reader.decipher(std::span(data).subspan(at, piece));
      });
      ASSERT_EQ(toHex(data), toHex(expected));
      ASSERT_EQ(reader.saveState(), portable.saveState());
    }
  }
}

// The openssl command line is an independent implementation of the same mode.
// Lengths cross the partial-block paths and the batched decipher of long runs;
// one row uses the key bytes as the vector, as a freshly built cipher does.
TEST(ContentCipherTest, MatchesOpensslCommandLine) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the openssl command is not installed";
  }
  const test_support::TempDir temp;
  const std::filesystem::path& dir = temp.path();

  struct Case {
    std::size_t length;
    bool keyAsVector;
  } cases[] = {{1, false}, {15, false}, {33, true}, {1024, false}, {5000, false}, {70001, true}};
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const Bytes key = randomBytes(16, seed++);
    const Bytes plain = randomBytes(c.length, seed++);
    ContentCipher cipher(key);
    CipherBlock vector = cipher.keyBytes();
    if (!c.keyAsVector) {
      vector = block(toHex(randomBytes(16, seed++)));
      cipher.resetToVector(vector);
    }
    const Bytes ours = encipherAll(cipher, plain);

    const auto in = dir / "plain";
    const auto out = dir / "enciphered";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()),
               static_cast<std::streamsize>(plain.size()));
    const std::string command = "openssl enc -aes-128-cfb -nopad -K " + toHex(key) + " -iv " +
                                toHex(vector) + " -in " + in.string() + " -out " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream result(out, std::ios::binary);
    const Bytes theirs{std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
    EXPECT_EQ(toHex(ours), toHex(theirs));

    Bytes back(ours.size());
    cipher.decipher(ours, back);
    EXPECT_EQ(back, plain);
  }
}

// Cutting the stream into pieces anywhere gives the same bytes and the same
// final state as one call, for both directions: every pair of first and second
// piece lengths from 0 to 40 (so every cut around the first two block
// boundaries), the rest in a third piece.
TEST(ContentCipherTest, PiecesContinueTheStream) {
  const Bytes plain = randomBytes(100, 7);
  ContentCipher start(randomBytes(16, 8));
  start.resetToVector(block("00112233445566778899aabbccddeeff"));
  Bytes whole(plain.size());
  ContentCipher oneCall = start;
  oneCall.encipher(plain, whole);
  const CipherState finalState = oneCall.saveState();

  for (std::size_t first = 0; first <= 40; ++first) {
    for (std::size_t second = 0; second <= 40; ++second) {
      SCOPED_TRACE("pieces " + std::to_string(first) + " + " + std::to_string(second));
      const std::size_t rest = plain.size() - first - second;
      ContentCipher enc = start;
      ContentCipher dec = start;
      Bytes out(plain.size());
      Bytes back(plain.size());
      std::size_t at = 0;
      for (std::size_t piece : {first, second, rest}) {
        enc.encipher(plain.data() + at, out.data() + at, piece);
        dec.decipher(whole.data() + at, back.data() + at, piece);
        at += piece;
      }
      ASSERT_EQ(out, whole);
      ASSERT_EQ(back, plain);
      ASSERT_EQ(enc.saveState(), finalState);
      ASSERT_EQ(dec.saveState(), finalState);
    }
  }
}

// Long runs cut at random places, so that the batched decipher starts at every
// kind of offset; in place and out of place agree.
TEST(ContentCipherTest, LongRunsInPiecesAndInPlace) {
  const Bytes plain = randomBytes(20000, 11);
  ContentCipher start(randomBytes(16, 12));
  start.resetToVector(freshVector());
  const Bytes whole = encipherAll(start, plain);

  std::mt19937 rng(13);
  ContentCipher enc = start;
  ContentCipher dec = start;
  Bytes inPlace = plain;
  Bytes back = whole;
  for (std::size_t at = 0; at < plain.size();) {
    const std::size_t piece = std::min<std::size_t>(rng() % 3000, plain.size() - at);
    enc.encipher(std::span(inPlace).subspan(at, piece));
    dec.decipher(std::span(back).subspan(at, piece));
    at += piece;
  }
  EXPECT_EQ(inPlace, whole);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(enc.saveState(), dec.saveState());
}

// A record in the middle of the stream deciphers from its saved state on a
// copy, while the original stays where it was and continues the stream.
TEST(ContentCipherTest, CopyAtSavedStateReadsWithoutMovingTheOriginal) {
  const Bytes plain = randomBytes(300, 21);
  ContentCipher start(randomBytes(16, 22));
  const Bytes whole = encipherAll(start, plain);

  const std::size_t kRecordStarts[] = {0, 1, 16, 37, 200};
  for (std::size_t recordStart : kRecordStarts) {
    SCOPED_TRACE("record at " + std::to_string(recordStart));
    const Bytes expected(plain.data() + recordStart, plain.data() + 250);
    ContentCipher store = start;
    Bytes written(plain.size());
    store.encipher(plain.data(), written.data(), recordStart);
    const CipherState saved = store.saveState();
    store.encipher(plain.data() + recordStart, written.data() + recordStart, 250 - recordStart);
    const CipherState beforeRead = store.saveState();

    ContentCipher reader = store.copyAt(saved);
    Bytes record(250 - recordStart);
    reader.decipher(whole.data() + recordStart, record.data(), record.size());
    EXPECT_EQ(record, expected);
    EXPECT_EQ(store.saveState(), beforeRead);

    // The original appends on as if nothing had been read.
    store.encipher(plain.data() + 250, written.data() + 250, 50);
    EXPECT_EQ(written, whole);

    // restoreState moves the cipher itself back to the record.
    store.restoreState(saved);
    store.decipher(whole.data() + recordStart, record.data(), record.size());
    EXPECT_EQ(record, expected);
  }

  EXPECT_THROW(start.restoreState(CipherState{16, {}}), std::invalid_argument);
  EXPECT_THROW((void)start.copyAt(CipherState{255, {}}), std::invalid_argument);
}

// Assigning a cipher of another key must take over that key's schedule, also
// when the target had already been used with its own.
TEST(ContentCipherTest, AssignmentTakesTheOtherKey) {
  const Bytes plain = randomBytes(64, 31);
  ContentCipher a(randomBytes(16, 32));
  const ContentCipher b(randomBytes(16, 33));
  const Bytes expected = encipherAll(b, plain);
  Bytes out(plain.size());
  a.encipher(plain, out);  // a now has its own working context

  a = b;
  EXPECT_EQ(a.keyBytes(), b.keyBytes());
  a.encipher(plain, out);
  EXPECT_EQ(out, expected);

  ContentCipher moved(randomBytes(16, 34));
  moved.encipher(plain, out);
  moved = std::move(a);
  moved.restoreState(b.saveState());
  moved.encipher(plain, out);
  EXPECT_EQ(out, expected);
}

// Only the first 16 key bytes count, a short key is zero-padded, and a new
// cipher starts with the key bytes as its register.
TEST(ContentCipherTest, KeyPaddingAndTruncation) {
  const Bytes tenBytes = fromHex("00112233445566778899");
  const Bytes sixteenBytes = fromHex("001122334455667788990000000000ff");
  struct Case {
    const char* name;
    Bytes key;
    Bytes sameAs;
  } cases[] = {
      {"10 bytes vs padded with 6 zeros", tenBytes, fromHex("00112233445566778899000000000000")},
      {"20 bytes vs their first 16", fromHex("001122334455667788990000000000ff01020304"),
       sixteenBytes},
      {"empty vs 16 zeros", Bytes{}, Bytes(16, 0)},
  };
  const Bytes plain = randomBytes(50, 41);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ContentCipher one(c.key);
    const ContentCipher other(c.sameAs);
    EXPECT_EQ(one.keyBytes(), other.keyBytes());
    EXPECT_EQ(encipherAll(one, plain), encipherAll(other, plain));
  }
  // The keys that differ do encipher differently.
  EXPECT_NE(encipherAll(ContentCipher(tenBytes), plain),
            encipherAll(ContentCipher(sixteenBytes), plain));

  ContentCipher fresh(sixteenBytes);
  ContentCipher explicitVector(sixteenBytes);
  explicitVector.resetToVector(block("ffffffffffffffffffffffffffffffff"));
  Bytes scratch(20);
  explicitVector.encipher(plain.data(), scratch.data(), scratch.size());
  explicitVector.resetToKey();
  EXPECT_EQ(fresh.saveState(), (CipherState{0, block(toHex(sixteenBytes))}));
  EXPECT_EQ(explicitVector.saveState(), fresh.saveState());
  EXPECT_EQ(encipherAll(explicitVector, plain), encipherAll(fresh, plain));
}

TEST(ContentCipherTest, KeyAsReportedEndsBeforeTheFirstZeroByte) {
  struct Case {
    Bytes key;
    std::string reported;
  } cases[] = {
      {{'a', 'b', 'c', 0, 'd', 'e'}, "abc"},
      {{0, 'x'}, ""},
      {{}, ""},
      {Bytes(16, 'k'), std::string(16, 'k')},
      {Bytes(20, 'k'), std::string(16, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(ContentCipher(c.key).keyAsReported(), c.reported);
  }
}

TEST(ContentCipherTest, SpanFormsRejectMismatchedSizes) {
  ContentCipher cipher(fromHex(kNistKey));
  const CipherState before = cipher.saveState();
  Bytes in(10), out(9);
  EXPECT_THROW(cipher.encipher(in, out), std::invalid_argument);
  EXPECT_THROW(cipher.decipher(in, out), std::invalid_argument);
  EXPECT_EQ(cipher.saveState(), before);
}

TEST(ContentCipherTest, FreshVectorsDiffer) {
  const CipherBlock a = freshVector();
  const CipherBlock b = freshVector();
  EXPECT_NE(a, b);
  EXPECT_NE(a, CipherBlock{});
}

}  // namespace
}  // namespace quorvi::kvstore
