// Four processes on one multi-process store, each writing its own keys and
// reading the others'. Every value names its writer, key and version and can be
// rebuilt from them, so a torn or misplaced value shows on any read.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "kvstore/store_inspection.h"
#include "kvstore/store_registry.h"
#include "tests/reliability/reliability_util.h"

namespace quorvi::reliability {
namespace {

using kvstore::StoreMode;

constexpr int kWriters = 4;
constexpr int kKeysPerWriter = 12;
constexpr int kOperations = 250;
constexpr const char* kIdentifier = "stress.store";

std::string keyOf(int writer, int index) { return "w" + std::to_string(writer) + "-" + std::to_string(index); }

// The value `writer` stores under `key` at `version`: its header, then a filler
// whose length (sometimes over a page, so the file grows) follows from the version.
std::string valueOf(const std::string& key, unsigned version) {
  std::string value = key + ":" + std::to_string(version) + ":";
  const std::size_t length = version % 29 == 0 ? 4500 + version % 2000 : version % 300;
  for (std::size_t i = 0; i < length; ++i) value.push_back(static_cast<char>('a' + (version + i) % 26));
  return value;
}

// Whether `value` read under `key` is one that key's writer could have stored.
bool wellFormed(const std::string& key, const std::string& value) {
  const std::size_t first = value.find(':');
  if (first == std::string::npos || value.substr(0, first) != key) return false;
  const std::size_t second = value.find(':', first + 1);
  if (second == std::string::npos) return false;
  const unsigned version = static_cast<unsigned>(std::stoul(value.substr(first + 1, second - first - 1)));
  return value == valueOf(key, version);
}

// One writer's run; returns "OK" and its final keys as "key=value" lines, or
// the first fault it saw.
std::string runWriter(const std::string& root, const std::optional<std::string>& cipherKey, int writer) {
  kvstore::StoreRegistry registry;
  registry.initialize(root, 4);
  auto store = registry.open(kvstore::OpenOptions{kIdentifier, cipherKey, root, StoreMode::kMultiProcess, 0});
  std::mt19937 random(static_cast<unsigned>(writer) * 7919u + 1u);
  std::map<std::string, std::string> own;
  unsigned version = 0;
  for (int op = 0; op < kOperations; ++op) {
    const std::string key = keyOf(writer, static_cast<int>(random() % kKeysPerWriter));
    const unsigned roll = random() % 100;
    if (roll < 70) {
      const std::string value = valueOf(key, ++version);
      if (!store->setString(key, value)) return "set " + key + " failed";
      own[key] = value;
    } else if (roll < 82) {
      if (!store->remove(key)) return "remove " + key + " failed";
      own.erase(key);
    } else if (roll < 86) {
      const std::string other = keyOf(writer, static_cast<int>(random() % kKeysPerWriter));
      const std::string_view keys[] = {key, other};
      if (!store->removeKeys(keys)) return "removeKeys failed";
      own.erase(key);
      own.erase(other);
    } else if (roll < 88) {
      store->trim();
    }
    // Own keys read back as last written.
    const auto mine = store->getString(key);
    const auto expected = own.find(key);
    if (expected == own.end() ? mine.has_value() : mine != expected->second) {
      return "own key " + key + " reads " + (mine ? mine->substr(0, 40) : "(absent)") + " after op " +
             std::to_string(op);
    }
    // Another writer's key reads as absent or as one of its values.
    const int peer = (writer + 1 + static_cast<int>(random() % (kWriters - 1))) % kWriters;
    const std::string peerKey = keyOf(peer, static_cast<int>(random() % kKeysPerWriter));
    const auto theirs = store->getString(peerKey);
    if (theirs && !wellFormed(peerKey, *theirs)) return "peer key " + peerKey + " torn: " + theirs->substr(0, 40);
  }
  std::string out = "OK\n";
  for (const auto& [key, value] : own) out += key + "=" + value + "\n";
  return out;
}

class MultiProcessStressTest : public ::testing::TestWithParam<bool> {};

TEST_P(MultiProcessStressTest, FourWritersKeepEveryLastWriteAndAConsistentMeta) {
  TempDir dir;
  const std::optional<std::string> cipherKey =
      GetParam() ? std::optional<std::string>("stress-key-0123") : std::nullopt;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(std::make_unique<ChildProcess>([&, w] { return runWriter(dir.path(), cipherKey, w); }));
  }
  std::map<std::string, std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    const std::string text = children[static_cast<std::size_t>(w)]->result();
    ASSERT_TRUE(text.starts_with("OK\n")) << "writer " << w << ": " << text.substr(0, 300);
    std::istringstream lines(text.substr(3));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t eq = line.find('=');
      expected[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }

  // The meta file describes the content as it lies in the data file.
  const std::string dataPath = kvstore::storeDataPath(dir.path(), kIdentifier);
  kvstore::InspectOptions inspect;
  inspect.multiProcess = true;
  inspect.encryptionKey = cipherKey;
  const auto inspection = kvstore::inspectStore(dataPath, inspect);
  ASSERT_TRUE(inspection.has_value());
  EXPECT_EQ(inspection->outcome, kvstore::LoadOutcome::kVerified);
  EXPECT_EQ(inspection->checkedDigest, inspection->meta.digest);
  EXPECT_EQ(inspection->meta.actualSize, inspection->headerActualSize);
  EXPECT_EQ(inspection->loadedSize, inspection->meta.actualSize);
  EXPECT_GT(inspection->meta.sequence, 0u) << "no write-back ran; the stress did not reach growth";
  EXPECT_FALSE(inspection->decodeFailed) << inspection->decodeError;

  // A fresh process finds the last write of every key, and loading needed no
  // repair (the sequence stays as the writers left it).
  kvstore::StoreRegistry registry;
  registry.initialize(dir.path(), 4);
  auto store = registry.open(kvstore::OpenOptions{kIdentifier, cipherKey, dir.path(), StoreMode::kMultiProcess, 0});
  std::map<std::string, std::string> found;
  for (const std::string& key : store->allKeys()) found[key] = store->getString(key).value_or("(undecodable)");
  EXPECT_EQ(found, expected);
  EXPECT_EQ(store->metaRecord().sequence, inspection->meta.sequence);
}

INSTANTIATE_TEST_SUITE_P(Stores, MultiProcessStressTest, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "Encrypted" : "Plain"); });

}  // namespace
}  // namespace quorvi::reliability
