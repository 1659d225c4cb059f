// The key check of encrypted stores: a wrong key is refused before anything is
// decoded or written, stores without a usable check open under any key that decodes them, and
// the check follows every change of key.

#include <gtest/gtest.h>

#include <random>

#include "kvstore/kvstore_format.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore::testing {
namespace {

const std::string kRight = "the-right-key-16";

class KeyCheckTest : public StoreTest {
 protected:
  OpenedStore openWith(std::optional<std::string> key, const std::string& id = "s") {
    return openStore(dir_.path(), id, StoreMode::kSingleProcess, 0, std::move(key));
  }
};

TEST_F(KeyCheckTest, NoneOfThousandsOfRandomKeysIsAccepted) {
  // One short record: about one random key in 200 deciphers it into bytes
  // that decode as a record, which without the check would be taken as the
  // store's content and written over.
  {
    auto store = openWith(kRight);
    ASSERT_TRUE(store->setBoolean("b", true));
  }
  const auto data = readFile(dataPath());
  const auto meta = readFile(metaPath());
  ASSERT_EQ(u32At(meta, format::kKeyCheckOffset), format::kKeyCheckMagic);
  setLogThreshold(3);
  std::mt19937_64 random(20261216);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string key(16, '\0');
    for (char& c : key) c = static_cast<char>(1 + random() % 255);
    if (key == kRight) continue;
    auto store = openWith(key);
    if (!store->writesRefused() || store->count() != 0 || store->setBoolean("b", false)) ++accepted;
  }
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(readFile(dataPath()), data) << "a refused key wrote the data file";
  EXPECT_EQ(readFile(metaPath()), meta) << "a refused key wrote the meta file";
  auto store = openWith(kRight);
  EXPECT_EQ(store->getBoolean("b"), true);
  EXPECT_FALSE(store->writesRefused());
}

TEST_F(KeyCheckTest, ARefusedKeyIsReportedAndAClearLiftsTheRefusal) {
  {
    auto store = openWith(kRight);
    ASSERT_TRUE(store->setString("a", "alpha"));
  }
  auto wrong = openWith(std::string("another-key-1234"));
  EXPECT_TRUE(wrong->allKeys().empty());
  EXPECT_FALSE(wrong->setString("a", "overwritten"));
  EXPECT_FALSE(wrong->recrypt(std::string("yet-another-key")));
  const LoadReport report = wrong->loadReport();
  EXPECT_TRUE(report.keyRefused);
  EXPECT_TRUE(report.decodeFailed);
  EXPECT_EQ(report.outcome, LoadOutcome::kVerified) << "the content's integrity needs no key";
  EXPECT_TRUE(capture_.sink().contains("the key does not match the store's key check"));
  // An explicit clear empties the store under the key it was opened with.
  wrong->clearAll();
  EXPECT_FALSE(wrong->writesRefused());
  EXPECT_TRUE(wrong->setString("b", "beta"));
  auto right = openWith(kRight, "s");
  EXPECT_TRUE(right->writesRefused()) << "the store now belongs to the other key";
}

TEST_F(KeyCheckTest, StoresWithoutAUsableCheckAreTakenAsBefore) {
  struct Case {
    const char* name;
    int damage;  // 0 none, 1 check zeroed (a writer that does not keep it), 2 made under another iv
    bool refusedForWrongKey;
  };
  const Case cases[] = {
      {"check in place", 0, true},
      {"no check", 1, false},
      {"check of an older iv", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("c") + std::to_string(c.damage);
    {
      auto store = openWith(kRight, id);
      ASSERT_TRUE(store->setString("a", "alpha"));
      ASSERT_TRUE(store->setString("long", std::string(600, 'L')));
    }
    auto meta = readFile(metaPath(id));
    if (c.damage == 1) std::fill(meta.begin() + format::kKeyCheckOffset, meta.begin() + format::kKeyCheckEnd, 0);
    if (c.damage == 2) meta[format::kKeyCheckIvOffset + 3] ^= 0x10;
    writeFile(metaPath(id), meta);
    {
      auto store = openWith(kRight, id);
      EXPECT_EQ(store->getString("a"), "alpha");
      EXPECT_EQ(store->getString("long"), std::string(600, 'L'));
      EXPECT_FALSE(store->writesRefused());
    }
    auto wrong = openWith(std::string("not-the-key-0000"), id);
    EXPECT_TRUE(wrong->allKeys().empty());
    EXPECT_EQ(wrong->loadReport().keyRefused, c.refusedForWrongKey);
  }
}

TEST_F(KeyCheckTest, TheCheckFollowsEveryChangeOfKeyAndLeavesTheMetaRecordAlone) {
  const std::string next = "the-next-key-000";
  {
    auto store = openWith(kRight);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->setString("k" + std::to_string(i), std::string(100, 'v')));
    ASSERT_TRUE(store->recrypt(next));
    // The meta record is exactly what readers of the plain format read: the
    // check lies after it and its reserved words stay zero.
    const auto meta = readFile(metaPath());
    const MetaRecord record = store->metaRecord();
    std::vector<std::uint8_t> encoded(format::kMetaRecordSize);
    encodeMetaRecord(record, std::span<std::uint8_t, format::kMetaRecordSize>(encoded.data(), encoded.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(meta.begin(), meta.begin() + format::kMetaRecordSize), encoded);
    for (std::uint32_t word : record.reserved) EXPECT_EQ(word, 0u);
    EXPECT_EQ(hex(meta, format::kKeyCheckIvOffset, 16), hex(meta, format::kMetaIvOffset, 16));
  }
  EXPECT_TRUE(openWith(kRight)->writesRefused()) << "the old key after recrypt";
  {
    auto store = openWith(next);
    EXPECT_EQ(store->count(), 20u);
    ASSERT_TRUE(store->recrypt(std::nullopt));
  }
  const auto meta = readFile(metaPath());
  EXPECT_EQ(u32At(meta, format::kKeyCheckOffset), 0u) << "a store without a key carries no check";
  auto plain = openWith(std::nullopt);
  EXPECT_EQ(plain->count(), 20u);
  EXPECT_TRUE(plain->recrypt(kRight));
  EXPECT_EQ(openWith(kRight)->count(), 20u);
  EXPECT_TRUE(openWith(next)->writesRefused());
}

TEST_F(KeyCheckTest, ReKeyingAnEmptyStoreMovesTheCheckToTheNewKey) {
  // An empty store at its expected capacity has nothing to rewrite or clear:
  // the check must still follow the key.
  {
    auto store = openWith(kRight, "empty");
    ASSERT_EQ(store->count(), 0u);
    ASSERT_TRUE(store->recrypt(std::string("second-key-00000")));
    EXPECT_TRUE(store->setBoolean("k", true));
  }
  auto reopened = openWith(std::string("second-key-00000"), "empty");
  EXPECT_EQ(reopened->getBoolean("k"), true);
  EXPECT_FALSE(reopened->writesRefused());
}

}  // namespace
}  // namespace quorvi::kvstore::testing
