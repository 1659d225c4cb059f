// The fault sweep: each operation, and the start-up migration of each earlier
// layout, is run once for every position of its file calls with that call
// failing (EIO and ENOSPC, once and for good), on a fresh copy of the same data.
// Afterwards, without faults, the same instance and a later launch must agree:
// every value the answer acknowledged is there, every key of an entry reported
// as failed (and every key of a call reported as failed as a whole) reads as
// before, and data of an earlier layout is reachable. A failure the answer does
// not report must be in the log.
//
// The normal suite sweeps small data; QUORVI_STRING_FAULT_SWEEP=long sweeps
// larger data (more entries, more value files to migrate) and prints how many
// runs it made.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/log/log_sink.h"
#include "stringstore/migration.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using Persistence = FaultingFileLayer::Persistence;
using testing::json;
using testing::runOperation;
using testing::TempDir;
using testing::writeFileText;

bool longSweep() {
  const char* flag = std::getenv("QUORVI_STRING_FAULT_SWEEP");
  return flag != nullptr && std::strcmp(flag, "long") == 0;
}

struct Fault {
  int error;
  Persistence persistence;
};
// The faults tried at each position. The storage treats every errno but
// ENOENT and EEXIST alike, so the normal suite pairs each errno with one
// persistence; the long sweep tries all four.
std::vector<Fault> faults() {
  if (longSweep()) {
    return {{EIO, Persistence::kOnce}, {ENOSPC, Persistence::kOnce}, {EIO, Persistence::kSticky},
            {ENOSPC, Persistence::kSticky}};
  }
  return {{EIO, Persistence::kOnce}, {ENOSPC, Persistence::kSticky}};
}

std::string describe(const Fault& fault, std::uint64_t position) {
  return std::string(fault.error == EIO ? "EIO" : "ENOSPC") +
         (fault.persistence == Persistence::kOnce ? " once" : " sticky") + " at call " + std::to_string(position);
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// What the sweep ran and saw, for the printed summary.
struct Tally {
  int runs = 0;
  int failedCalls = 0;  // runs whose answer reported a failure
};

// multiGet of `keys` as a map from key to its JSON value text ("null" when absent).
std::map<std::string, std::string> valuesOf(StringStorage& storage, const std::vector<std::string>& keys) {
  rapidjson::Document args(rapidjson::kArrayType);
  for (const std::string& key : keys) {
    args.PushBack(rapidjson::Value(key.c_str(), args.GetAllocator()), args.GetAllocator());
  }
  const rapidjson::Document answer = storage.multiGet(args);
  std::map<std::string, std::string> values;
  EXPECT_TRUE(answer[0].IsNull()) << toJson(answer);
  if (!answer[1].IsArray()) return values;
  for (const auto& row : answer[1].GetArray()) values[row[0].GetString()] = toJson(row[1]);
  return values;
}

// The failures an answer reports: whether the call failed as a whole (an
// error without a key: a setup, manifest or clear failure) and the keys of the
// entries that failed.
struct Reported {
  bool whole = false;
  std::set<std::string> keys;
  [[nodiscard]] bool any() const { return whole || !keys.empty(); }
};

// An error whose key is not one of `keys` (the manifest's, of a setup failure)
// concerns the whole call.
Reported reportedBy(const rapidjson::Document& answer, const std::vector<std::string>& keys) {
  Reported reported;
  auto take = [&](const rapidjson::Value& error) {
    if (error.IsObject() && error.HasMember("key") && error["key"].IsString() &&
        std::find(keys.begin(), keys.end(), error["key"].GetString()) != keys.end()) {
      reported.keys.insert(error["key"].GetString());
    } else {
      reported.whole = true;
    }
  };
  const rapidjson::Value& first = answer[0];
  if (first.IsArray()) {
    for (const auto& error : first.GetArray()) take(error);
  } else if (first.IsObject()) {
    take(first);
  }
  return reported;
}

// An operation on a storage directory holding `initial`.
struct OperationCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> initial;  // key, value
  std::string operation;
  std::string arguments;
};

StringStorage openOn(const fs::path& dir, std::shared_ptr<FileLayer> files) {
  return StringStorage({dir, BackupExclusion::kLeaveAlone, std::move(files), std::make_shared<SharedState>()});
}

void arrangeStorage(const fs::path& dir, const OperationCase& c) {
  // An unarmed faulting layer: the real calls without the slow flushes.
  StringStorage storage = openOn(dir, std::make_shared<FaultingFileLayer>());
  rapidjson::Document pairs(rapidjson::kArrayType);
  auto& allocator = pairs.GetAllocator();
  for (const auto& [key, value] : c.initial) {
    rapidjson::Value pair(rapidjson::kArrayType);
    pair.PushBack(rapidjson::Value(key.c_str(), allocator), allocator);
    pair.PushBack(rapidjson::Value(value.c_str(), allocator), allocator);
    pairs.PushBack(pair, allocator);
  }
  ASSERT_EQ(toJson(storage.multiSet(pairs)), "[null]");
}

std::vector<std::string> keysOf(const OperationCase& c) {
  std::set<std::string> keys;
  for (const auto& [key, value] : c.initial) keys.insert(key);
  const rapidjson::Document args = json(c.arguments);
  for (const auto& element : args.GetArray()) {
    if (element.IsString()) keys.insert(element.GetString());
    if (element.IsArray() && element.Size() > 0 && element[0].IsString()) keys.insert(element[0].GetString());
  }
  return {keys.begin(), keys.end()};
}

rapidjson::Document run(StringStorage& storage, const OperationCase& c) {
  const rapidjson::Document args = json(c.arguments);
  if (c.operation == "multiSet") return storage.multiSet(args);
  if (c.operation == "multiMerge") return storage.multiMerge(args);
  if (c.operation == "multiRemove") return storage.multiRemove(args);
  if (c.operation == "clear") return storage.clear();
  ADD_FAILURE() << "unknown operation " << c.operation;
  return rapidjson::Document();
}

void sweepOperation(const OperationCase& c, Tally& tally) {
  SCOPED_TRACE(c.name);
  const std::vector<std::string> keys = keysOf(c);
  // The values before and after the operation when nothing fails, and how many
  // file calls it makes (setup included: the instance is fresh, as after a launch).
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
  std::uint64_t calls = 0;
  {
    TempDir temp;
    const fs::path dir = temp.path() / kStorageDirectoryName;
    arrangeStorage(dir, c);
    StringStorage reader = openOn(dir, std::make_shared<PosixFileLayer>());
    before = valuesOf(reader, keys);
    auto files = std::make_shared<FaultingFileLayer>();
    StringStorage storage = openOn(dir, files);
    ASSERT_FALSE(reportedBy(run(storage, c), keys).any());
    calls = files->calls();
    StringStorage later = openOn(dir, std::make_shared<PosixFileLayer>());
    after = valuesOf(later, keys);
  }
  ASSERT_GT(calls, 0u);
  for (std::uint64_t position = 0; position < calls; ++position) {
    for (const Fault& fault : faults()) {
      SCOPED_TRACE(describe(fault, position));
      TempDir temp;
      const fs::path dir = temp.path() / kStorageDirectoryName;
      arrangeStorage(dir, c);
      auto files = std::make_shared<FaultingFileLayer>();
      StringStorage storage = openOn(dir, files);
      files->failAt(position, fault.error, fault.persistence);
      log::ScopedCapture capture;
      const rapidjson::Document answer = run(storage, c);
      files->disarm();
      ++tally.runs;
      const Reported reported = reportedBy(answer, keys);
      if (reported.any()) ++tally.failedCalls;
      ASSERT_GT(files->failures(), 0u);
      if (!reported.any()) {
        EXPECT_TRUE(capture.sink().contains(std::strerror(fault.error)))
            << "a failure neither reported nor logged; answer " << toJson(answer);
      }

      std::map<std::string, std::string> expected;
      for (const std::string& key : keys) {
        const bool failed = reported.whole || reported.keys.contains(key);
        expected[key] = failed ? before[key] : after[key];
      }
      EXPECT_EQ(valuesOf(storage, keys), expected) << "in memory; answer " << toJson(answer);
      StringStorage later = openOn(dir, std::make_shared<PosixFileLayer>());
      EXPECT_EQ(valuesOf(later, keys), expected) << "after a restart; answer " << toJson(answer);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

std::vector<OperationCase> operationCases() {
  const bool big = longSweep();
  const std::size_t extra = big ? 6 : 0;  // more entries of each kind in the long sweep
  std::vector<std::pair<std::string, std::string>> initial = {
      {"inline", "old"},
      {"long", repeat('o', 2000)},
      {"token", "t"},
      {"json", R"({"a":1,"b":{"c":2}})"},
      {"longjson", R"({"pad":")" + repeat('p', 1100) + R"(","n":1})"},
  };
  for (std::size_t i = 0; i < extra; ++i) {
    initial.emplace_back("short" + std::to_string(i), "s" + std::to_string(i));
    initial.emplace_back("file" + std::to_string(i), repeat(static_cast<char>('a' + i), 1500 + i));
  }

  std::string shortSet = R"([["inline","new"],["added","x"],["long","short now"])";
  std::string longSet = R"([["inline",")" + repeat('i', 1025) + R"("],["long",")" + repeat('n', 3000) +
                        R"("],["edge",")" + repeat('e', 1024) + R"("],["token",")" + repeat('t', 1025) +
                        R"("],["added",")" + repeat('a', 4000) + R"("])";
  std::string merge = R"([["json","{\"b\":{\"d\":3}}"],["longjson","{\"n\":2}"],["added","{\"x\":1}"])";
  std::string remove = R"(["long","inline","token","never")";
  for (std::size_t i = 0; i < extra; ++i) {
    const std::string n = std::to_string(i);
    shortSet += R"(,["file)" + n + R"(","now short"],["short)" + n + R"(","changed"])";
    longSet += R"(,["short)" + n + R"(",")" + repeat('L', 1100 + i) + R"("],["file)" + n + R"(",")" +
               repeat('F', 1200 + i) + R"("])";
    merge += R"(,["new)" + n + R"(","{\"k\":)" + n + "}\"]";
    remove += R"(,"file)" + n + R"(","short)" + n + "\"";
  }
  return {
      {"multiSet of short values", initial, "multiSet", shortSet + "]"},
      {"multiSet of long values across the threshold", initial, "multiSet", longSet + "]"},
      {"multiMerge", initial, "multiMerge", merge + "]"},
      {"multiRemove", initial, "multiRemove", remove + "]"},
      {"clear", initial, "clear", "[]"},
  };
}

TEST(StringStorageFaultSweepTest, FailedCallsChangeNothingAndAcknowledgedValuesStay) {
  Tally tally;
  for (const OperationCase& c : operationCases()) {
    sweepOperation(c, tally);
    if (HasFailure()) return;
  }
  std::printf("fault sweep of the operations: %d runs, %d of them answered with a failure\n", tally.runs,
              tally.failedCalls);
}

// ---------------------------------------------------------------------------
// Migration

// Which directories a layout puts in place, with the age of each manifest in
// seconds (larger is newer); -1: no directory.
struct LayoutCase {
  const char* name;
  int first = -1;
  int second = -1;
  int documents = -1;
  const char* newest;  // the origin whose data a complete migration serves
};

struct MigrationFixture {
  TempDir temp;
  StorageLocations locations;
  fs::file_time_type base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::size_t files = longSweep() ? 12 : 1;

  MigrationFixture() {
    locations.documentsDirectory = temp.path() / "Documents";
    locations.applicationSupportDirectory = temp.path() / "Library" / "Application Support";
    locations.bundleIdentifier = "com.example.app";
  }
  // A directory of `origin`'s data: an inline value and `files` value files.
  void place(const fs::path& dir, const std::string& origin, int age) const {
    if (age < 0) return;
    std::string manifest = R"({"k":")" + origin + "\"";
    for (std::size_t i = 0; i < files; ++i) {
      const std::string key = "long" + std::to_string(i);
      writeFileText(dir / valueFileName(key), std::string(1500 + i, origin[0]));
      manifest += ",\"" + key + "\":null";
    }
    writeFileText(dir / kManifestFileName, manifest + "}");
    fs::last_write_time(dir / kManifestFileName, base + std::chrono::seconds(age));
  }
  void arrange(const LayoutCase& c) const {
    place(locations.firstLegacyDirectory(), "first", c.first);
    place(locations.secondLegacyDirectory(), "second", c.second);
    place(locations.documentsLevelDirectory(), "documents", c.documents);
  }
  [[nodiscard]] std::string keys() const {
    std::string keys = R"(["k")";
    for (std::size_t i = 0; i < files; ++i) keys += ",\"long" + std::to_string(i) + "\"";
    return keys + "]";
  }
  [[nodiscard]] std::string data(const std::string& origin) const {
    std::string rows = R"([null,[["k",")" + origin + "\"]";
    for (std::size_t i = 0; i < files; ++i) {
      rows += ",[\"long" + std::to_string(i) + "\",\"" + std::string(1500 + i, origin[0]) + "\"]";
    }
    return rows + "]]";
  }
};

TEST(StringStorageFaultSweepTest, MigrationLeavesLegacyDataReachable) {
  const LayoutCase layouts[] = {
      {"only the second legacy directory", -1, 5, -1, "second"},
      {"only the first legacy directory", 5, -1, -1, "first"},
      {"both legacy directories", 6, 5, -1, "first"},
      {"legacy newer than the documents level", 7, -1, 6, "first"},
      {"legacy older than the documents level", 5, -1, 6, "documents"},
      {"only the documents level", -1, -1, 3, "documents"},
  };
  Tally tally;
  for (const LayoutCase& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::uint64_t calls = 0;
    {
      MigrationFixture f;
      f.arrange(layout);
      auto files = std::make_shared<FaultingFileLayer>();
      StringStorage storage = StringStorage::forApplication(f.locations, files, std::make_shared<SharedState>());
      ASSERT_EQ(runOperation(storage, "multiGet", f.keys()), f.data(layout.newest));
      calls = files->calls();
    }
    for (std::uint64_t position = 0; position < calls; ++position) {
      for (const Fault& fault : faults()) {
        SCOPED_TRACE(describe(fault, position));
        MigrationFixture f;
        f.arrange(layout);
        const std::string data = f.data(layout.newest);
        auto files = std::make_shared<FaultingFileLayer>();
        files->failAt(position, fault.error, fault.persistence);
        log::ScopedCapture capture;
        {
          StringStorage storage = StringStorage::forApplication(f.locations, files, std::make_shared<SharedState>());
          const std::string answer = runOperation(storage, "multiGet", f.keys());
          ++tally.runs;
          // The launch with the fault serves the newest data whole, or fails;
          // never an empty or older storage.
          if (answer != data) {
            ++tally.failedCalls;
            EXPECT_EQ(answer.rfind("[[{\"message\":\"Failed to", 0), 0u) << answer;
          } else {
            EXPECT_TRUE(capture.sink().contains(std::strerror(fault.error))) << "a failure neither reported nor logged";
          }
          files->disarm();
          // Later calls of the same launch, once the fault is gone.
          EXPECT_EQ(runOperation(storage, "multiGet", f.keys()), data);
        }
        // A later launch.
        StringStorage later =
            StringStorage::forApplication(f.locations, std::make_shared<PosixFileLayer>(), std::make_shared<SharedState>());
        EXPECT_EQ(runOperation(later, "multiGet", f.keys()), data);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  std::printf("fault sweep of the migration: %d runs, %d launches answered with a failure\n", tally.runs,
              tally.failedCalls);
}

}  // namespace
}  // namespace quorvi::stringstore
