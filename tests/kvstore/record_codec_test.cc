// The record reader and writer, varints and the digest.

#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kvstore/crc32.h"
#include "kvstore/record_decoder.h"
#include "kvstore/record_reader.h"
#include "kvstore/record_writer.h"
#include "kvstore/varint.h"

namespace quorvi::kvstore {
namespace {

// Runs f and returns the message of the RecordError it throws, or an empty string when f returns
// normally; any other exception passes through, so the test errors out instead of reporting a
// wrong message.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RecordError& e) {
    return e.what();
  }
  return "";
}

TEST(RecordReader, FailuresCarryTheirFixedMessages) {
  const std::vector<std::uint8_t> empty;
  // -1 as a 10-byte varint.
  const std::vector<std::uint8_t> tenByteNegativeLength = {0xff, 0xff, 0xff, 0xff, 0xff,
                                                           0xff, 0xff, 0xff, 0xff, 0x01};
  // Eleven bytes that all carry the continuation bit, so no varint ends within the ten bytes a
  // varint may take.
  const std::vector<std::uint8_t> elevenByteVarint(11, 0xff);
  // A length of 5 followed by only two bytes, so reading the bytes runs out before the declared
  // length.
  const std::vector<std::uint8_t> truncated = {0x05, 'a', 'b'};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::function<void(RecordReader&)> op;
    std::string message;
  } cases[] = {
      {"byte at end", empty, [](RecordReader& r) { (void)r.readByte(); }, "reach end, m_position: 0, m_size: 0"},
      {"fixed32 short", {1, 2}, [](RecordReader& r) { (void)r.readFixed32(); }, "reach end, m_position: 2, m_size: 2"},
      {"negative size", tenByteNegativeLength, [](RecordReader& r) { (void)r.readBytes(); },
       "InvalidProtocolBuffer negativeSize"},
      {"malformed varint", elevenByteVarint, [](RecordReader& r) { (void)r.readVarint32(); },
       "InvalidProtocolBuffer malformed varint32"},
      {"truncated bytes", truncated, [](RecordReader& r) { (void)r.readBytes(); },
       "InvalidProtocolBuffer truncatedMessage"},
      {"seek past end", {1, 2, 3}, [](RecordReader& r) { r.seek(4); }, "OutOfSpace"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is built inside the loop, so each operation starts at position 0 of its own
    // input; the short fixed32 thus reports position 2 of size 2 for its two-byte input.
    RecordReader reader(c.bytes);
    EXPECT_EQ(failureOf([&] { c.op(reader); }), c.message);
  }
}

TEST(RecordWriter, FailuresCarryTheirFixedMessages) {
  std::vector<std::uint8_t> buffer(3);
  RecordWriter writer(buffer);
  // Position becomes 1, leaving two of three bytes; the three-byte writeRaw then fails and leaves
  // the position at 1, since the two-byte varint that follows still fits and brings it to exactly
  // 3.
  writer.writeByte(1);
  EXPECT_EQ(failureOf([&] { writer.writeRaw(std::string_view("abc")); }),
            "m_position: 1, numberOfBytes: 3, m_size: 3");
  writer.writeVarint32(300);  // two bytes
  EXPECT_EQ(failureOf([&] { writer.writeByte(0); }), "m_position: 3 m_size: 3");
  // With the buffer full a seek is refused as well, and spaceLeft stays 0.
  EXPECT_EQ(failureOf([&] { writer.seek(1); }), "OutOfSpace");
  EXPECT_EQ(writer.spaceLeft(), 0u);
}

TEST(Varint, RoundTripsEverySizeAndNegativeNumbersAsTenBytes) {
  // Each pair straddles a varint length boundary: 127 takes one byte and 128 two, 16383 two and
  // 16384 three, and so on up to 0xffffffff at five bytes, which the five-byte buffer just holds.
  for (std::uint32_t value : {0u, 1u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u, 268435455u, 268435456u,
                              0xffffffffu}) {
    SCOPED_TRACE(value);
    std::vector<std::uint8_t> buffer(5);
    RecordWriter writer(buffer);
    writer.writeVarint32(value);
    // The writer's advance and varint32Size must agree for every length.
    EXPECT_EQ(writer.position(), varint32Size(value));
    // The reader gets only the written bytes, so a varint that needed more would fail instead of
    // reading the buffer's unused tail.
    RecordReader reader(std::span<const std::uint8_t>(buffer).first(writer.position()));
    // readVarint32 returns a signed value, so 0xffffffff comes back as -1 and is cast back before
    // comparing.
    EXPECT_EQ(static_cast<std::uint32_t>(reader.readVarint32()), value);
  }
  std::vector<std::uint8_t> buffer(10);
  RecordWriter writer(buffer);
  // A negative int32 is written sign-extended, so -2 fills all ten bytes, and readVarint32 still
  // returns -2 from them.
  writer.writeInt32(-2);
  EXPECT_EQ(writer.position(), 10u);
  RecordReader reader(buffer);
  EXPECT_EQ(reader.readVarint32(), -2);
}

TEST(SizeHolder, RandomValuesTakeExactlyTheAskedLength) {
  for (std::size_t n = 1; n <= 5; ++n) {
    // randomSizeHolder(n) must give a value whose varint takes exactly n bytes; fifty draws for
    // each length from 1 to 5.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(varint32Size(randomSizeHolder(n)), n) << n;
  }
}

// The first pass that sizes the index counts exactly the records the decoding
// hands out, deletions included, up to a malformed one.
TEST(RecordCount, MatchesWhatTheDecodingHandsOut) {
  // Layout: a 4-byte size holder, a = one, an empty key, b with an empty value as its deletion,
  // and cc with twenty x; over the whole content countRecords gives 3, the empty key not counted.
  std::vector<std::uint8_t> content(64);
  RecordWriter writer(content);
  writer.writeVarint32(randomSizeHolder(4));
  writer.writeBytes(std::string_view("a"));
  writer.writeBytes(std::string_view("one"));
  writer.writeVarint32(0);  // an empty key, skipped
  writer.writeBytes(std::string_view("b"));
  writer.writeVarint32(0);  // a deletion
  const std::size_t afterTwo = writer.position();
  writer.writeBytes(std::string_view("cc"));
  writer.writeBytes(std::string(20, 'x'));
  const std::size_t end = writer.position();
  // Five bytes short of the end cuts inside the twenty-byte value of cc, so decoding throws after
  // handing out the earlier records.
  const std::vector<std::uint8_t> truncated(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(end - 5));
  const std::vector<std::uint8_t> whole(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(end));
  struct Case {
    const std::vector<std::uint8_t>* bytes;
    std::size_t start;
    bool atStart;
  } cases[] = {{&whole, 0, true}, {&truncated, 0, true}, {&whole, afterTwo, false}, {&whole, end, false}};
  for (const Case& c : cases) {
    std::size_t decoded = 0;
    (void)failureOf([&] { decodeRecords(*c.bytes, c.start, c.atStart, [&](auto, auto) { ++decoded; }); });
    EXPECT_EQ(countRecords(*c.bytes, c.start, c.atStart), decoded) << c.bytes->size() << " from " << c.start;
  }
  EXPECT_EQ(countRecords(whole, 0, true), 3u);
}

TEST(Crc32, MatchesZlibFromScratchAndContinued) {
  const std::string known = "123456789";
  // 0xCBF43926 is the CRC-32 check value for the nine ASCII digits, and an empty input digests to
  // 0.
  EXPECT_EQ(crc32Of(std::span(reinterpret_cast<const std::uint8_t*>(known.data()), known.size())), 0xCBF43926u);
  EXPECT_EQ(crc32Of({}), 0u);
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // Splits at 0 and 1000 cover extending an empty digest and extending by nothing; every split
  // must equal zlib's digest of the whole buffer.
  for (std::size_t split : {0u, 1u, 45u, 999u, 1000u}) {
    SCOPED_TRACE(split);
    std::uint32_t ours = extendCrc32(crc32Of(std::span(data).first(split)), std::span(data).subspan(split));
    // crc32(0, nullptr, 0) yields zlib's starting value, so theirs is the digest of all 1000 bytes
    // in one call.
    uLong theirs = ::crc32(::crc32(0L, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    EXPECT_EQ(ours, static_cast<std::uint32_t>(theirs));
  }
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xff"));
  EXPECT_FALSE(isValidUtf8("\xc3"));           // cut short
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));       // overlong
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));   // surrogate
}

}  // namespace
}  // namespace quorvi::kvstore
