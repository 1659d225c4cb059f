// Keys with an expiry stamp: an expired key is deleted on sight, and that
// deletion, a write, takes in what other processes wrote meanwhile.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvstore/kvstore_format.h"
#include "tests/kvstore/crafted_store.h"
#include "tests/kvstore/expiry_store.h"
#include "tests/kvstore/locking_writer.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore {
namespace {

using testing::hex;
using testing::readFile;
using testing::u32At;
using testing::withStamp;
using testing::writeCraftedStore;
using ::testing::UnorderedElementsAre;
using testing::Race;
using testing::raceAgainstLockingWriter;
using testing::StoreTest;
using testing::writeExpiryStore;

class KeyExpiryTest : public StoreTest {
 protected:
  [[nodiscard]] std::string root() const { return dir_.path(); }
};

TEST_F(KeyExpiryTest, DeletingAnExpiredKeyTakesInWhatAnotherProcessWroteMeanwhile) {
  const std::vector<std::pair<const char*, std::function<void(StoreInstance&)>>> reads = {
      {"contains", [](StoreInstance& s) { EXPECT_FALSE(s.contains("old")); }},
      {"getString", [](StoreInstance& s) { EXPECT_EQ(s.getRaw("old"), std::nullopt); }},
  };
  int n = 0;
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    const std::string id = "e" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(writeExpiryStore(
        root(), id, {{"old", {0x01, 0x01, 0, 0, 0}}, {"keep", {0x01, 0, 0, 0, 0}}}));
    auto mine = open(id, StoreMode::kMultiProcess);
    ASSERT_TRUE(mine->getRaw("keep"));  // loaded before the other process writes
    if (raceAgainstLockingWriter(root(), id, "y", [&, read = read] { read(*mine.store); }) ==
        Race::kLocksNotListed) {
      GTEST_SKIP() << "/proc/locks is not available";
    }
    EXPECT_EQ(mine->getString("y"), "fresh");
    auto fresh = open(id, StoreMode::kMultiProcess);
    EXPECT_EQ(fresh->getString("y"), "fresh");
    EXPECT_EQ(fresh->getRaw("keep"), (std::vector<std::uint8_t>{0x01}));
    EXPECT_FALSE(fresh->contains("old"));
  }
}

TEST_F(KeyExpiryTest, FilesWithKeyExpiryAreReadWithTheirStamps) {
  // Values as a writer with expiry on leaves them: payload, then a u32 stamp.
  writeCraftedStore(dataPath(),
                    {{"live", withStamp({0x01}, 0)},            // never expires
                     {"dead", withStamp({0x01}, 1)},            // expired in 1970
                     {"later", withStamp({0x01}, 0xffffffffu)}},  // 2106
                    format::kFlagExpiryEnabled);
  auto s = open();
  EXPECT_EQ(s->getBoolean("live"), true);
  EXPECT_EQ(s->getRaw("later"), (std::vector<std::uint8_t>{0x01}));
  EXPECT_THAT(s->allKeys(), UnorderedElementsAre("live", "dead", "later"));  // not filtered
  EXPECT_FALSE(s->contains("dead"));  // expired: deleted on sight
  EXPECT_TRUE(capture_.sink().contains("meta file [s] has flag [1]"));
  EXPECT_TRUE(capture_.sink().contains("deleting an expired key"));
  ASSERT_TRUE(s->setString("new", "x"));  // written with a "never" stamp
  const auto data = readFile(dataPath());
  const std::uint32_t size = u32At(data, 0);
  EXPECT_EQ(hex(data, 4 + size - 11, 11), "036e657706" "0178" "00000000");
  auto again = open();
  EXPECT_EQ(again->getString("new"), "x");
  EXPECT_THAT(again->allKeys(), UnorderedElementsAre("live", "later", "new"));
}

}  // namespace
}  // namespace quorvi::kvstore
