// The store on its files: layouts byte for byte, value encodings, the write
// rule, growth, removal, clearing, trimming and the load's integrity decisions.

#include <zlib.h>

#include <cerrno>

#include <bit>
#include <cmath>
#include <limits>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"
#include "kvstore/store_hooks.h"
#include "kvstore/store_inspection.h"
#include "tests/kvstore/crafted_store.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore {
namespace {

using testing::hex;
using testing::putU32;
using testing::readFile;
using testing::StoreTest;
using testing::u32At;
using testing::withStamp;
using testing::writeCraftedStore;
using testing::writeFile;
using ::testing::UnorderedElementsAre;

// Digest of count bytes starting at from, computed by zlib from a fresh start, to check the
// store's digests against an independent implementation.
std::uint32_t zlibCrc(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  return static_cast<std::uint32_t>(::crc32(0L, bytes.data() + from, static_cast<uInt>(count)));
}

// Opening alone leaves the data file a page of zeros, so its size field at offset 0 reads 0, and
// writes a meta page carrying only the version.
TEST_F(StoreTest, NewStoreIsOnePageOfZerosAndFirstLoadWritesMetaVersion4) {
  {
    auto s = open();
    EXPECT_EQ(s->count(), 0u);
  }
  EXPECT_EQ(readFile(dataPath()), std::vector<std::uint8_t>(pageSize(), 0));
  auto meta = readFile(metaPath());
  ASSERT_EQ(meta.size(), pageSize());
  EXPECT_EQ(u32At(meta, 4), 4u);  // version
  // The version 4 sits in the low byte of a little-endian field, so clearing that byte must leave
  // the whole meta page zero.
  meta[4] = 0;
  EXPECT_EQ(meta, std::vector<std::uint8_t>(pageSize(), 0));
}

TEST_F(StoreTest, FirstRecordFollowsASizeHolderAndDeletionAppends) {
  auto s = open();
  ASSERT_TRUE(s->setBoolean("a", true));
  auto data = readFile(dataPath());
  // Content length 8: the 4-byte size holder plus the 4-byte record for a.
  ASSERT_EQ(u32At(data, 0), 8u);
  // A 4-byte size holder: three bytes with the high bit, then one without.
  EXPECT_TRUE(data[4] & 0x80 && data[5] & 0x80 && data[6] & 0x80 && !(data[7] & 0x80));
  // Key length 1, a, then the value as length-prefixed bytes: length 1 holding 01 for true.
  EXPECT_EQ(hex(data, 8, 4), "01610101");
  auto meta = readFile(metaPath());
  EXPECT_EQ(u32At(meta, 0), zlibCrc(data, 4, 8));  // digest
  EXPECT_EQ(u32At(meta, 4), 4u);                    // version
  EXPECT_EQ(u32At(meta, 8), 1u);                    // sequence: the first append wrote back
  EXPECT_EQ(u32At(meta, 28), 8u);                   // meta actual size
  EXPECT_EQ(u32At(meta, 32), 4u);                   // last confirmed size: the holder alone
  // The confirmed size and its digest form a pair: 4 bytes of holder, digested over offsets 4 to
  // 8.
  EXPECT_EQ(u32At(meta, 36), zlibCrc(data, 4, 4));

  ASSERT_TRUE(s->remove("a"));
  data = readFile(dataPath());
  // The deletion appends 01 61 00, key a with a zero-length value, taking the content from 8 to 11
  // bytes instead of rewriting it.
  EXPECT_EQ(u32At(data, 0), 11u);
  EXPECT_EQ(hex(data, 8, 7), "01610101016100");
  EXPECT_EQ(u32At(readFile(metaPath()), 0), zlibCrc(data, 4, 11));
  EXPECT_FALSE(s->contains("a"));
  // A fresh registry reloads from the files and replays both records, so the later deletion leaves
  // no keys.
  auto again = open();
  EXPECT_TRUE(again->allKeys().empty());
}

TEST_F(StoreTest, ValuesAreEncodedAsTheirKindAndReadBack) {
  auto s = open();
  struct Case {
    const char* key;
    std::function<Status(StoreInstance&)> set;
    std::string valueHex;
  } cases[] = {
      {"t", [](StoreInstance& st) { return st.setBoolean("t", true); }, "01"},
      {"f", [](StoreInstance& st) { return st.setBoolean("f", false); }, "00"},
      {"n", [](StoreInstance& st) { return st.setNumber("n", 1.5); }, "000000000000f83f"},
      {"s", [](StoreInstance& st) { return st.setString("s", "hi"); }, "026869"},
      {"e", [](StoreInstance& st) { return st.setString("e", ""); }, "00"},
      {"b", [](StoreInstance& st) { return st.setBuffer("b", std::vector<std::uint8_t>{0, 255}); }, "0200ff"},
  };
  // The stored value is the encoded kind alone: one byte for a boolean, eight little-endian bytes
  // for a double (1.5 ends in f8 3f), a length-prefixed string or buffer; an empty string is the
  // single byte 00.
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(c.set(*s.store));
    auto raw = s->getRaw(c.key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(hex(*raw), c.valueHex);
  }
  // The same through a fresh load.
  auto again = open();
  EXPECT_EQ(again->getBoolean("t"), true);
  EXPECT_EQ(again->getBoolean("f"), false);
  EXPECT_EQ(again->getNumber("n"), 1.5);
  EXPECT_EQ(again->getString("s"), "hi");
  EXPECT_EQ(again->getString("e"), "");
  // An empty string stays a key: its record holds a value of length 1 containing 00, unlike a
  // deletion, whose value length is 0.
  EXPECT_TRUE(again->contains("e"));
  EXPECT_EQ(again->getBuffer("b"), (std::vector<std::uint8_t>{0, 255}));
}

TEST_F(StoreTest, ReadsOfAnotherKindDecodeTheBytesOrGiveNothing) {
  auto s = open();
  ASSERT_TRUE(s->setBoolean("true", true));
  ASSERT_TRUE(s->setBoolean("false", false));
  ASSERT_TRUE(s->setString("long", "abcdefgh"));
  ASSERT_TRUE(s->setString("empty", ""));
  ASSERT_TRUE(s->setBuffer("bad-utf8", std::vector<std::uint8_t>{0xff}));
  // True is stored as the raw byte 01, a length of 1 with no byte after it, so string and buffer
  // reads run out; that is the reach-end failure checked in the log below. A number needs eight
  // bytes and fails as well.
  EXPECT_EQ(s->getString("true"), std::nullopt);
  EXPECT_EQ(s->getNumber("true"), std::nullopt);
  EXPECT_EQ(s->getBuffer("true"), std::nullopt);
  // False is raw 00, which reads as a zero-length string.
  EXPECT_EQ(s->getString("false"), "");
  // The long string's raw bytes start with its length 08 and read as true; the empty string's
  // single 00 reads as false.
  EXPECT_EQ(s->getBoolean("long"), true);
  EXPECT_EQ(s->getBoolean("empty"), false);
  // 08 'a'..'g' as a double.
  std::uint64_t bits = 0;
  const std::uint8_t first8[8] = {8, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  // Assemble the first eight raw bytes little-endian, the order in which setNumber stored 1.5
  // above, to compare the double read from the string's bytes bit for bit.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | first8[i];
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*s->getNumber("long")), bits);
  // 0xff is not valid UTF-8, so the string read refuses what the buffer read returns unchanged.
  EXPECT_EQ(s->getString("bad-utf8"), std::nullopt);
  EXPECT_EQ(s->getBuffer("bad-utf8"), (std::vector<std::uint8_t>{0xff}));
  EXPECT_EQ(s->getString("missing"), std::nullopt);
  EXPECT_TRUE(capture_.sink().contains("[E] <"));  // the failed decodes were logged
  EXPECT_TRUE(capture_.sink().contains("reach end, m_position: 1, m_size: 1"));
}

TEST_F(StoreTest, SpecialDoublesReadBackBitForBit) {
  auto s = open();
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), -0.0, 5e-324};
  // Bits are compared because NaN never equals itself and -0.0 equals 0.0; the smallest subnormal
  // 5e-324 checks that the lowest bit survives.
  for (double v : values) {
    ASSERT_TRUE(s->setNumber("x", v));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*s->getNumber("x")), std::bit_cast<std::uint64_t>(v));
  }
}

TEST_F(StoreTest, EmptyKeyStoresNothing) {
  auto s = open();
  // An empty key is refused before anything reaches the file: the content size stays 0.
  EXPECT_FALSE(s->setString("", "x"));
  EXPECT_FALSE(s->contains(""));
  EXPECT_EQ(s->actualSize(), 0u);
}

TEST_F(StoreTest, ASetAloneRewritesFromStartAndOtherSetsAppend) {
  auto s = open();
  ASSERT_TRUE(s->setString("k", "one"));
  const std::size_t sizeOne = s->actualSize();
  const std::uint32_t sequence = s->metaRecord().sequence;
  // With k the only key, setting it again rewrites the content from the start: the size stays the
  // same for an equal-length value and the sequence is not bumped.
  ASSERT_TRUE(s->setString("k", "two"));
  EXPECT_EQ(s->actualSize(), sizeOne);  // rewritten, not appended
  EXPECT_EQ(s->metaRecord().sequence, sequence);
  EXPECT_EQ(s->getString("k"), "two");
  // A second key ends the one-key case, so the next set of k appends, yet its value still wins on
  // reload.
  ASSERT_TRUE(s->setString("j", "three"));
  EXPECT_GT(s->actualSize(), sizeOne);
  ASSERT_TRUE(s->setString("k", "four"));
  EXPECT_EQ(s->getString("k"), "four");
  auto again = open();
  EXPECT_EQ(again->getString("k"), "four");
  EXPECT_EQ(again->getString("j"), "three");

  // Multi-process stores never rewrite from the start.
  auto mp = open("mp", StoreMode::kMultiProcess);
  ASSERT_TRUE(mp->setString("k", "one"));
  const std::size_t mpOne = mp->actualSize();
  ASSERT_TRUE(mp->setString("k", "two"));
  // The second set of k grew the content, so it was appended.
  EXPECT_GT(mp->actualSize(), mpOne);
}

TEST_F(StoreTest, AnEmptiedIndexWithContentTakesTheRewriteInSingleProcessMode) {
  auto s = open();
  // The removal leaves the index empty while the content still holds two records; the next set
  // rewrites from the start instead of appending.
  ASSERT_TRUE(s->setString("k", "v"));
  ASSERT_TRUE(s->remove("k"));
  ASSERT_TRUE(s->setString("x", "y"));
  auto data = readFile(dataPath());
  EXPECT_EQ(u32At(data, 0), 4u + 5u);  // holder + the one record 01 78 02 01 79
  // Key length 1, x, then a value of length 2: the string y with its own length 1.
  EXPECT_EQ(hex(data, 8, 5), "0178020179");
}

TEST_F(StoreTest, GrowthKeepsEveryRecordAndDoublesTheFile) {
  {
    auto s = open();
    // 2000 keys with 40-byte values far exceed one page, so the file must grow several times.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(s->setString("key" + std::to_string(i), std::string(40, 'v')));
    // The log line is checked only where the page is 4096 bytes; elsewhere the first doubling
    // names other sizes.
    EXPECT_TRUE(capture_.sink().contains("extending [s] file size from 4096 to 8192") || pageSize() != 4096);
    const std::size_t size = s->fileSize();
    EXPECT_EQ(size % pageSize(), 0u);
    // Zero here means size is a power of two, as repeated doubling from one page gives when the
    // page is one.
    EXPECT_EQ(size & (size - 1), 0u);  // doubled from one page
  }
  // A fresh load must find all 2000 keys, including the last one written after the growth.
  auto again = open();
  EXPECT_EQ(again->count(), 2000u);
  EXPECT_EQ(again->getString("key1999"), std::string(40, 'v'));
}

TEST_F(StoreTest, RemovingSeveralKeysRewritesWithoutThem) {
  auto s = open();
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(s->setString(k, k));
  const auto before = s->metaRecord();
  const std::string_view keys[] = {"b", "c", "missing"};
  // The missing key is ignored and the call still succeeds; the two removals cost one write-back,
  // which bumps the sequence once and makes the confirmed size equal the actual size.
  ASSERT_TRUE(s->removeKeys(keys));
  const auto after = s->metaRecord();
  EXPECT_EQ(after.sequence, before.sequence + 1);
  EXPECT_EQ(after.lastConfirmedSize, after.actualSize);
  // Holder plus a and d, each 01 key 02 01 key, since the values equal the keys.
  EXPECT_EQ(s->actualSize(), 4u + 2 * 5u);  // two records 01 'a' 02 01 'a'
  EXPECT_THAT(s->allKeys(), UnorderedElementsAre("a", "d"));
  auto again = open();
  EXPECT_EQ(again->getString("d"), "d");
  EXPECT_FALSE(again->contains("b"));
}

TEST_F(StoreTest, KeysWrittenWithLongerVarintsAreFoundThroughTheContent) {
  // The index reads keys from the records; another writer may have encoded a
  // key length with more bytes than it needs.
  std::vector<std::uint8_t> content = {0x80, 0x80, 0x80, 0x00};  // size holder
  const std::vector<std::uint8_t> records = {
      0x82, 0x80, 0x00, 'a', 'b', 0x02, 0x01, 'x',  // "ab" = "x", key length in 3 bytes
      0x02, 'c', 'd', 0x03, 0x02, 'y', 'z',         // "cd" = "yz"
  };
  content.insert(content.end(), records.begin(), records.end());
  std::vector<std::uint8_t> data(pageSize(), 0);
  // The field at offset 0 is the content length: 4 holder bytes plus 8 and 7 record bytes, 19 in
  // all.
  putU32(data, 0, static_cast<std::uint32_t>(content.size()));
  std::copy(content.begin(), content.end(), data.begin() + 4);
  std::vector<std::uint8_t> meta(pageSize(), 0);
  // Meta: the digest over the content, version 4, sequence 1 and the meta actual size; the
  // confirmed pair at 32 and 36 stays zero.
  putU32(meta, 0, zlibCrc(content, 0, content.size()));
  putU32(meta, 4, 4);
  putU32(meta, 8, 1);
  putU32(meta, 28, static_cast<std::uint32_t>(content.size()));
  writeFile(dataPath(), data);
  writeFile(metaPath(), meta);
  {
    auto s = open();
    // Lookup goes by the key bytes read from the content, so the three-byte length of ab does not
    // hide it, and the prefix a is no key.
    EXPECT_EQ(s->getString("ab"), "x");
    EXPECT_EQ(s->getString("cd"), "yz");
    EXPECT_FALSE(s->contains("a"));
    ASSERT_TRUE(s->setString("ab", "new"));  // replaces the entry found through the long varint
    // Still two keys: the set replaced the entry for ab instead of adding a second one.
    EXPECT_EQ(s->count(), 2u);
    const std::string_view gone[] = {"cd", "zz"};
    ASSERT_TRUE(s->removeKeys(gone));  // a write-back moves the records
    EXPECT_THAT(s->allKeys(), UnorderedElementsAre("ab"));
  }
  // The reload must see the new value after the write-back moved the records, so the entry for ab
  // has to follow the move.
  auto again = open();
  EXPECT_EQ(again->getString("ab"), "new");
  EXPECT_FALSE(again->contains("cd"));
}

TEST_F(StoreTest, ClearAllReturnsToTheInitialFileAndBumpsTheSequence) {
  auto s = open();
  // 500 keys with 30-byte values grow the file past a page, so clearAll has a file to shrink.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(s->setString("k" + std::to_string(i), std::string(30, 'x')));
  ASSERT_GT(s->fileSize(), pageSize());
  const auto before = s->metaRecord();
  // Clearing shrinks the file to one page, zeros the size field, bumps the sequence and changes
  // the iv.
  s->clearAll();
  const auto after = s->metaRecord();
  EXPECT_EQ(s->fileSize(), pageSize());
  EXPECT_EQ(u32At(readFile(dataPath()), 0), 0u);
  EXPECT_EQ(after.sequence, before.sequence + 1);
  EXPECT_NE(after.iv, before.iv);
  EXPECT_TRUE(s->allKeys().empty());
  EXPECT_TRUE(capture_.sink().contains("cleaning all key-values from [s]"));
  capture_.sink().clear();
  // A second clear with nothing stored only logs and leaves the sequence as it is.
  s->clearAll();
  EXPECT_TRUE(capture_.sink().contains("nothing to clear for [s]"));
  EXPECT_EQ(s->metaRecord().sequence, after.sequence);
  ASSERT_TRUE(s->setString("new", "v"));
  EXPECT_EQ(s->metaRecord().sequence, after.sequence + 1);  // first set after a clear writes back
}

TEST_F(StoreTest, TrimShrinksTowardsTheLiveContent) {
  auto s = open();
  // One key survives 1000 writes and 999 removals, so the live content fits a page while the file
  // grew past four.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s->setString("k" + std::to_string(i), std::string(50, 'x')));
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(s->remove("k" + std::to_string(i)));
  const std::size_t big = s->fileSize();
  ASSERT_GT(big, 4 * pageSize());
  // trim shrinks the file to one page on disk, the log naming the size before, and the surviving
  // value still reads back.
  s->trim();
  EXPECT_EQ(s->fileSize(), pageSize());
  EXPECT_TRUE(capture_.sink().contains("trimming s from " + std::to_string(big) + " to "));
  EXPECT_EQ(s->getString("k0"), std::string(50, 'x'));
  EXPECT_EQ(readFile(dataPath()).size(), pageSize());
  auto again = open();
  EXPECT_EQ(again->count(), 1u);
}

TEST_F(StoreTest, OversizedKeysAreRefusedNotWrapped) {
  auto s = open();
  ASSERT_TRUE(s->setString("small", "v"));
  // A 70000-byte key is refused outright; the count stays 1 here and on reload, so no partial
  // record reached the file.
  EXPECT_FALSE(s->setString(std::string(70000, 'k'), "v"));
  EXPECT_TRUE(capture_.sink().contains("exceeds the supported size"));
  EXPECT_EQ(s->count(), 1u);
  auto again = open();
  EXPECT_EQ(again->count(), 1u);
}

TEST_F(StoreTest, AStoreThatCannotBeCreatedRefusesWritesAndReadsEmpty) {
  // A regular file where the root directory should be makes creating the store's file fail with
  // ENOTDIR.
  writeFile(dir_.file("blocker"), {1});
  auto s = testing::openStore(dir_.file("blocker"), "s");
  // open still returns an instance; writes report the failure with its errno and the path, reads
  // come back empty, and clearAll and sync fail the same way.
  ASSERT_NE(s.store, nullptr);
  const Status set = s->setString("k", "v");
  EXPECT_EQ(set.errorNumber(), ENOTDIR);
  EXPECT_NE(set.message().find("fail to open [" + dir_.file("blocker") + "/s"), std::string::npos) << set.message();
  EXPECT_FALSE(s->contains("k"));
  EXPECT_EQ(s->getString("k"), std::nullopt);
  EXPECT_EQ(s->clearAll().errorNumber(), ENOTDIR);
  EXPECT_FALSE(s->sync(true).ok());
  EXPECT_TRUE(capture_.sink().contains("fail to open [" + dir_.file("blocker") + "/s]"));
  EXPECT_TRUE(capture_.sink().contains("[s] not loaded: fail to open"));
}

// --- integrity at load --------------------------------------------------------

class IntegrityTest : public StoreTest {
 protected:
  // Writes a = "alpha" and b = "beta" to store `id` and closes it.
  void writeAlphaBeta(const std::string& id = "s", StoreMode mode = StoreMode::kSingleProcess) {
    auto s = open(id, mode);
    ASSERT_TRUE(s->setString("a", "alpha"));
    ASSERT_TRUE(s->setString("b", "beta"));
  }
};

TEST_F(IntegrityTest, DamageAfterTheLastWriteBackFallsBackToTheLastConfirmedPair) {
  {
    auto s = open();
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s->setString(k, k));
    const std::string_view gone[] = {"c", "x"};
    ASSERT_TRUE(s->removeKeys(gone));  // a write-back that confirms a and b
    // d is appended after that write-back, so it lies past the confirmed size.
    ASSERT_TRUE(s->setString("d", "delta"));
  }
  auto data = readFile(dataPath());
  auto meta = readFile(metaPath());
  const std::uint32_t confirmed = u32At(meta, 32);
  // The confirmed size must fall short of the header's size, or the damaged byte would be inside
  // the confirmed range.
  ASSERT_LT(confirmed, u32At(data, 0));
  data[4 + u32At(data, 0) - 1] ^= 0xff;  // damage the appended record
  writeFile(dataPath(), data);

  // Inspection reports the decision a load would take, without writing anything.
  auto inspected = inspectStore(dataPath(), {});
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->outcome, LoadOutcome::kRecoveredByLastConfirmed);
  EXPECT_EQ(readFile(dataPath()), data);  // inspection changed nothing

  // The load falls back to the confirmed size and drops d, keeps the stored sequence and logs the
  // digest failure; a following set is kept on reload.
  auto s = open();
  EXPECT_THAT(s->allKeys(), UnorderedElementsAre("a", "b"));
  EXPECT_EQ(s->metaRecord().sequence, u32At(meta, 8));  // not bumped
  EXPECT_EQ(s->actualSize(), confirmed);
  EXPECT_TRUE(capture_.sink().contains("check crc [s] fail"));
  ASSERT_TRUE(s->setString("e", "epsilon"));
  auto again = open();
  EXPECT_THAT(again->allKeys(), UnorderedElementsAre("a", "b", "e"));
}

TEST_F(IntegrityTest, ACrashBetweenDigestAndSizeRecoversThroughTheHeader) {
  ASSERT_NO_FATAL_FAILURE(writeAlphaBeta());
  auto meta = readFile(metaPath());
  auto data = readFile(dataPath());
  // The meta actual size still names the length before b's record.
  putU32(meta, 28, u32At(data, 0) - 8);
  writeFile(metaPath(), meta);
  // b's record is 8 bytes (01 b 05 04 beta), so the meta size falls short by exactly it; the load
  // trusts the header, logs the downgrade message and writes the header's size back into the meta.
  auto s = open();
  EXPECT_EQ(s->getString("b"), "beta");
  EXPECT_TRUE(capture_.sink().contains("looks like [s] been downgrade & upgrade again"));
  EXPECT_EQ(u32At(readFile(metaPath()), 28), u32At(data, 0));
}

TEST_F(IntegrityTest, MetaActualSizeWinsOverTheHeader) {
  ASSERT_NO_FATAL_FAILURE(writeAlphaBeta("m", StoreMode::kMultiProcess));
  auto data = readFile(dataPath("m"));
  const std::uint32_t real = u32At(data, 0);
  // The header now claims 20 bytes more than were written; the meta's actual size is used, so both
  // keys still load and the log names both numbers.
  putU32(data, 0, real + 20);
  writeFile(dataPath("m"), data);
  auto s = open("m");
  EXPECT_EQ(s->count(), 2u);
  EXPECT_TRUE(capture_.sink().contains("[m] actual size " + std::to_string(real + 20) + ", meta actual size " +
                                       std::to_string(real)));
}

TEST_F(IntegrityTest, ATruncatedDataFileWithNothingToFallBackOnIsDiscarded) {
  {
    auto s = open();
    // 300 keys with 40-byte values push the content past a page, so cutting the file to one page
    // leaves neither size whole.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->setString("k" + std::to_string(i), std::string(40, 'x')));
  }
  const auto meta = readFile(metaPath());
  auto data = readFile(dataPath());
  data.resize(pageSize());  // cut below the actual size and the last confirmed size
  writeFile(dataPath(), data);
  auto inspected = inspectStore(dataPath(), {});
  ASSERT_TRUE(inspected);
  // With nothing to fall back on, the content is discarded: the load starts empty with the
  // sequence bumped by one and the size field zeroed, logging strategy 0.
  EXPECT_EQ(inspected->outcome, LoadOutcome::kDiscarded);
  auto s = open();
  EXPECT_EQ(s->count(), 0u);
  EXPECT_EQ(s->metaRecord().sequence, u32At(meta, 8) + 1);
  EXPECT_TRUE(capture_.sink().contains("check [s] error: "));
  EXPECT_TRUE(capture_.sink().contains("recover strategic for [s] is 0"));
  EXPECT_EQ(u32At(readFile(dataPath()), 0), 0u);
}

TEST_F(IntegrityTest, TheErrorStrategyHookCanChooseRecovery) {
  ASSERT_NO_FATAL_FAILURE(writeAlphaBeta());
  auto meta = readFile(metaPath());
  putU32(meta, 0, u32At(meta, 0) ^ 1);  // digest wrong
  putU32(meta, 36, u32At(meta, 36) ^ 1);  // and the confirmed pair too
  writeFile(metaPath(), meta);
  // The hook records each kind of error it is asked about and always answers recover.
  std::vector<ContentErrorKind> asked;
  setErrorStrategyHook([&asked](std::string_view, ContentErrorKind kind) {
    asked.push_back(kind);
    return ErrorStrategy::kRecover;
  });
  auto s = open();
  const auto keys = s->allKeys();
  setErrorStrategyHook(nullptr);
  EXPECT_THAT(keys, UnorderedElementsAre("a", "b"));
  // Only the digest mismatch is put to the hook, once; the broken confirmed pair is not asked
  // about separately.
  EXPECT_THAT(asked, ::testing::ElementsAre(ContentErrorKind::kDigestMismatch));
  EXPECT_TRUE(capture_.sink().contains("recover strategic for [s] is 1"));
  auto again = open();  // the recovered content was rewritten with a good digest
  EXPECT_EQ(again->count(), 2u);
}

// A recovery keeps the records before a damaged tail. The content must then
// be rebuilt without the tail even when its length happens to equal what the
// live records and a size holder take: committed as it stood, the tail would
// verify and make every later load read the store as empty.
TEST_F(IntegrityTest, ARecoveredStoreIsRebuiltWithoutItsDamagedTail) {
  ASSERT_NO_FATAL_FAILURE(writeAlphaBeta());
  // A one-byte size holder, the two records, then three bytes that do not
  // decode (a key of length 5 with two bytes): 1 + 3 == the 4 bytes of holder
  // a rebuild would write.
  auto data = readFile(dataPath());
  const std::uint32_t size = u32At(data, 0);
  // Skip the 4-byte size field and the original 4-byte holder, keeping only the records.
  std::vector<std::uint8_t> content(data.begin() + 4 + 4, data.begin() + 4 + size);  // records only
  // The new holder is the single byte 01, so the content is the records plus 1 + 3 bytes.
  content.insert(content.begin(), 0x01);
  content.insert(content.end(), {0x05, 'x', 'y'});
  std::copy(content.begin(), content.end(), data.begin() + 4);
  putU32(data, 0, static_cast<std::uint32_t>(content.size()));
  writeFile(dataPath(), data);
  auto meta = readFile(metaPath());
  // The meta size matches the new content, so only the digests point to damage.
  putU32(meta, 28, static_cast<std::uint32_t>(content.size()));
  putU32(meta, 0, u32At(meta, 0) ^ 1);    // digest wrong
  putU32(meta, 36, u32At(meta, 36) ^ 1);  // and the confirmed pair too
  writeFile(metaPath(), meta);
  // The hook chooses recovery, which keeps a and b and drops the tail that does not decode.
  setErrorStrategyHook([](std::string_view, ContentErrorKind) { return ErrorStrategy::kRecover; });
  {
    auto s = open();
    const auto keys = s->allKeys();  // the load, with the hook in place
    setErrorStrategyHook(nullptr);
    EXPECT_THAT(keys, UnorderedElementsAre("a", "b"));
  }
  auto again = open();
  // On reload without the hook the rebuilt content verifies and decodes: writes are not refused
  // and both values read back.
  EXPECT_FALSE(again->writesRefused());
  EXPECT_EQ(again->getString("a"), "alpha");
  EXPECT_EQ(again->getString("b"), "beta");
}

TEST_F(IntegrityTest, SpeciousMetaVersionIsResetAndRewrittenLater) {
  {
    auto s = open();
    ASSERT_TRUE(s->setString("a", "alpha"));
  }
  auto meta = readFile(metaPath());
  // An unexpected version 9 with flag byte 3 at offset 104: the load logs the specious state, sets
  // the version to 3 and clears the flags without losing a, and a later set writes version 4
  // again.
  putU32(meta, 4, 9);
  meta[104] = 3;
  writeFile(metaPath(), meta);
  {
    auto s = open();
    EXPECT_EQ(s->getString("a"), "alpha");
    EXPECT_TRUE(capture_.sink().contains("meta file [s] in specious state, version 9, flags 0x3"));
    auto after = readFile(metaPath());
    EXPECT_EQ(u32At(after, 4), 3u);
    EXPECT_EQ(after[104], 0);
    ASSERT_TRUE(s->setString("b", "beta"));
  }
  EXPECT_EQ(u32At(readFile(metaPath()), 4), 4u);
}

TEST_F(IntegrityTest, VerifiedContentThatDoesNotDecodeRefusesWritesUntilCleared) {
  ASSERT_NO_FATAL_FAILURE(writeAlphaBeta());
  // Break a record inside the verified range and make the digest match again:
  // the content verifies but does not decode.
  auto data = readFile(dataPath());
  const std::uint32_t size = u32At(data, 0);
  data[4 + 4 + 1 + 1] = 0x7f;  // a's value length now claims 127 bytes
  writeFile(dataPath(), data);
  auto meta = readFile(metaPath());
  // The digest is recomputed over the damaged content, so the content verifies though its first
  // record cannot decode.
  putU32(meta, 0, zlibCrc(data, 4, size));
  writeFile(metaPath(), meta);

  auto inspected = inspectStore(dataPath(), {});
  ASSERT_TRUE(inspected);
  // Inspection reports the content as verified and flags the decode failure separately.
  EXPECT_EQ(inspected->outcome, LoadOutcome::kVerified);
  EXPECT_TRUE(inspected->decodeFailed);

  // The load holds no keys and refuses every set, logging set refused and leaving the file
  // untouched; only clearAll lifts the refusal.
  auto s = open();
  EXPECT_TRUE(s->allKeys().empty());
  EXPECT_TRUE(s->writesRefused());
  EXPECT_FALSE(s->setString("c", "gamma"));
  EXPECT_TRUE(capture_.sink().contains("set refused"));
  EXPECT_EQ(readFile(dataPath()), data);  // the records are still there
  s->clearAll();
  EXPECT_FALSE(s->writesRefused());
  EXPECT_TRUE(s->setString("c", "gamma"));
  EXPECT_EQ(s->getString("c"), "gamma");
}

}  // namespace
}  // namespace quorvi::kvstore
