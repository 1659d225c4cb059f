// The encrypted store's index: keys and values kept in its arena read back as
// the last ones put, through replacements (shorter values written over the
// old ones, longer ones appended), removals and the arena's compaction, and an
// offset-held entry takes a held one's place cleanly and back.

#include "kvstore/encrypted_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace quorvi::kvstore {
namespace {

std::vector<std::uint8_t> valueFor(std::uint32_t seed, std::size_t length) {
  std::vector<std::uint8_t> value(length);
  for (std::size_t i = 0; i < length; ++i) value[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return value;
}

void expectSame(const EncryptedIndex& index, const std::map<std::string, std::vector<std::uint8_t>>& model) {
  ASSERT_EQ(index.size(), model.size());
  for (const auto& [key, value] : model) {
    const EncryptedIndexEntry* entry = index.find(key);
    ASSERT_NE(entry, nullptr) << key;
    ASSERT_TRUE(entry->memoryHeld) << key;
    const auto held = index.heldValue(*entry);
    ASSERT_EQ(std::vector<std::uint8_t>(held.begin(), held.end()), value) << key;
  }
}

TEST(EncryptedIndexTest, HeldValuesSurviveReplacementRemovalAndCompaction) {
  EncryptedIndex index;
  std::map<std::string, std::vector<std::uint8_t>> model;
  std::mt19937 random(7);
  // Far more replaced bytes than the compaction's lower bound, so the arena is
  // compacted many times over with live values of every length in between.
  for (std::uint32_t step = 0; step < 40000; ++step) {
    // Keys short enough for a string's own buffer and longer ones alike.
    const std::uint32_t n = random() % 300;
    const std::string key = "key" + std::to_string(n) + std::string(n % 3 == 0 ? 40 : 0, 'x');
    if (random() % 10 == 0) {
      EXPECT_EQ(index.erase(key), model.erase(key) == 1);
      continue;
    }
    const auto value = valueFor(step, random() % (format::kMemoryHeldLimit + 1));
    index.putHeld(key, value);
    model[key] = value;
  }
  expectSame(index, model);

  index.eraseIf([](std::string_view key, const EncryptedIndexEntry&) { return key.back() == '7'; });
  std::erase_if(model, [](const auto& item) { return item.first.back() == '7'; });
  for (std::uint32_t step = 0; step < 2000; ++step) {
    const std::string key = "key" + std::to_string(step % 300);
    if (step % 7 == 0) {
      // A key that turns offset-held and then held again.
      index.putOffsetHeld(key, step, 2, 1000);
    }
    const auto value = valueFor(step, 200);
    index.putHeld(key, value);
    model[key] = value;
  }
  expectSame(index, model);
}

TEST(EncryptedIndexTest, AnOffsetHeldEntryReplacesAHeldOneAndBack) {
  EncryptedIndex index;
  index.putHeld("a", valueFor(1, 10));
  index.putOffsetHeld("a", 4096, 3, 1000);
  const EncryptedIndexEntry* entry = index.find("a");
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->memoryHeld);
  EXPECT_EQ(entry->position, 4096u);
  EXPECT_EQ(entry->recordLength(), 1004u);
  // Every key is read back from the arena as it was put.
  index.putOffsetHeld(std::string(300, 'k'), 8192, 4, 2000);
  std::map<std::string, std::uint32_t> positions;
  index.forEach([&](std::string_view key, const EncryptedIndexEntry& e) { positions[std::string(key)] = e.position; });
  EXPECT_EQ(positions, (std::map<std::string, std::uint32_t>{{"a", 4096}, {std::string(300, 'k'), 8192}}));
  EXPECT_TRUE(index.erase(std::string(300, 'k')));

  index.putHeld("a", valueFor(2, 3));
  index.putHeld("b", valueFor(3, 0));
  expectSame(index, {{"a", valueFor(2, 3)}, {"b", {}}});
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.find("a"), nullptr);
}

}  // namespace
}  // namespace quorvi::kvstore
