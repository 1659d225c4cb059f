// One store called from several threads at once: through one instance, and
// through two instances of a multi-process store (two registries in one
// process behave like two processes, each with its own mappings and flock).

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "kvstore/store_registry.h"
#include "tests/reliability/reliability_util.h"

namespace quorvi::reliability {
namespace {

using kvstore::StoreMode;

// Four threads, each doing kOperations steps. Keys have the form "t<thread>-<0..9>", so every
// thread owns ten keys that no other thread writes.
constexpr int kThreads = 4;
constexpr int kOperations = 300;

// Builds a value that a reader can rebuild from its own text. The key and version come first, then
// version % 200 letters, except every 31st version, which gets 5000 letters. For example, version
// 7 gives "key:7:" followed by 7 letters starting at 'h', and version 62 gives 5000 letters.
std::string valueFor(const std::string& key, unsigned version) {
  std::string value = key + ":" + std::to_string(version) + ":";
  const std::size_t length = version % 31 == 0 ? 5000 : version % 200;
  for (std::size_t i = 0; i < length; ++i) value.push_back(static_cast<char>('a' + (version + i) % 26));
  return value;
}

// Reads the version between the first two colons and compares the whole value with a fresh
// valueFor result. A value that mixes parts of two writes can't equal any rebuild, so it fails.
// Keys contain no colon, so the first colon always ends the key.
bool wellFormed(const std::string& key, const std::string& value) {
  const std::size_t first = value.find(':');
  const std::size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  if (second == std::string::npos || value.substr(0, first) != key) return false;
  return value == valueFor(key, static_cast<unsigned>(std::stoul(value.substr(first + 1, second - first - 1))));
}

// One thread's work; "" or the first fault. `last` receives its final values.
std::string work(kvstore::StoreInstance& store, int thread, std::map<std::string, std::string>& last) {
  // A fixed seed per thread (thread 2 seeds 13) makes every run take the same steps.
  std::mt19937 random(static_cast<unsigned>(thread) + 11u);
  unsigned version = 0;
  for (int op = 0; op < kOperations; ++op) {
    const std::string key = "t" + std::to_string(thread) + "-" + std::to_string(random() % 10);
    // The roll splits the steps into 75% set, 15% remove, 4% trim and 6% listing all keys. Set and
    // remove stop the thread on failure.
    const unsigned roll = random() % 100;
    if (roll < 75) {
      const std::string value = valueFor(key, ++version);
      if (!store.setString(key, value)) return "set failed";
      last[key] = value;
    } else if (roll < 90) {
      if (!store.remove(key)) return "remove failed";
      last.erase(key);
    } else if (roll < 94) {
      store.trim();
    } else {
      (void)store.allKeys();
    }
    // Only this thread writes `key`, so the read must match `last` exactly, including being absent
    // after a remove, no matter what the other threads do.
    const auto mine = store.getString(key);
    const auto expected = last.find(key);
    if (expected == last.end() ? mine.has_value() : mine != expected->second) return "own key " + key + " wrong";
    // A random key, possibly owned by another thread that may be changing it right now. So it is
    // only checked for being whole, never for a particular version.
    const std::string other = "t" + std::to_string(random() % kThreads) + "-" + std::to_string(random() % 10);
    const auto theirs = store.getString(other);
    if (theirs && !wellFormed(other, *theirs)) return "torn value under " + other;
  }
  return "";
}

class ThreadedStoreTest : public ::testing::TestWithParam<StoreMode> {};

TEST_P(ThreadedStoreTest, ThreadsSeeTheirOwnWritesAndNoTornValue) {
  TempDir dir;
  const StoreMode mode = GetParam();
  kvstore::StoreRegistry first;
  kvstore::StoreRegistry second;
  // Both registries open the same folder, so in multi-process mode `a` and `b` share one store
  // file.
  first.initialize(dir.path(), 4);
  second.initialize(dir.path(), 4);
  const kvstore::OpenOptions options{"threads.store", std::nullopt, dir.path(), mode, 0};
  auto a = first.open(options);
  // Single-process: every thread shares one instance. Multi-process: half of
  // them go through a second instance with mappings and a lock of its own.
  auto b = mode == StoreMode::kMultiProcess ? second.open(options) : a;
  std::vector<std::string> faults(kThreads);
  std::vector<std::map<std::string, std::string>> last(kThreads);
  {
    // The jthreads join when this block ends, so `faults` and `last` are complete before they are
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      kvstore::StoreInstance& store = t % 2 == 0 ? *a : *b;
      // `t` and the store pointer are captured by value, so each thread keeps its own values after
      // the loop variable changes. `faults` and `last` are shared, but each thread only touches
      // its own slot.
      threads.emplace_back([&, t, s = &store] { faults[static_cast<std::size_t>(t)] = work(*s, t, last[static_cast<std::size_t>(t)]); });
    }
  }
  std::map<std::string, std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(faults[static_cast<std::size_t>(t)], "") << "thread " << t;
    // The threads' key sets are disjoint, so merging their final maps never has one thread's value
    // replace another's.
    expected.insert(last[static_cast<std::size_t>(t)].begin(), last[static_cast<std::size_t>(t)].end());
  }
  // Both instances must list exactly the merged final state. In single-process mode `a` and `b`
  // are the same instance, so it is checked twice. A key that is listed but unreadable shows up as
  // "(undecodable)" and fails the comparison.
  for (kvstore::StoreInstance* store : {a.get(), b.get()}) {
    std::map<std::string, std::string> found;
    for (const std::string& key : store->allKeys()) found[key] = store->getString(key).value_or("(undecodable)");
    EXPECT_EQ(found, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadedStoreTest, ::testing::Values(StoreMode::kSingleProcess, StoreMode::kMultiProcess),
                         [](const auto& p) {
                           // Gives each instantiation a readable name instead of a numeric suffix.
                           return std::string(p.param == StoreMode::kMultiProcess ? "MultiProcess" : "SingleProcess");
                         });

}  // namespace
}  // namespace quorvi::reliability
