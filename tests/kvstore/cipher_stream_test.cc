// CipherStream's contract, for a plain and an encrypted store alike: what
// write() puts into the content reads back through readable() from the
// stream's start, an encrypted store's content never holds the plain bytes,
// content written anew from its start continues under its own stream once
// taken, and a record that does not fit is refused.

#include "kvstore/cipher_stream.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "kvstore/record_error.h"
#include "kvstore/record_writer.h"

namespace quorvi::kvstore {
namespace {

struct Kind {
  const char* name;
  std::optional<std::string> key;
};
const Kind kKinds[] = {{"plain", std::nullopt}, {"encrypted", std::string("k3y-0123456789ab")}};

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
std::string textOf(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The vector seed, seed + 1, ... seed + 15.
CipherBlock vectorFrom(std::uint8_t seed) {
  CipherBlock iv;
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(seed + i);
  return iv;
}

// A stream standing at the content start under a vector of its own.
void startAtVector(CipherStream& stream, std::uint8_t seed) {
  MetaRecord meta;
  meta.version = format::kMetaVersionIv;
  meta.iv = vectorFrom(seed);
  stream.resetTo(meta);
}

void put(CipherStream& stream, std::span<std::uint8_t> content, std::size_t position, std::string_view text) {
  stream.write(content, position, text.size(), [&](RecordWriter& writer) { writer.writeRaw(text); });
}

TEST(CipherStreamTest, RecordsWrittenReadBackFromTheStreamStartAndStayEncipheredInTheContent) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    CipherStream stream(kind.key);
    EXPECT_EQ(stream.active(), kind.key.has_value());
    startAtVector(stream, 1);
    std::vector<std::uint8_t> content(64, 0);
    put(stream, content, 0, "first-record");  // 12 bytes: the next one starts inside a block
    put(stream, content, 12, "second");
    const std::span<const std::uint8_t> written = std::span<const std::uint8_t>(content).first(18);
    std::vector<std::uint8_t> plain;
    EXPECT_EQ(textOf(stream.readable(written, stream.vector(), plain)), "first-recordsecond");
    EXPECT_EQ(textOf(written) == "first-recordsecond", !kind.key.has_value());
    EXPECT_EQ(content[18], 0) << "a record wrote past its length";
  }
}

TEST(CipherStreamTest, ContentWrittenAnewContinuesUnderItsOwnStreamOnceTaken) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    CipherStream stream(kind.key);
    startAtVector(stream, 1);
    std::vector<std::uint8_t> content(64, 0);
    put(stream, content, 0, "old-content");
    const CipherBlock iv = vectorFrom(0xa0);
    std::vector<std::uint8_t> rewritten = bytesOf("new");
    const CipherStream::Anew anew = stream.encipherAnew(rewritten, kind.key ? &iv : nullptr);
    EXPECT_EQ(textOf(rewritten) == "new", !kind.key.has_value());
    std::copy(rewritten.begin(), rewritten.end(), content.begin());
    stream.takeAnew(anew);
    if (kind.key) {
      EXPECT_EQ(stream.vector(), iv);
    }
    put(stream, content, 3, "+appended");
    std::vector<std::uint8_t> plain;
    EXPECT_EQ(textOf(stream.readable(std::span<const std::uint8_t>(content).first(12), stream.vector(), plain)),
              "new+appended");
  }
}

TEST(CipherStreamTest, ARecordThatDoesNotFitIsRefused) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    CipherStream stream(kind.key);
    startAtVector(stream, 1);
    std::vector<std::uint8_t> content(8, 0);
    EXPECT_THROW(put(stream, content, 4, "too-long"), RecordError);
    EXPECT_THROW(put(stream, content, 9, "x"), RecordError);
  }
}

}  // namespace
}  // namespace quorvi::kvstore
