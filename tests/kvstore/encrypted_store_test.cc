// Encrypted stores: the stream over the content, short and long values
// (encoded anew or moved by a write-back), write-backs under fresh vectors, re-keying, wrong keys, and a
// cross-check of the content against the openssl command.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvstore/cipher/content_cipher.h"
#include "kvstore/crc32.h"
#include "kvstore/encrypted_index.h"
#include "kvstore/record_decoder.h"
#include "kvstore/record_writer.h"
#include "kvstore/store_inspection.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore {
namespace {

using testing::hex;
using testing::OpenedStore;
using testing::putU32;
using testing::readFile;
using testing::runInChild;
using testing::runTwoWriters;
using testing::StoreTest;
using testing::u32At;
using testing::writeFile;
using ::testing::UnorderedElementsAre;

// Thirteen bytes, fewer than sixteen, so the store pads it with zeros to a 16-byte key, as the
// test of key lengths shows. The openssl cross-check builds that same padded key by hand.
constexpr const char* kKey = "sesame-key-42";

// A free function rather than a fixture member, so that child-process lambdas, which capture only
// the root path, can open the store too. It passes 0 as openStore's fourth argument and the key as
// the fifth.
OpenedStore openEncrypted(const std::string& root, const std::string& id, const std::string& key,
                          StoreMode mode = StoreMode::kSingleProcess) {
  return testing::openStore(root, id, mode, 0, key);
}

// Adds encrypted opens, a filler with a matching checker, and a deciphering reader of the data
// file to the shared store fixture.
class EncryptedStoreTest : public StoreTest {
 protected:
  // Opens the store `id` under the fixture's temporary root in `mode`, keyed with `key`.
  OpenedStore openWith(const std::string& key, const std::string& id = "s",
                       StoreMode mode = StoreMode::kSingleProcess) {
    return openEncrypted(dir_.path(), id, key, mode);
  }
  // Writes short values and long ones (above 256 bytes).
  void fill(StoreInstance& store, int count) {
    // Each step writes two keys, so `count` steps leave 2 * count live keys. Long values are 300 +
    // i bytes of one letter, and the letter cycles every 26 steps; for example i = 3 gives 303
    // 'd's.
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(store.setString("short" + std::to_string(i), "value " + std::to_string(i)));
      ASSERT_TRUE(store.setString("long" + std::to_string(i), std::string(300 + i, static_cast<char>('a' + i % 26))));
    }
  }
  // The count check must be exact, so any extra key left behind, such as one that should have been
  // removed, fails it, not just a missing one.
  void expectFilled(StoreInstance& store, int count) {
    EXPECT_EQ(store.count(), static_cast<std::size_t>(2 * count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(store.getString("short" + std::to_string(i)), "value " + std::to_string(i)) << i;
      ASSERT_EQ(store.getString("long" + std::to_string(i)), std::string(300 + i, static_cast<char>('a' + i % 26)))
          << i;
    }
  }
  // The plain content of the data file under `key` and the meta iv.
  std::vector<std::uint8_t> decipheredContent(const std::string& key, const std::string& id = "s") {
    // The data file starts with a little-endian u32 giving the content size, and the content
    // follows at byte 4.
    auto data = readFile(dataPath(id));
    auto meta = readFile(metaPath(id));
    std::vector<std::uint8_t> content(data.begin() + 4, data.begin() + 4 + u32At(data, 0));
    ContentCipher cipher(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    CipherBlock iv;
    // Meta bytes 12 to 27 hold the 16-byte vector, the same slice the openssl test passes as -iv.
    std::copy_n(meta.begin() + 12, 16, iv.begin());
    cipher.resetToVector(iv);
    // One decipher pass from the content start. This reads every record only because the store
    // enciphers the whole content as one stream from that point.
    cipher.decipher(content);
    return content;
  }
};

// Decodes plain content into key -> value bytes.
std::map<std::string, std::vector<std::uint8_t>> recordsOf(const std::vector<std::uint8_t>& plain) {
  // Replays records in file order, so a later record replaces an earlier one and an empty value (a
  // deletion record) erases the key. The map ends as the live key set. valueOffset() is taken
  // relative to `plain`, which starts at the content start.
  std::map<std::string, std::vector<std::uint8_t>> out;
  decodeRecords(std::span<const std::uint8_t>(plain), 0, true, [&](std::string_view key, const IndexEntry& e) {
    if (e.valueLength == 0) {
      out.erase(std::string(key));
    } else {
      out[std::string(key)] = std::vector<std::uint8_t>(plain.begin() + static_cast<long>(e.valueOffset()),
                                                         plain.begin() + static_cast<long>(e.valueOffset() + e.valueLength));
    }
  });
  return out;
}

TEST_F(EncryptedStoreTest, ValuesSurviveGrowthRewritesAndReloads) {
  {
    auto s = openWith(kKey);
    fill(*s.store, 40);
    const std::string_view gone[] = {"short0", "long0"};
    // One of the two keys is then set again at once, so the store's rebuilt content must hold them
    // again with their original values.
    ASSERT_TRUE(s->removeKeys(gone));
    ASSERT_TRUE(s->setString("short0", "value 0"));
    ASSERT_TRUE(s->setString("long0", std::string(300, 'a')));
    expectFilled(*s.store, 40);
  }
  auto again = openWith(kKey);
  expectFilled(*again.store, 40);
  // Nothing readable lies in the file.
  const auto data = readFile(dataPath());
  const std::string text(data.begin(), data.end());
  EXPECT_EQ(text.find("short1"), std::string::npos);
  EXPECT_EQ(text.find("value 1"), std::string::npos);
  // Forty 'b's is a substring of long1's value of 301 'b's, so a plain copy of that value anywhere
  // would be found.
  EXPECT_EQ(text.find(std::string(40, 'b')), std::string::npos);
}

TEST_F(EncryptedStoreTest, ContentDeciphersWithTheOpensslCommandToThePlainRecords) {
  {
    auto s = openWith(kKey);
    fill(*s.store, 5);
    // The record for "n" comes after the filler's records, so the openssl check covers content
    // written both before and after it.
    ASSERT_TRUE(s->setNumber("n", 1.5));  // an append after the write-backs
  }
  const auto data = readFile(dataPath());
  const auto meta = readFile(metaPath());
  // Only the live content is handed to openssl: from byte 4, for the size stored at byte 0.
  writeFile(dir_.file("content.bin"), std::vector<std::uint8_t>(data.begin() + 4, data.begin() + 4 + u32At(data, 0)));
  std::vector<std::uint8_t> key(16, 0);
  // The AES-128 key is kKey zero-padded to 16 bytes; hex(key) gives the 32 hex digits that -K
  // needs.
  std::copy_n(kKey, std::strlen(kKey), key.begin());
  // CFB with -nopad deciphers a stream of any length, so the content needs no block alignment.
  const std::string command = "openssl enc -aes-128-cfb -d -nopad -K " + hex(key) + " -iv " + hex(meta, 12, 16) +
                              " -in " + dir_.file("content.bin") + " -out " + dir_.file("plain.bin") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto records = recordsOf(readFile(dir_.file("plain.bin")));
  // Five short keys, five long keys and "n" make 11.
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(hex(records.at("n")), "000000000000f83f");
  // setString stores a varint length and then the text, so "value 3" (7 bytes) is stored as the
  // byte 7 followed by the text.
  EXPECT_EQ(hex(records.at("short3")), hex(std::vector<std::uint8_t>{7, 'v', 'a', 'l', 'u', 'e', ' ', '3'}));
  // long4 holds 304 bytes; a varint of 304 takes two bytes, so the stored value is 2 + 304.
  EXPECT_EQ(records.at("long4").size(), 2u + 304u);
}

TEST_F(EncryptedStoreTest, KeysAreTheirFirstSixteenBytesZeroPadded) {
  {
    auto s = openWith("0123456789");
    ASSERT_TRUE(s->setString("k", "v"));
  }
  // The explicitly padded 16-byte key opens the store written under the 10-byte key, so the
  // padding is zeros.
  EXPECT_EQ(openWith(std::string("0123456789\0\0\0\0\0\0", 16))->getString("k"), "v");
  {
    auto s = openWith("0123456789abcdef-one", "long");
    ASSERT_TRUE(s->setString("k", "v"));
  }
  // The two keys differ only after byte 16, yet each opens what the other wrote: bytes past the
  // sixteenth are ignored.
  EXPECT_EQ(openWith("0123456789abcdef-two", "long")->getString("k"), "v");
}

TEST_F(EncryptedStoreTest, AWrongKeyReadsEmptyAndLosesNothing) {
  {
    auto s = openWith(kKey);
    fill(*s.store, 3);
  }
  // Byte snapshots taken before the wrong-key session, so the test can check afterwards that
  // nothing was written.
  const auto data = readFile(dataPath());
  const auto meta = readFile(metaPath());
  {
    // Under a wrong key the content does not decode. The store reads as empty and refuses every
    // write, re-key and trim below.
    auto wrong = openWith("not the key");
    EXPECT_TRUE(wrong->allKeys().empty());
    EXPECT_TRUE(wrong->writesRefused());
    EXPECT_FALSE(wrong->setString("x", "y"));
    // It cannot tell whether the key is there: the removal is refused, and
    // nothing is written.
    EXPECT_EQ(wrong->remove("short1").code(), Status::Code::kRefused);
    EXPECT_FALSE(wrong->contains("short1"));
    EXPECT_FALSE(wrong->recrypt(std::string_view("other")));
    EXPECT_FALSE(wrong->recrypt(std::nullopt));
    EXPECT_FALSE(wrong->trim());
  }
  // Byte equality of both files shows that none of the refused calls wrote anything.
  EXPECT_EQ(readFile(dataPath()), data);
  EXPECT_EQ(readFile(metaPath()), meta);
  auto right = openWith(kKey);
  expectFilled(*right.store, 3);
  // The integrity check needs no key: the files verify as they are.
  auto inspection = inspectStore(dataPath(), {});
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(inspection->verifiesAsIs());
}

TEST_F(EncryptedStoreTest, AppendsContinueTheStreamAcrossProcessesAndReads) {
  {
    auto s = openWith(kKey);
    ASSERT_TRUE(s->setString("a", std::string(400, 'a')));
    ASSERT_TRUE(s->setString("b", "bee"));
  }
  {
    // Load, read the long value several times, then two appends.
    auto s = openWith(kKey);
    // Reads that decipher the long value must leave the append stream at the content end.
    // Otherwise the next record would be enciphered at the wrong stream position and would not
    // read back in the child.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->getString("a"), std::string(400, 'a'));
    ASSERT_TRUE(s->setString("c", std::string(500, 'c')));
    EXPECT_EQ(s->getString("c"), std::string(500, 'c'));
    ASSERT_TRUE(s->setString("d", "dee"));
  }
  const std::string root = dir_.path();
  // runInChild returns the child's exit code, and the lambda exits 0 only if all four values read
  // back in a fresh process.
  ASSERT_EQ(runInChild([&root] {
              auto s = openEncrypted(root, "s", kKey);
              return s->getString("a") == std::string(400, 'a') && s->getString("b") == "bee" &&
                             s->getString("c") == std::string(500, 'c') && s->getString("d") == "dee"
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(EncryptedStoreTest, MultiProcessAppendsAreDecipheredIncrementally) {
  // A multi-process store kept open while a child appends, so this instance must take up content
  // it did not write.
  auto mine = openWith(kKey, "mp", StoreMode::kMultiProcess);
  ASSERT_TRUE(mine->setString("first", std::string(300, '1')));
  ASSERT_EQ(mine->count(), 1u);
  const std::string root = dir_.path();
  // The child appends a short value and a long one (280 bytes) behind this instance's record.
  ASSERT_EQ(runInChild([&root] {
              auto theirs = openEncrypted(root, "mp", kKey, StoreMode::kMultiProcess);
              return theirs->setString("second", "2") && theirs->setString("third", std::string(280, '3')) ? 0 : 1;
            }),
            0);
  // A counters snapshot, so the reads below can be told apart as an incremental load or a full
  // reload.
  const auto before = mine->counters();
  EXPECT_EQ(mine->getString("third"), std::string(280, '3'));
  EXPECT_EQ(mine->getString("second"), "2");
  EXPECT_EQ(mine->counters().cacheDrops, before.cacheDrops);  // no full reload
  // Exactly one appended load: the first read deciphers both of the child's records from where
  // this instance's stream left off, and the second read needs none.
  EXPECT_EQ(mine->counters().appendedLoads, before.appendedLoads + 1);
  ASSERT_TRUE(mine->setString("fourth", "4"));
  // A second child must see this instance's own append continue the stream after the first child's
  // records.
  ASSERT_EQ(runInChild([&root] {
              auto theirs = openEncrypted(root, "mp", kKey, StoreMode::kMultiProcess);
              return theirs->count() == 4 && theirs->getString("fourth") == "4" &&
                             theirs->getString("first") == std::string(300, '1')
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(EncryptedStoreTest, OneRecordRewritesDrawAFreshVector) {
  {
    // A long value rewritten from the start reads back in a new process.
    auto s = openWith(kKey, "long");
    // Replacing the 400-byte value with a 500-byte one rewrites the single record from the content
    // start.
    ASSERT_TRUE(s->setString("k", std::string(400, 'x')));
    ASSERT_TRUE(s->setString("k", std::string(500, 'y')));
    EXPECT_EQ(s->getString("k"), std::string(500, 'y'));
  }
  EXPECT_EQ(openWith(kKey, "long")->getString("k"), std::string(500, 'y'));
  // A fresh store "s" holds a single key, so replacing it is again a one-record rewrite.
  auto s = openWith(kKey);
  ASSERT_TRUE(s->setString("k", "one"));
  const auto before = s->metaRecord();
  ASSERT_TRUE(s->setString("k", "two"));
  const auto after = s->metaRecord();
  // The same sequence but a new vector: the rewrite enciphers under a freshly drawn vector instead
  // of reusing the old stream.
  EXPECT_EQ(after.sequence, before.sequence);  // a rewrite from the start, not a write-back
  EXPECT_NE(after.iv, before.iv);
  // The file deciphers under the new vector from the meta file to varint 3 and "two", so that
  // vector was written along with the content.
  EXPECT_EQ(recordsOf(decipheredContent(kKey)).at("k"), (std::vector<std::uint8_t>{3, 't', 'w', 'o'}));
  auto again = openWith(kKey);
  EXPECT_EQ(again->getString("k"), "two");
}

TEST_F(EncryptedStoreTest, ClearDrawsAFreshVectorAndLaterWritesUseIt) {
  auto s = openWith(kKey);
  fill(*s.store, 3);
  const auto before = s->metaRecord();
  s->clearAll();
  // Clearing draws a new vector, so content written after the clear does not reuse the old stream.
  EXPECT_NE(s->metaRecord().iv, before.iv);
  EXPECT_TRUE(s->allKeys().empty());
  ASSERT_TRUE(s->setString("after", "clear"));
  auto again = openWith(kKey);
  // Only the post-clear key survives a reopen, so the write after the clear was enciphered under
  // the new vector.
  EXPECT_THAT(again->allKeys(), UnorderedElementsAre("after"));
}

TEST_F(EncryptedStoreTest, AMetaVersionOneStoreUsesTheKeyBytesAsItsVector) {
  // Content written by an old writer: the stream's vector is the key itself.
  std::vector<std::uint8_t> content = {0x80, 0x80, 0x80, 0x01};  // 4-byte size holder
  // Key length 1, 'k', value length 3, then the wrapped text: varint 2 and "ok".
  for (std::uint8_t b : std::vector<std::uint8_t>{1, 'k', 3, 2, 'o', 'k'}) content.push_back(b);
  // No resetToVector: the stream runs under the cipher's initial state, which is what a version-1
  // reader must reproduce from the key bytes.
  ContentCipher cipher(std::span(reinterpret_cast<const std::uint8_t*>(kKey), std::strlen(kKey)));
  cipher.encipher(content);
  std::vector<std::uint8_t> data(pageSize(), 0);
  putU32(data, 0, static_cast<std::uint32_t>(content.size()));
  std::copy(content.begin(), content.end(), data.begin() + 4);
  std::vector<std::uint8_t> meta(pageSize(), 0);
  // The digest is taken after enciphering, so it covers the bytes as stored.
  putU32(meta, 0, crc32Of(content));
  putU32(meta, 4, 1);  // version 1
  // Sequence 7, so the later check for 8 shows exactly one step.
  putU32(meta, 8, 7);
  writeFile(dataPath(), data);
  writeFile(metaPath(), meta);

  // The key zero-padded to one cipher block: the vector a version-1 store streams under.
  CipherBlock keyBytes{};
  std::copy_n(kKey, std::strlen(kKey), keyBytes.begin());
  {
    auto s = openWith(kKey);
    EXPECT_EQ(s->getString("k"), "ok");
    // An append keeps the version below 2 (so readers still take the key bytes
    // as the vector) and never writes the key into the meta file.
    ASSERT_TRUE(s->setString("second", "key"));
    EXPECT_EQ(s->metaRecord().version, 1u);
    EXPECT_EQ(s->metaRecord().iv, CipherBlock{});
  }
  const auto metaBytes = readFile(metaPath());
  // The key text must appear nowhere in the meta page, not even as a stored vector.
  EXPECT_EQ(std::string(metaBytes.begin(), metaBytes.end()).find(kKey), std::string::npos);
  auto again = openWith(kKey);
  EXPECT_EQ(again->getString("k"), "ok");
  EXPECT_EQ(again->getString("second"), "key");
  // The first full write-back draws a fresh vector.
  ASSERT_TRUE(again->setString("third", "x"));
  const std::string_view gone[] = {"third", "none"};
  ASSERT_TRUE(again->removeKeys(gone));
  EXPECT_NE(again->metaRecord().iv, keyBytes);
  EXPECT_NE(again->metaRecord().iv, CipherBlock{});
  EXPECT_EQ(again->metaRecord().version, 4u);
  // One more than the crafted 7.
  EXPECT_EQ(again->metaRecord().sequence, 8u);
  EXPECT_EQ(openWith(kKey)->getString("second"), "key");
}

// A growth write-back is a full write-back: it gives the content a fresh
// vector, and a meta-version-1 store (streaming under its key bytes) its
// first one, with meta version 4, even when no record is dropped.
TEST_F(EncryptedStoreTest, AGrowthWriteBackDrawsAFreshVector) {
  // The key zero-padded to one block, which is the version-1 stream's vector.
  CipherBlock keyBytes{};
  std::copy_n(kKey, std::strlen(kKey), keyBytes.begin());
  for (const bool versionOne : {false, true}) {
    SCOPED_TRACE(versionOne ? "meta version 1" : "meta version 4");
    const std::string id = versionOne ? "v1" : "v4";
    if (versionOne) {
      // The same crafted version-1 file as the previous test, written under this loop's id.
      std::vector<std::uint8_t> content = {0x80, 0x80, 0x80, 0x01};  // 4-byte size holder
      for (std::uint8_t b : std::vector<std::uint8_t>{1, 'k', 3, 2, 'o', 'k'}) content.push_back(b);
      ContentCipher cipher(std::span(reinterpret_cast<const std::uint8_t*>(kKey), std::strlen(kKey)));
      cipher.encipher(content);
      std::vector<std::uint8_t> data(pageSize(), 0);
      putU32(data, 0, static_cast<std::uint32_t>(content.size()));
      std::copy(content.begin(), content.end(), data.begin() + 4);
      std::vector<std::uint8_t> meta(pageSize(), 0);
      putU32(meta, 0, crc32Of(content));
      putU32(meta, 4, 1);
      putU32(meta, 8, 7);
      writeFile(dataPath(id), data);
      writeFile(metaPath(id), meta);
    }
    auto s = openWith(kKey, id);
    if (!versionOne) {
      // The version-4 case writes "k" itself, so both cases end with "k" plus the grow keys.
      ASSERT_TRUE(s->setString("k", "ok"));
    }
    const MetaRecord before = s->metaRecord();
    ASSERT_EQ(before.version, versionOne ? 1u : 4u);
    // Distinct keys only: nothing to reclaim when the file must grow.
    std::size_t i = 0;
    // Appends continue until the file passes one page. The keys are distinct, so the write-back
    // that grows the file has no dead records to drop.
    while (s->fileSize() == pageSize()) {
      ASSERT_TRUE(s->setString("grow" + std::to_string(i++), std::string(300, 'g')));
    }
    // A higher sequence shows that the growth went through a write-back, not a plain append.
    EXPECT_GT(s->metaRecord().sequence, before.sequence);
    EXPECT_NE(s->metaRecord().iv, before.iv);
    EXPECT_NE(s->metaRecord().iv, keyBytes);
    EXPECT_EQ(s->metaRecord().version, 4u);
    s = openWith(kKey, id);
    EXPECT_EQ(s->getString("k"), "ok");
    // i grow keys plus "k" read back after reopening under the new vector.
    EXPECT_EQ(s->count(), i + 1);
  }
}

TEST_F(EncryptedStoreTest, RecryptCoversEveryCase) {
  // A plain store: the fixture's open() passes no key.
  auto s = open();  // plain
  fill(*s.store, 4);
  EXPECT_TRUE(s->recrypt(std::nullopt));  // plain, no key: nothing
  auto meta = s->metaRecord();
  ASSERT_TRUE(s->recrypt(std::string_view(kKey)));  // plain -> key
  // The captured log names the kind of re-key that took place.
  EXPECT_TRUE(capture_.sink().contains("reKey to a aes key"));
  // Each re-key that changes anything adds exactly one to the sequence; the no-op cases leave it
  // unchanged.
  EXPECT_EQ(s->metaRecord().sequence, meta.sequence + 1);
  EXPECT_NE(s->metaRecord().iv, meta.iv);
  expectFilled(*s.store, 4);
  // Four short and four long records, all readable under the new key's stream.
  EXPECT_EQ(recordsOf(decipheredContent(kKey)).size(), 8u);
  expectFilled(*openWith(kKey).store, 4);

  meta = s->metaRecord();
  ASSERT_TRUE(s->recrypt(std::string_view(kKey)));  // same key: nothing
  EXPECT_EQ(s->metaRecord().sequence, meta.sequence);

  ASSERT_TRUE(s->recrypt(std::string_view("another key")));  // key -> new key
  EXPECT_TRUE(capture_.sink().contains("reKey with new aes key"));
  EXPECT_EQ(s->metaRecord().sequence, meta.sequence + 1);
  EXPECT_NE(s->metaRecord().iv, meta.iv);
  expectFilled(*s.store, 4);
  // A wrong key reads as empty, as in AWrongKeyReadsEmptyAndLosesNothing.
  EXPECT_TRUE(openWith(kKey)->allKeys().empty());  // the old key no longer opens it
  expectFilled(*openWith("another key").store, 4);

  // A longer key whose first 16 bytes are the current key compares unequal:
  // the content is rewritten under the same cipher key.
  ASSERT_TRUE(s->recrypt(std::string_view("another key")));
  meta = s->metaRecord();
  // 25 bytes whose first 16 are "another key" and five zeros, the same cipher key as the current
  // one, but the key compares unequal, so the content is rewritten and the sequence moves.
  ASSERT_TRUE(s->recrypt(std::string_view("another key\0\0\0\0\0-and-more", 25)));
  EXPECT_EQ(s->metaRecord().sequence, meta.sequence + 1);
  expectFilled(*openWith("another key").store, 4);

  ASSERT_TRUE(s->recrypt(std::nullopt));  // key -> none
  EXPECT_TRUE(capture_.sink().contains("reKey to no aes key"));
  expectFilled(*s.store, 4);
  EXPECT_FALSE(s->encrypted());
  // After removing the key the files must verify and decode with no key at all.
  auto inspection = inspectStore(dataPath(), {});
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(inspection->verifiesAsIs());
  EXPECT_FALSE(inspection->decodeFailed);
  // Eight live records, the same ones the filler wrote.
  EXPECT_EQ(inspection->entries.size(), 8u);
  expectFilled(*open().store, 4);
}

TEST_F(EncryptedStoreTest, RecryptOfAnEmptyStoreClearsIt) {
  auto s = openWith(kKey);
  ASSERT_TRUE(s->setString("k", "v"));
  // The only key is removed, so the store holds no live keys when it is re-keyed.
  ASSERT_TRUE(s->remove("k"));
  const auto before = s->metaRecord();
  ASSERT_TRUE(s->recrypt(std::nullopt));
  EXPECT_EQ(s->metaRecord().sequence, before.sequence + 1);
  // Re-keying a store with no live keys leaves no content at all rather than rewriting a deletion
  // record.
  EXPECT_EQ(s->actualSize(), 0u);
  ASSERT_TRUE(s->setString("plain", "text"));
  const auto data = readFile(dataPath());
  // The key now appears as readable text, so appends after the re-key are plain.
  EXPECT_NE(std::string(data.begin(), data.end()).find("plain"), std::string::npos);
  // And the other way: an empty plain store given a key.
  auto p = open("p");
  ASSERT_TRUE(p->recrypt(std::string_view(kKey)));
  ASSERT_TRUE(p->setString("secret", "text"));
  EXPECT_EQ(openWith(kKey, "p")->getString("secret"), "text");
}

TEST_F(EncryptedStoreTest, NoKeyOrValueReachesTheLog) {
  {
    // Every key and value carries the "log-secret" marker, so one search finds any of them.
    auto s = openWith("log-secret-key");
    ASSERT_TRUE(s->setString("k1", "log-secret-value"));
    ASSERT_TRUE(s->setString("k2", std::string(300, 'Q') + "log-secret-long"));
    const std::string_view gone[] = {"k1", "zz"};
    ASSERT_TRUE(s->removeKeys(gone));
    ASSERT_TRUE(s->recrypt(std::string_view("log-secret-new")));
    EXPECT_EQ(s->getString("k2"), std::string(300, 'Q') + "log-secret-long");
  }
  auto wrong = openWith("log-secret-wrong");
  EXPECT_TRUE(wrong->allKeys().empty());
  // Neither the data file nor the meta file may hold the marker as plain bytes.
  for (const auto& path : {dataPath(), metaPath()}) {
    const auto bytes = readFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("log-secret"), std::string::npos) << path;
  }
  // Guards against a vacuous pass: the loop below must see some log lines.
  ASSERT_FALSE(capture_.sink().lines().empty());
  for (const auto& line : capture_.sink().lines()) {
    EXPECT_EQ(line.find("log-secret"), std::string::npos) << line;
    // A run of 'Q's would show the long value's bytes even if the marker were cut off.
    EXPECT_EQ(line.find("QQQQ"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quorvi::kvstore

namespace quorvi::kvstore {
namespace {

// Content from another writer: a 1-byte size holder, a long value right after
// it, a dead record and short values.
std::vector<std::uint8_t> shortHolderContent() {
  // The store writers' own content, built in the crafted-file tests above, starts with a 4-byte
  // holder; this one takes a single byte.
  std::vector<std::uint8_t> content = {0x05};  // 1-byte size holder
  // The buffer leaves room for two varints plus the bytes. Only the bytes the writer actually
  // used, up to position(), are appended.
  auto record = [&content](const std::string& key, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> buffer(16 + key.size() + value.size());
    RecordWriter writer(buffer);
    writer.writeBytes(key);
    writer.writeBytes(value);
    content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<long>(writer.position()));
  };
  std::vector<std::uint8_t> big = {0xac, 0x02};  // length-wrapped: varint 300, then the bytes
  for (std::size_t i = 0; i < 300; ++i) big.push_back(static_cast<std::uint8_t>(i * 7));
  record("big", big);
  // A value followed by an empty-value record for the same key, so "old" is dead in the content.
  record("old", {1});
  record("old", {});  // deleted
  // "s" holds wrapped text: length 2, then "hi".
  record("s", {2, 'h', 'i'});
  record("t", {1});
  return content;
}

// Writes the page-sized data and meta files straight from `content`, which is already enciphered
// when a key is used.
void writeStore(const std::string& dataPath, const std::vector<std::uint8_t>& content, const CipherBlock& iv) {
  std::vector<std::uint8_t> data(pageSize(), 0);
  putU32(data, 0, static_cast<std::uint32_t>(content.size()));
  std::copy(content.begin(), content.end(), data.begin() + 4);
  std::vector<std::uint8_t> meta(pageSize(), 0);
  putU32(meta, 0, crc32Of(content));
  // Meta version 4 and sequence 3, then the 16-byte vector at offset 12 and the content size again
  // at offset 28.
  putU32(meta, 4, 4);
  putU32(meta, 8, 3);
  std::copy(iv.begin(), iv.end(), meta.begin() + 12);
  putU32(meta, 28, static_cast<std::uint32_t>(content.size()));
  writeFile(dataPath, data);
  // The meta file path is the data path with ".crc" appended.
  writeFile(dataPath + ".crc", meta);
}

TEST_F(EncryptedStoreTest, WriteBacksKeepAShortSizeHolderWorking) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    const std::string id = encrypted ? "enc" : "plain";
    auto content = shortHolderContent();
    CipherBlock iv{};
    // A non-zero vector, so a read that ignored the meta vector would not decipher the content.
    iv[0] = 9;
    if (encrypted) {
      ContentCipher cipher(std::span(reinterpret_cast<const std::uint8_t*>(kKey), std::strlen(kKey)));
      cipher.resetToVector(iv);
      // One stream from the content start, including the 1-byte holder.
      cipher.encipher(content);
    }
    writeStore(dataPath(id), content, iv);
    auto expectAll = [](StoreInstance& store, bool withT) {
      auto big = store.getBuffer("big");
      ASSERT_TRUE(big.has_value());
      ASSERT_EQ(big->size(), 300u);
      // The last byte is 299 * 7 truncated to 8 bits.
      EXPECT_EQ((*big)[299], static_cast<std::uint8_t>(299 * 7));
      EXPECT_EQ(store.getString("s"), "hi");
      EXPECT_EQ(store.contains("t"), withT);
      EXPECT_FALSE(store.contains("old"));
    };
    {
      auto s = encrypted ? openWith(kKey, id) : open(id);
      expectAll(*s.store, true);
      const std::string_view gone[] = {"t", "none"};
      ASSERT_TRUE(s->removeKeys(gone));  // a full write-back of content with a 1-byte holder
      expectAll(*s.store, false);
      // An append after the write-back, which must continue whatever stream and holder the
      // write-back left.
      ASSERT_TRUE(s->setString("after", "write-back"));
    }
    auto again = encrypted ? openWith(kKey, id) : open(id);
    expectAll(*again.store, false);
    EXPECT_EQ(again->getString("after"), "write-back");
  }
}

TEST_F(EncryptedStoreTest, ConcurrentEncryptedWritersLoseNothing) {
  const std::string root = dir_.path();
  ASSERT_TRUE(runTwoWriters([&root](const std::string& prefix) {
    // Each of the two writers opens the shared store itself and writes 150 keys under its own
    // prefix.
    auto store = openEncrypted(root, "shared", kKey, StoreMode::kMultiProcess);
    for (int i = 0; i < 150; ++i) {
      // Every third value is 300 bytes long, so both short and long records interleave between the
      // two writers.
      const std::size_t length = i % 3 == 0 ? 300 : 20;
      if (!store->setString(prefix + std::to_string(i), std::string(length, 'v'))) return 1;
      if (store->getString(prefix + std::to_string(i)) != std::string(length, 'v')) return 2;
      // A trim every 40 steps runs while the other writer keeps appending.
      if (i % 40 == 0) store->trim();
    }
    return 0;
  }));
  auto reader = openWith(kKey, "shared", StoreMode::kMultiProcess);
  // 150 keys from each of the two prefixes, none lost.
  EXPECT_EQ(reader->count(), 300u);
  for (int i = 0; i < 150; ++i) {
    const std::size_t length = i % 3 == 0 ? 300 : 20;
    ASSERT_EQ(reader->getString("p" + std::to_string(i)), std::string(length, 'v')) << i;
    ASSERT_EQ(reader->getString("q" + std::to_string(i)), std::string(length, 'v')) << i;
  }
}

// Records laid out across the windows a reopen deciphers the content through:
// headers and values cut by a window's end, values longer than a window, keys
// set again or removed windows after their first record.
TEST_F(EncryptedStoreTest, AReopenDecodesRecordsAcrossTheLoadWindows) {
  // Every fifth j gets 200 + j dashes, so long keys make headers that can straddle a window end.
  const auto keyOf = [](int j) { return "k" + std::to_string(j) + std::string(j % 5 == 0 ? 200 + j : 0, '-'); };
  std::map<std::string, std::string> model;
  {
    auto s = openWith(kKey);
    std::mt19937 draw(15);
    // 1500 steps over 1100 keys: the later steps set earlier keys again, far past their first
    // record.
    for (int i = 0; i < 1500; ++i) {
      const std::string key = keyOf(i % 1100);
      // Every 13th step removes its key instead of setting it.
      if (i % 13 == 12) {
        const std::string_view gone[] = {key};
        ASSERT_TRUE(s->removeKeys(gone));
        model.erase(key);
        continue;
      }
      // Two very large values among the random ones, so that some value is longer than a window,
      // which is checked below.
      const std::size_t length = i == 400 ? 70'000 : i == 900 ? 200'000 : draw() % 600;
      // The step number appended to the value makes each value unique even when the same letter
      // repeats.
      std::string value = std::string(length, static_cast<char>('a' + i % 26)) + std::to_string(i);
      ASSERT_TRUE(s->setString(key, value));
      model[key] = std::move(value);
    }
  }
  // The layout holds every case.
  const auto plain = decipheredContent(kKey);
  bool headerCut = false;
  bool valueCut = false;
  bool longerThanWindow = false;
  decodeRecords(std::span<const std::uint8_t>(plain), 0, true, [&](std::string_view, const IndexEntry& e) {
    // The window that the record's first byte falls in, counting from the content start.
    const std::size_t window = e.position / kDecodeWindow;
    // The header's last byte lies in a later window than its first byte.
    headerCut |= (e.position + e.headerLength - 1) / kDecodeWindow != window;
    // The header fits in the window, but the value runs past its end.
    valueCut |= (e.position + e.headerLength) / kDecodeWindow == window &&
                (e.position + e.recordLength() - 1) / kDecodeWindow != window;
    longerThanWindow |= e.valueLength > kDecodeWindow;
  });
  // Without all three layouts the reopen below would not test what it claims.
  ASSERT_TRUE(headerCut && valueCut && longerThanWindow) << headerCut << valueCut << longerThanWindow;

  auto again = openWith(kKey);
  const LoadReport report = again->loadReport();
  // The content verifies and every record decodes across the window ends.
  EXPECT_EQ(report.outcome, LoadOutcome::kVerified);
  EXPECT_FALSE(report.decodeFailed);
  // The load read exactly as many bytes as the plain content holds.
  EXPECT_EQ(report.loadedSize, plain.size());
  EXPECT_EQ(again->count(), model.size());
  for (const auto& [key, value] : model) ASSERT_EQ(again->getString(key), value) << key.substr(0, 8);
  ASSERT_TRUE(again->setString("after", "reopen"));  // the stream continues at the content end
  EXPECT_EQ(openWith(kKey)->getString("after"), "reopen");
}

// A record that does not decode, in a middle window or at the content end of
// content that verifies: the load logs what the walk over the plain content
// raises, reads as empty and refuses writes, as a plain store does.
TEST_F(EncryptedStoreTest, ARecordThatDoesNotDecodeIsReportedWhereverItLies) {
  {
    auto s = openWith(kKey);
    // 3000 records of about 70 bytes, enough content for more than three windows.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(s->setString("key" + std::to_string(i), std::string(60, 'v')));
  }
  const auto clean = decipheredContent(kKey);
  std::vector<std::size_t> positions;
  decodeRecords(std::span<const std::uint8_t>(clean), 0, true,
                [&](std::string_view, const IndexEntry& e) { positions.push_back(e.position); });
  ASSERT_GT(clean.size(), 3 * kDecodeWindow);
  // The first record starting at or after 2 * kDecodeWindow + 7, so the damage lies in a middle
  // window, not the first.
  const std::size_t middle = *std::lower_bound(positions.begin(), positions.end(), 2 * kDecodeWindow + 7);
  // Per the row name, bytes whose value length decodes as negative: a 5-byte key "broke" followed
  // by a long varint.
  const std::vector<std::uint8_t> negative = {5, 'b', 'r', 'o', 'k', 'e', 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  struct Row {
    const char* name;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  // The last record's value length (one byte) claiming more than is left.
  const std::size_t last = positions.back();
  const Row rows[] = {{"negative value length in a middle window", middle, negative},
                      {"value past the content end", last + 1 + clean[last], {0x7f}}};
  const auto data = readFile(dataPath());
  const auto meta = readFile(metaPath());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto plain = clean;
    std::copy(row.bytes.begin(), row.bytes.end(), plain.begin() + static_cast<long>(row.at));
    std::string expected;
    // The plain walk's error text, which the load must log word for word.
    try {
      decodeRecords(std::span<const std::uint8_t>(plain), 0, true, [](std::string_view, const IndexEntry&) {});
    } catch (const RecordError& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    // Re-enciphers the whole damaged plain content under the stored vector, as a single stream
    // from the start.
    ContentCipher cipher(std::span(reinterpret_cast<const std::uint8_t*>(kKey), std::strlen(kKey)));
    CipherBlock iv;
    std::copy_n(meta.begin() + 12, 16, iv.begin());
    cipher.resetToVector(iv);
    cipher.encipher(plain);
    auto damaged = data;
    std::copy(plain.begin(), plain.end(), damaged.begin() + 4);
    writeFile(dataPath(), damaged);
    auto fixed = meta;
    // `plain` now holds enciphered bytes, so the new digest covers the stored content and the load
    // verifies it.
    putU32(fixed, 0, crc32Of(plain));
    writeFile(metaPath(), fixed);

    auto s = openWith(kKey);
    const LoadReport report = s->loadReport();
    // Verified but not decoded: the digest matches, yet a record fails to decode.
    EXPECT_EQ(report.outcome, LoadOutcome::kVerified);
    EXPECT_TRUE(report.decodeFailed);
    // The report carries a fixed text, while the detail goes to the log.
    EXPECT_EQ(report.decodeError, "decode fail");
    EXPECT_TRUE(capture_.sink().contains(expected)) << expected;
    EXPECT_TRUE(s->allKeys().empty());
    EXPECT_TRUE(s->writesRefused());
    // The failed load leaves the damaged file exactly as written.
    EXPECT_EQ(readFile(dataPath()), damaged);
  }
}

}  // namespace
}  // namespace quorvi::kvstore
