/*
 * Runs workload W8 against one string storage picked by name: a floor that rewrites a whole JSON
 * manifest per multi-set, a SQLite text table, each with or without flushing, or the storage under
 * test. runStringWorkload fills a storage untimed in one multi-set, times single-key sets and then
 * single-key gets, printing a result line for each, and compares what the gets return against a
 * fold of the expected values. With latency it times each get again on the same storage, then each
 * set on a fresh storage in a sibling folder that is removed afterwards.
 */
#include "bench/string_workload.h"

#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <absl/container/flat_hash_map.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/latency.h"
#include "bench/sqlite_db.h"
#include "bench/string_engine.h"

namespace quorvi::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Values as text: random letters and digits, so that every engine stores the same
// valid UTF-8 that needs no escaping in JSON.
std::vector<std::string> textValues(std::size_t count, std::size_t length, std::uint64_t seed) {
  // sizeof counts the terminating NUL, so the `- 1` below leaves 62 letters and digits to choose
  // from.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  SplitMix64 rng(seed);
  std::vector<std::string> values(count, std::string(length, ' '));
  for (auto& v : values) {
    for (auto& c : v) c = kAlphabet[rng.below(sizeof kAlphabet - 1)];
  }
  return values;
}

// Keeps every pair in memory and, on each multi-set, writes the whole map as one JSON object to a
// temporary file that is renamed over manifest.json; gets read only the map, never the file.
class ManifestFloor final : public StringEngine {
 public:
  // `flush`: flush the temporary file before the rename and the folder after it.
  explicit ManifestFloor(bool flush) : flush_(flush) {}

  void open(const std::filesystem::path& dir) override {
    std::filesystem::create_directories(dir);
    dir_ = dir;
    path_ = dir / "manifest.json";
    temp_ = dir / "manifest.json.tmp";
  }

  void setMany(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) override {
    for (const auto& [k, v] : pairs) {
      // Looks up by absl::string_view so no std::string is built for a key that is already
      // present.
      auto it = map_.find(absl::string_view(k.data(), k.size()));
      if (it == map_.end()) {
        map_.emplace(std::string(k), std::string(v));
      } else {
        it->second.assign(v);
      }
    }
    // One file rewrite per call, whatever the number of pairs: the fill and each single-key set
    // cost a full manifest.
    writeManifest();
  }

  std::optional<std::string> get(std::string_view key) override {
    auto it = map_.find(absl::string_view(key.data(), key.size()));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void writeManifest() {
    buffer_.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer_);
    writer.StartObject();
    for (const auto& [k, v] : map_) {
      writer.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
      writer.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    }
    writer.EndObject();
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("manifest-floor: open " + temp_.string() + ": " + std::strerror(errno));
    const char* p = buffer_.GetString();
    std::size_t left = buffer_.GetSize();
    // write may accept fewer bytes than asked or be interrupted, so the loop continues from where
    // it stopped until nothing is left.
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("manifest-floor: write " + temp_.string() + ": " + std::strerror(errno));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // With flush, the data reaches the disk before the rename can make it visible as
    // manifest.json.
    if (flush_ && ::fsync(fd) != 0) {
      ::close(fd);
      throw std::runtime_error("manifest-floor: fsync " + temp_.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      throw std::runtime_error("manifest-floor: rename to " + path_.string() + ": " + std::strerror(errno));
    }
    if (flush_) {
      // Flushing the folder makes the rename itself durable.
      const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || ::fsync(dir) != 0) {
        const int error = errno;
        if (dir >= 0) ::close(dir);
        throw std::runtime_error("manifest-floor: fsync folder " + dir_.string() + ": " + std::strerror(error));
      }
      ::close(dir);
    }
  }

  const bool flush_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::filesystem::path temp_;
  absl::flat_hash_map<std::string, std::string> map_;
  rapidjson::StringBuffer buffer_;
};

// Stores text pairs in a SQLite table, with synchronous=FULL when constructed with flush.
class SqliteStrings final : public StringEngine {
 public:
  explicit SqliteStrings(bool flush) : flush_(flush) {}

  void open(const std::filesystem::path& dir) override {
    std::filesystem::create_directories(dir);
    db_ = openSqlite(dir / "strings.sqlite", flush_);
    execSqlite(db_.get(), "CREATE TABLE IF NOT EXISTS strings(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    insert_ = prepareSqlite(db_.get(), "INSERT OR REPLACE INTO strings(key, value) VALUES(?1, ?2)");
    select_ = prepareSqlite(db_.get(), "SELECT value FROM strings WHERE key = ?1");
  }

  void setMany(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) override {
    // One operation: all its pairs in one transaction, as a multi-set is atomic
    // in the storage's manifest.
    if (pairs.size() > 1) execSqlite(db_.get(), "BEGIN");
    // A single pair runs in autocommit, so each single-key set is its own transaction and, with
    // flush, waits for the log to reach the disk.
    for (const auto& [k, v] : pairs) {
      sqlite3_stmt* s = insert_.get();
      sqlite3_bind_text(s, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      checkSqlite(db_.get(), rc, "INSERT OR REPLACE", SQLITE_DONE);
    }
    if (pairs.size() > 1) execSqlite(db_.get(), "COMMIT");
  }

  std::optional<std::string> get(std::string_view key) override {
    sqlite3_stmt* s = select_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    std::optional<std::string> out;
    if (rc == SQLITE_ROW) {
      // The text is copied before the reset invalidates SQLite's pointer to it.
      out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_reset(s);
    // Errors are checked after the reset so the statement is left ready for the next get.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) checkSqlite(db_.get(), rc, "SELECT");
    return out;
  }

 private:
  const bool flush_;
  SqliteDb db_;
  SqliteStatement insert_;
  SqliteStatement select_;
};

// The names here must match those accepted by stringEngineAvailable; an unknown name throws.
std::unique_ptr<StringEngine> makeStringEngine(std::string_view engine) {
  if (engine == "manifest-floor") return std::make_unique<ManifestFloor>(false);
  if (engine == "manifest-floor-fsync") return std::make_unique<ManifestFloor>(true);
  if (engine == "sqlite") return std::make_unique<SqliteStrings>(false);
  if (engine == "sqlite-full") return std::make_unique<SqliteStrings>(true);
  if (engine == "quorvi") return makeQuorviStringEngine();
  throw std::invalid_argument("no string storage engine '" + std::string(engine) + "'");
}

void printResult(const char* workload, std::size_t ops, double seconds) {
  // Prints the `result <workload> <ops> <seconds>` line the parent reads, flushing at once because
  // stdout into a pipe is fully buffered.
  std::printf("result %s %zu %.9f\n", workload, ops, seconds);
  std::fflush(stdout);
}

}  // namespace

bool stringEngineAvailable(std::string_view engine) {
  return engine == "quorvi" || engine == "manifest-floor" || engine == "manifest-floor-fsync" || engine == "sqlite" || engine == "sqlite-full";
}

void runStringWorkload(std::string_view name, const std::filesystem::path& dir, const Sizes& sizes, bool latency) {
  const Dataset keys(sizes.w8_keys, 0, 0);
  // One value per key for the fill, then one new value per set: with the full sizes 1,000 + 1,000
  // = 2,000 values, each of 32 characters.
  std::vector<std::string> values = textValues(sizes.w8_keys + sizes.w8_sets, sizes.w8_value, kSeedW8Values);
  const std::vector<std::uint32_t> set_keys = randomIndices(sizes.w8_keys, sizes.w8_sets, kSeedW8Order);
  const std::vector<std::uint32_t> get_keys = randomIndices(sizes.w8_keys, sizes.w8_gets, kSeedW8Order + 1);

  // Fills a new storage in one multi-set (untimed).
  auto openFilled = [&](const std::filesystem::path& where) {
    auto engine = makeStringEngine(name);
    engine->open(where);
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    // The pairs are views into keys and values, which outlive the call.
    for (std::size_t k = 0; k < sizes.w8_keys; ++k) pairs.emplace_back(keys.key(k), values[k]);
    engine->setMany(pairs);
    return engine;
  };
  auto set = [&](StringEngine& engine, std::size_t i) {
    // Set i always writes values[w8_keys + i], a value that neither the fill nor any earlier set
    // used.
    engine.setMany({{keys.key(set_keys[i]), values[sizes.w8_keys + i]}});
  };

  auto engine = openFilled(dir);
  auto start = Clock::now();
  for (std::size_t i = 0; i < set_keys.size(); ++i) set(*engine, i);
  printResult("W8-set", set_keys.size(), std::chrono::duration<double>(Clock::now() - start).count());

  // The value each key holds at the end: the fill, then the last set.
  std::vector<std::size_t> current(sizes.w8_keys);
  // Replays the fill and the sets in order so later sets of the same key win: if set_keys[2] and
  // set_keys[9] are both 7, current[7] ends as w8_keys + 9.
  for (std::size_t k = 0; k < sizes.w8_keys; ++k) current[k] = k;
  for (std::size_t i = 0; i < set_keys.size(); ++i) current[set_keys[i]] = sizes.w8_keys + i;
  std::uint64_t want = 0;
  // The expected fold over the gets in their own order, compared later with the fold of what the
  // engine returns.
  for (std::uint32_t k : get_keys) want = foldValue(want, values[current[k]]);
  auto checkGets = [&](std::uint64_t acc, std::size_t missing) {
    if (missing != 0 || acc != want) {
      throw std::runtime_error(std::string(name) + " W8: " + std::to_string(missing) +
                               " keys missing or values differ from those set");
    }
  };

  std::uint64_t acc = 0;
  std::size_t missing = 0;
  start = Clock::now();
  for (std::uint32_t k : get_keys) {
    const std::optional<std::string> v = engine->get(keys.key(k));
    if (v) {
      acc = foldValue(acc, *v);
    } else {
      ++missing;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Checked after the clock stops, so verification is not part of the timed figure.
  checkGets(acc, missing);
  printResult("W8-get", get_keys.size(), seconds);
  if (!latency) return;

  // The gets once more, each one timed.
  acc = 0;
  missing = 0;
  {
    LatencyPass pass(get_keys.size(), false);
    for (std::uint32_t k : get_keys) {
      std::optional<std::string> v;
      pass.time([&] { v = engine->get(keys.key(k)); });
      if (v) {
        acc = foldValue(acc, *v);
      } else {
        ++missing;
      }
    }
    checkGets(acc, missing);
    pass.print("W8-get");
  }
  engine.reset();

  // The sets once more on a new storage, each one timed.
  const std::filesystem::path latency_dir = dir.string() + "-latency";
  {
    // A fresh storage in a sibling folder, so the timed sets start from the same filled state as
    // the throughput sets did.
    auto fresh = openFilled(latency_dir);
    LatencyPass pass(set_keys.size(), true);
    for (std::size_t i = 0; i < set_keys.size(); ++i) pass.time([&] { set(*fresh, i); });
    pass.print("W8-set");
    acc = 0;
    missing = 0;
    for (std::uint32_t k : get_keys) {
      if (const std::optional<std::string> v = fresh->get(keys.key(k))) {
        acc = foldValue(acc, *v);
      } else {
        ++missing;
      }
    }
    // The timed sets leave the same values as the first run, so the same expected fold applies.
    checkGets(acc, missing);
  }
  std::error_code ec;
  // Removal failures are ignored through the error code instead of throwing.
  std::filesystem::remove_all(latency_dir, ec);
}

}  // namespace quorvi::bench
