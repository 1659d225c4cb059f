// The encrypted store's index keeps positions only and reads keys and values
// deciphered from the enciphered content: lookups, replacements and removals
// agree with a model through records at every alignment, two keys with the
// same 32-bit slot hash stay apart, lent plain bytes are read instead of the
// content, wipe() zeroes what was deciphered, and a load's decoding through
// its window indexes what the appends indexed.

#include "kvstore/encrypted_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvstore/record_codec.h"
#include "kvstore/record_writer.h"
#include "tests/support/temp_dir.h"

namespace quorvi::kvstore {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes valueFor(std::uint32_t seed, std::size_t length) {
  Bytes value(length);
  for (std::size_t i = 0; i < length; ++i) value[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return value;
}

// An enciphered content in a mapped file, written the way a store appends:
// one stream from the content start, continued by every record.
class EncipheredContent {
 public:
  explicit EncipheredContent(const std::string& path)
      : file_(path, 4 << 20), cipher_(std::in_place, keyBytes()), index_(file_, cipher_, vector_) {
    vector_.fill(0x5a);
    cipher_->resetToVector(vector_);
    append(Bytes{0x80, 0x80, 0x80, 0x01});  // a 4-byte size holder
  }

  // Appends a record of `key` and `value` and indexes it (removes the key
  // for an empty value, as a deletion record does).
  void put(const std::string& key, const Bytes& value) {
    Bytes record(recordLength(key.size(), value.size()));
    RecordWriter writer(record);
    encodeRecord(writer, key, RecordValue{value});
    IndexEntry entry;
    entry.keyLength = static_cast<std::uint16_t>(key.size());
    entry.valueLength = static_cast<std::uint32_t>(value.size());
    entry.headerLength = static_cast<std::uint16_t>(recordHeaderLength(key.size(), value.size()));
    entry.position = static_cast<std::uint32_t>(append(record));
    if (value.empty()) {
      index_.erase(key);
    } else {
      index_.put(key, entry);
    }
  }

  EncryptedIndex& index() { return index_; }
  const MappedFile& file() const { return file_; }
  const CipherBlock& vector() const { return vector_; }
  std::optional<ContentCipher>& cipher() { return cipher_; }
  std::span<const std::uint8_t> content() { return file_.bytes().subspan(4, size_); }

 private:
  static Bytes keyBytes() { return Bytes{'k', 'e', 'y'}; }
  std::size_t append(const Bytes& plain) {
    const std::size_t at = size_;
    cipher_->encipher(plain.data(), file_.data() + 4 + at, plain.size());
    size_ += plain.size();
    return at;
  }

  MappedFile file_;
  CipherBlock vector_{};
  std::optional<ContentCipher> cipher_;
  EncryptedIndex index_;
  std::size_t size_ = 0;
};

void expectSame(EncryptedIndex& index, const std::map<std::string, Bytes>& model) {
  ASSERT_EQ(index.size(), model.size());
  for (const auto& [key, value] : model) {
    const auto found = index.findRecord(key);
    ASSERT_NE(found.entry, nullptr) << key;
    EXPECT_EQ(EncryptedIndex::keyIn(found.record, *found.entry), key);
    const auto held = EncryptedIndex::valueIn(found.record, *found.entry);
    ASSERT_EQ(Bytes(held.begin(), held.end()), value) << key;
    ASSERT_EQ(index.find(key), found.entry) << key;
  }
  std::map<std::string, Bytes> listed;
  index.forEach([&](const IndexEntry& entry) {
    const auto record = index.record(entry);
    const auto value = EncryptedIndex::valueIn(record, entry);
    listed[std::string(EncryptedIndex::keyIn(record, entry))] = Bytes(value.begin(), value.end());
  });
  EXPECT_EQ(listed, model);
}

TEST(EncryptedIndexTest, AgreesWithAModelThroughReplacementsAndRemovals) {
  test_support::TempDir dir;
  EncipheredContent content((dir.path() / "data").string());
  std::map<std::string, Bytes> model;
  std::mt19937 random(7);
  // Keys and values of many lengths put records at every offset within a
  // block; some values are longer than the decipher batch (1 KiB).
  for (std::uint32_t step = 0; step < 6000; ++step) {
    const std::uint32_t n = random() % 400;
    const std::string key = "key" + std::to_string(n) + std::string(n % 3 == 0 ? 40 : 0, 'x');
    const std::size_t length = random() % 10 == 0 ? 0 : (step % 97 == 0 ? 1500 : random() % 300 + 1);
    const Bytes value = valueFor(step, length);
    content.put(key, value);
    if (length == 0) {
      model.erase(key);
    } else {
      model[key] = value;
    }
  }
  expectSame(content.index(), model);
  EXPECT_EQ(content.index().find("key-never-put"), nullptr);
  EXPECT_FALSE(content.index().erase("key-never-put"));

  content.index().eraseIf([&](const IndexEntry& entry) {
    return EncryptedIndex::keyIn(content.index().record(entry), entry).back() == '7';
  });
  std::erase_if(model, [](const auto& item) { return item.first.back() == '7'; });
  expectSame(content.index(), model);
}

TEST(EncryptedIndexTest, KeysWithTheSameSlotHashStayApart) {
  // Among 300,000 keys of one length, two are expected to share their 32-bit
  // slot hash (birthday bound): the first such pair.
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first;
  std::string second;
  for (int i = 0; i < 300000 && first.empty(); ++i) {
    std::string key = "k" + std::to_string(1000000 + i);
    auto [it, inserted] = seen.emplace(slotKeyHash(key), key);
    if (!inserted) {
      first = it->second;
      second = key;
    }
  }
  ASSERT_FALSE(first.empty()) << "no two keys share a slot hash; widen the search";

  test_support::TempDir dir;
  EncipheredContent content((dir.path() / "data").string());
  content.put(first, valueFor(1, 5));
  EXPECT_EQ(content.index().find(second), nullptr);
  content.put(second, valueFor(2, 7));
  expectSame(content.index(), {{first, valueFor(1, 5)}, {second, valueFor(2, 7)}});
  content.put(first, {});
  expectSame(content.index(), {{second, valueFor(2, 7)}});
}

TEST(EncryptedIndexTest, LentPlainBytesAreReadInsteadOfTheContent) {
  test_support::TempDir dir;
  EncipheredContent content((dir.path() / "data").string());
  content.put("alpha", valueFor(1, 20));
  const IndexEntry entry = *content.index().find("alpha");
  // Lent bytes that hold another key where "alpha" lies: the index reads them.
  Bytes lent(content.content().begin(), content.content().end());
  RecordWriter writer(std::span<std::uint8_t>(lent).subspan(entry.position));
  writer.writeBytes(std::string_view("gamma"));
  content.index().lendPlain(lent, 0);
  EXPECT_EQ(content.index().find("alpha"), nullptr);
  content.index().endLend();
  EXPECT_NE(content.index().find("alpha"), nullptr);
}

TEST(EncryptedIndexTest, WipeZeroesWhatWasDeciphered) {
  test_support::TempDir dir;
  EncipheredContent content((dir.path() / "data").string());
  const Bytes secret(200, 0xa5);
  content.put("secret", secret);
  const auto found = content.index().findRecord("secret");
  ASSERT_NE(found.entry, nullptr);
  const auto value = EncryptedIndex::valueIn(found.record, *found.entry);
  ASSERT_EQ(Bytes(value.begin(), value.end()), secret);
  content.index().wipe();
  EXPECT_EQ(Bytes(found.record.begin(), found.record.end()), Bytes(found.record.size(), 0));
}

// Decoding the content through the load's window gives the index the appends
// built, whatever the records' places against the window's end: long keys
// cut by it, values longer than it, keys replaced and removed windows later.
// The cipher ends at the content end; content cut short does not decode.
TEST(EncryptedIndexTest, DecodingThroughTheWindowIndexesWhatWasAppended) {
  test_support::TempDir dir;
  EncipheredContent content((dir.path() / "data").string());
  std::map<std::string, Bytes> model;
  std::mt19937 random(11);
  for (std::uint32_t step = 0; step < 4000; ++step) {
    const std::uint32_t n = random() % 900;
    const std::string key = "key" + std::to_string(n) + std::string(n % 4 == 0 ? 300 + n : 0, 'x');
    const std::size_t length =
        random() % 12 == 0 ? 0 : (step % 1000 == 500 ? kDecodeWindow + 3000 + step : random() % 400 + 1);
    const Bytes value = valueFor(step, length);
    content.put(key, value);
    if (value.empty()) {
      model.erase(key);
    } else {
      model[key] = value;
    }
  }
  ASSERT_GT(content.content().size(), 8 * kDecodeWindow);

  std::optional<ContentCipher> cipher(std::in_place, Bytes{'k', 'e', 'y'});
  cipher->resetToVector(content.vector());
  EncryptedIndex decoded(content.file(), cipher, content.vector());
  ASSERT_TRUE(decodeThroughWindow(decoded, *cipher, content.content(), 0, true));
  const CipherState end = cipher->saveState();
  const CipherState appended = content.cipher()->saveState();
  EXPECT_EQ(end.position, appended.position);
  EXPECT_EQ(end.feedback, appended.feedback);
  expectSame(decoded, model);

  for (const std::size_t cut : {std::size_t{1}, std::size_t{200}}) {
    SCOPED_TRACE(cut);
    cipher->resetToVector(content.vector());
    EncryptedIndex shortened(content.file(), cipher, content.vector());
    const auto whole = content.content();
    EXPECT_FALSE(decodeThroughWindow(shortened, *cipher, whole.first(whole.size() - cut), 0, true));
  }
}

}  // namespace
}  // namespace quorvi::kvstore
