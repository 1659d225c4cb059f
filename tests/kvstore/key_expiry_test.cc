// Keys with an expiry stamp: an expired key is deleted on sight, and that
// deletion, a write, takes in what other processes wrote meanwhile.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/kvstore/expiry_store.h"
#include "tests/kvstore/locking_writer.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore {
namespace {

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

}  // namespace
}  // namespace quorvi::kvstore
