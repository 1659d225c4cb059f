// The salvage walk of `kv recover` over crafted data files: what it keeps and
// which data file offsets it reports as skipped, for clean content, damaged
// lengths, damage at the content start, two damaged spots, a cut-off file,
// deletions, expire stamps and an encrypted store; and the JSON reader of
// `kv import` on the escapes `kv dump` writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/meta_record.h"
#include "kvstore/store_registry.h"
#include "tests/kvstore/test_util.h"
#include "tests/support/temp_dir.h"
#include "tools/store/json_read.h"
#include "tools/store/json_text.h"
#include "tools/store/kv_salvage.h"

namespace quorvi::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes `n` as a little-endian base-128 varint: seven bits per byte, low bits first, with the
// high bit set on every byte but the last. For example, 300 becomes 0xAC 0x02, and any value below
// 128, such as 0x7f, stays one byte.
void putVarint(Bytes& out, std::uint32_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
}

// One record: key, then the value bytes (empty: a deletion).
void putRecord(Bytes& out, const std::string& key, const std::string& value) {
  // Each part is a varint length followed by its bytes. For "charlie" the key length is the single
  // byte 0x07, so the value length byte sits at record offset 1 + 7, which the damage rows below
  // address as `third + 1 + 7`.
  putVarint(out, static_cast<std::uint32_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  putVarint(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// A text value as the store writes it: varint length, then the bytes.
std::string text(const std::string& s) {
  // For example, "third value" (11 bytes) becomes 0x0b plus those 11 bytes, so the record's value
  // length is 12 (0x0c).
  Bytes b;
  putVarint(b, static_cast<std::uint32_t>(s.size()));
  return std::string(b.begin(), b.end()) + s;
}

// `offsets` are measured from the start of the file, not the content, so they can be compared
// directly with the offsets salvage reports.
struct Crafted {
  Bytes file;
  std::vector<std::size_t> offsets;  // data file offset of each record
};

// A data file: the u32 content length, a 4-byte size holder, the records, and
// zeros to 4096 bytes.
Crafted craft(const std::vector<std::pair<std::string, std::string>>& records) {
  Crafted c;
  // The size holder takes four bytes, so the first record starts at file offset 8.
  Bytes content = {0x80, 0x80, 0x80, 0x01};
  for (const auto& [key, value] : records) {
    // The 4 accounts for the u32 length header that precedes the content in the file.
    c.offsets.push_back(4 + content.size());
    putRecord(content, key, value);
  }
  c.file.resize(4);
  // The header's length counts the size holder as well as the records.
  kvstore::testing::putU32(c.file, 0, static_cast<std::uint32_t>(content.size()));
  c.file.insert(c.file.end(), content.begin(), content.end());
  // The zero padding lies past the recorded length; the cut-off row below shortens the file
  // instead.
  c.file.resize(4096, 0);
  return c;
}

// The expected lists are in sorted key order, so comparisons with this result rely on `s.keys`
// iterating in that order.
std::vector<std::string> keysOf(const Salvage& s) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.keys) keys.push_back(key);
  return keys;
}

std::string valueOf(const Salvage& s, const std::string& key) {
  auto it = s.keys.find(key);
  // An absent key gives a text that no `text()` value below equals, so a lost key fails the
  // comparison instead of throwing.
  return it == s.keys.end() ? "<missing>" : std::string(it->second.value.begin(), it->second.value.end());
}

// Every key and text value here is under 128 bytes, so each length is one varint byte and every
// record offset follows from byte counts alone.
const std::vector<std::pair<std::string, std::string>> kTen = {
    {"alpha", text("first value")},   {"bravo", text("second value")}, {"charlie", text("third value")},
    {"delta", text("fourth value")},  {"echo", text("fifth value")},   {"foxtrot", text("sixth value")},
    {"golf", text("seventh value")},  {"hotel", text("eighth value")}, {"india", text("ninth value")},
    {"juliet", text("tenth value")},
};

TEST(KvSalvage, KeepsWhatDecodesAndReportsTheSkippedOffsets) {
  const Crafted clean = craft(kTen);
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::vector<std::string> keys;             // expected keys, sorted
    std::vector<SkippedRange> skipped;         // expected ranges
  };
  // These are the offsets of the "charlie" and "golf" records, indexes 2 and 6.
  const std::size_t third = clean.offsets[2], seventh = clean.offsets[6];
  const std::vector<std::string> all = {"alpha", "bravo", "charlie", "delta", "echo",
                                        "foxtrot", "golf", "hotel", "india", "juliet"};
  // Each skipped range runs from the damaged record to the next record that is kept. In the
  // one-byte-too-long row, 0x0d gives charlie's value 13 bytes instead of 12, so it swallows the
  // first byte of delta's record. In the cut-off row, 5 bytes of juliet's record remain and are
  // reported as the range.
  const Row rows[] = {
      {"clean content", [](Bytes&) {}, all, {}},
      {"a key length too large for the content: that record is skipped, the rest kept",
       [&](Bytes& f) { f[third] = 0x7f; },
       {"alpha", "bravo", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"},
       {{third, clean.offsets[3] - third}}},
      {"a value length that runs past the end",
       [&](Bytes& f) { f[third + 1 + 7] = 0x7f; },
       {"alpha", "bravo", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"},
       {{third, clean.offsets[3] - third}}},
      {"two damaged spots: the walk resumes after the second (the records between are skipped with them)",
       [&](Bytes& f) {
         // Sets the key length bytes of both charlie and golf to 127.
         f[third] = 0x7f;
         f[seventh] = 0x7f;
       },
       {"alpha", "bravo", "hotel", "india", "juliet"},
       {{third, clean.offsets[7] - third}}},
      {"a value length one byte too long",
       [&](Bytes& f) { f[third + 1 + 7] = 0x0d; },
       {"alpha", "bravo", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"},
       {{third, clean.offsets[3] - third}}},
      {"the size holder destroyed: the first record still decodes",
       [&](Bytes& f) {
         // Overwrites file offsets 4 to 7, exactly the size holder. It is reported as the range
         // {4, 4} while all ten records are kept.
         for (std::size_t i = 4; i < 8; ++i) f[i] = 0xff;
       },
       all,
       {{4, 4}}},
      {"a cut-off copy: the header's length passes the file, so the whole file is walked",
       [&](Bytes& f) { f.resize(clean.offsets[9] + 5); },
       {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"},
       {{clean.offsets[9], 5}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row damages its own copy, so every row starts from the clean file.
    Bytes file = clean.file;
    row.damage(file);
    // With default options there is no meta record and no key, so the header is the only source of
    // the content length.
    const Salvage s = salvageRecords(file, {});
    EXPECT_EQ(keysOf(s), row.keys);
    // This is an ASSERT rather than an EXPECT so that the loop below never indexes past the end of
    // `s.skipped`.
    ASSERT_EQ(s.skipped.size(), row.skipped.size());
    for (std::size_t i = 0; i < row.skipped.size(); ++i) {
      EXPECT_EQ(s.skipped[i].offset, row.skipped[i].offset) << i;
      EXPECT_EQ(s.skipped[i].length, row.skipped[i].length) << i;
    }
    // Each kept key must also carry its exact original value, not merely be present.
    for (const auto& key : row.keys) {
      for (const auto& [k, v] : kTen) {
        if (k == key) {
          EXPECT_EQ(valueOf(s, key), v) << key;
        }
      }
    }
  }
}

TEST(KvSalvage, LaterRecordsWinAndDeletionsRemove) {
  // The records in order are a=1, b=2, a=3, then b deleted by an empty value, then c=4.
  Crafted c = craft({{"a", text("1")}, {"b", text("2")}, {"a", text("3")}, {"b", ""}, {"c", text("4")}});
  const Salvage s = salvageRecords(c.file, {});
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(valueOf(s, "a"), text("3"));
  // `records` counts all five decoded records, including the one that was overwritten and the
  // deletion.
  EXPECT_EQ(s.records, 5u);
  EXPECT_EQ(s.deletions, 1u);
  // The offset reported for c is that of the record which last set it, the fifth one.
  EXPECT_EQ(s.keys.at("c").offset, c.offsets[4]);
}

TEST(KvSalvage, TheMetaRecordBoundsTheWalkAndSaysWhetherValuesCarryStamps) {
  // Appends the stamp as four bytes, low byte first.
  auto stamped = [](const std::string& value, std::uint32_t stamp) {
    std::string v = value;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>((stamp >> (8 * i)) & 0xff));
    return v;
  };
  // The value "x" is only one byte, too short to hold a four-byte stamp.
  Crafted c = craft({{"never", stamped(text("n"), 0)}, {"gone", stamped(text("g"), 1000)},
                     {"later", stamped(text("l"), 3000)}, {"short", "x"}});
  kvstore::MetaRecord meta;
  meta.version = 4;
  meta.flags = kvstore::format::kFlagExpiryEnabled;
  // This is the real content length, taken from the header before it is overwritten below.
  meta.actualSize = kvstore::testing::u32At(c.file, 0);
  // The header says less than the meta file; the larger length that fits wins.
  kvstore::testing::putU32(c.file, 0, 10);
  SalvageOptions options;
  options.meta = meta;
  // With now at 2000, "gone" (stamp 1000) has expired. "later" (stamp 3000) is kept with its
  // expiry, and "never" (stamp 0) is kept.
  options.now = 2000;
  const Salvage s = salvageRecords(c.file, options);
  EXPECT_EQ(s.lengthSource, "the meta file");
  EXPECT_EQ(keysOf(s), (std::vector<std::string>{"later", "never"}));
  // The value comes back with its stamp removed.
  EXPECT_EQ(valueOf(s, "never"), text("n"));
  EXPECT_EQ(s.keys.at("later").expiresAt, 3000u);
  EXPECT_EQ(s.expired, 1u);
  // "short" is counted as stampless and is absent from the kept keys.
  EXPECT_EQ(s.stampless, 1u);
}

TEST(KvSalvage, AnEncryptedStoreIsDecipheredWithItsKeyAndIv) {
  test_support::TempDir dir;
  {
    kvstore::StoreRegistry registry;
    registry.initialize(dir.path().string(), 5);
    kvstore::OpenOptions open;
    open.identifier = "secret";
    open.rootDirectory = dir.path().string();
    open.encryptionKey = "0123456789abcdef";
    auto store = registry.open(open);
    ASSERT_TRUE(store);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->setString("key" + std::to_string(i), "value " + std::to_string(i)));
    // The sync happens before the store goes out of scope, so the data and meta files read below
    // hold all 20 writes.
    store->sync(true);
  }
  Bytes data = kvstore::testing::readFile(dir.file("secret"));
  const Bytes metaFile = kvstore::testing::readFile(dir.file("secret.crc"));
  SalvageOptions options;
  options.meta = kvstore::decodeMetaRecord(
      std::span<const std::uint8_t, kvstore::format::kMetaRecordSize>(metaFile.data(), kvstore::format::kMetaRecordSize));
  options.key = "0123456789abcdef";
  Salvage s = salvageRecords(data, options);
  EXPECT_EQ(s.keys.size(), 20u);
  EXPECT_TRUE(s.skipped.empty());
  EXPECT_EQ(valueOf(s, "key7"), text("value 7"));
  // A flipped byte disturbs two cipher blocks; the records that start past them
  // are kept. The garbled bytes decode differently under each store's random
  // vector and, rarely, as a text-keyed record that runs over real ones, so over
  // every flip position at most 1 % of those records may go (walking a clean
  // chain through the garbage, or staying on an anchored chain that a longer one
  // starts inside, lost about 5 %).
  auto recordStart = [](int i) -> std::size_t { return i < 10 ? 8 + 14 * i : 148 + 16 * (i - 10); };
  // Checks this layout at both ends of each group, since the loss count below depends on it.
  for (int i : {0, 9, 10, 19}) ASSERT_EQ(s.keys.at("key" + std::to_string(i)).offset, recordStart(i)) << i;
  std::size_t checked = 0, lost = 0;
  for (std::size_t flip = 40; flip < 200; ++flip) {
    Bytes damaged = data;
    damaged[flip] ^= 0x01;
    s = salvageRecords(damaged, options);
    for (int i = 0; i < 20; ++i) {
      // For example, a flip at 40 excludes records starting before 72, so key0 to key4 (at 8 to
      // 64) are not counted and counting begins with key5 at 78.
      if (recordStart(i) < flip + 2 * 16) continue;
      ++checked;
      if (valueOf(s, "key" + std::to_string(i)) != text("value " + std::to_string(i))) ++lost;
    }
  }
  // `lost × 100 ≤ checked` means at most 1 % of the counted records were lost.
  EXPECT_LE(lost * 100, checked) << lost << " of " << checked << " records past the damage lost";
}

TEST(JsonRead, StringsReadBackToTheBytesTheyWereWrittenFrom) {
  // The NUL key needs an explicit length, since a bare literal would end at the NUL. The list also
  // covers invalid UTF-8, control bytes, an empty key and a UTF-8-encoded surrogate.
  const std::string keys[] = {
      std::string("nul\0key", 7), "\xff\xfe bytes", "caf\xc3\xa9", "\xf0\x9f\x98\x80 emoji", "quote \" slash \\",
      "\x01\x7f control", "", "\xed\xa0\x80 encoded surrogate"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::string error;
    const auto value = parseJson(jsonString(key), &error);
    ASSERT_TRUE(value) << error;
    EXPECT_EQ(value->kind, JsonValue::Kind::kString);
    // The comparison is byte for byte, so any escape that fails to round-trip shows up here.
    EXPECT_EQ(value->text, key);
  }
}

TEST(JsonRead, ParsesDocumentsAndNamesWhereOneIsBroken) {
  std::string error;
  // -1.5e2 reads as -150.
  const auto doc = parseJson(R"( {"a": {"hex": "01", "number": -1.5e2, "bool": true}, "b": [null, false]} )", &error);
  ASSERT_TRUE(doc) << error;
  ASSERT_NE(doc->member("a"), nullptr);
  EXPECT_EQ(doc->member("a")->member("number")->number, -150);
  EXPECT_TRUE(doc->member("a")->member("bool")->boolean);
  EXPECT_EQ(doc->member("b")->items.size(), 2u);
  // The surrogate pair combines into a single four-byte UTF-8 sequence.
  EXPECT_EQ(parseJson(R"("\ud83d\ude00")", &error)->text, "\xf0\x9f\x98\x80");

  const struct {
    const char* text;
    const char* error;
  } broken[] = {
      {"{\"a\": 1", "line 1, column 8: expected ',' or '}' in an object"},
      {"{\n\"a\" 1}", "line 2, column 5: expected ':' after a member name"},
      {"\"\\udc10\"", "lone low surrogate"},
      {"\"\\ud800x\"", "without its low half"},
      {"[1,]", "unexpected text"},
      {"{} {}", "unexpected text after the document"},
      {"01", "leading zero"},
      {"\"a\nb\"", "control character"},
  };
  for (const auto& row : broken) {
    SCOPED_TRACE(row.text);
    EXPECT_FALSE(parseJson(row.text, &error));
    // Only the listed part of each message has to appear in the error.
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quorvi::tools
