#include "bench/workloads.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/dataset.h"
#include "bench/latency.h"
#include "bench/memory.h"

namespace quorvi::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void printResult(std::string_view workload, std::size_t ops, double seconds) {
  std::printf("result %.*s %zu %.9f\n", static_cast<int>(workload.size()), workload.data(), ops, seconds);
  std::fflush(stdout);
}

[[noreturn]] void failCheck(const Engine& engine, std::string_view workload, const std::string& what) {
  throw std::runtime_error(std::string(engine.name()) + " " + std::string(workload) + ": " + what);
}

// Reads every key of `data` back and compares it byte for byte (untimed).
void checkAll(Engine& engine, std::string_view workload, const Dataset& data) {
  std::string value;
  for (std::size_t i = 0; i < data.count(); ++i) {
    if (!engine.get(data.key(i), value)) failCheck(engine, workload, "key " + std::string(data.key(i)) + " missing");
    if (value != data.value(i)) failCheck(engine, workload, "key " + std::string(data.key(i)) + " has a wrong value");
  }
  engine.finishReads();
}

void checkChecksum(const Engine& engine, std::string_view workload, std::uint64_t got, std::uint64_t want,
                   std::size_t missing) {
  if (missing != 0) failCheck(engine, workload, std::to_string(missing) + " keys missing");
  if (got != want) failCheck(engine, workload, "checksum of the values read differs from the data written");
}

void writeAll(int fd, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("W6 pipe write: ") + std::strerror(errno));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns false at the end of the stream.
bool readAll(int fd, void* bytes, std::size_t size) {
  auto* p = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("W6 pipe read: ") + std::strerror(errno));
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The latency passes run on a store of their own beside the throughput pass's.
std::filesystem::path latencyDir(const std::filesystem::path& dir) { return dir.string() + "-latency"; }

void removeLatencyDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(latencyDir(dir), ec);
}

// Puts data[i] for every i of `order`, each put timed.
template <typename Indices>
void timePuts(Engine& engine, std::string_view workload, const Indices& order, const Dataset& keys,
              const Dataset& values, std::size_t key_modulo) {
  LatencyPass pass(order.size(), true);
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::size_t i = order[n];
    pass.time([&] { engine.put(keys.key(i % key_modulo), values.value(i)); });
  }
  engine.finishWrites();
  pass.print(workload);
}

// An identity sequence 0..n-1 without storing it.
struct Iota {
  std::size_t n;
  [[nodiscard]] std::size_t size() const { return n; }
  std::size_t operator[](std::size_t i) const { return i; }
};

// The timed parts of the throughput passes, each in a function of its own that
// is never inlined, so that an instruction count can be limited to it by name
// (bench/count-instructions).

// Puts values[i] under keys[i % key_modulo] for every i of `order`, then makes
// them durable as the engine does at the end of a batch.
template <typename Indices>
[[gnu::noinline]] void timedPuts(Engine& engine, const Indices& order, const Dataset& keys, const Dataset& values,
                                 std::size_t key_modulo) {
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::size_t i = order[n];
    engine.put(keys.key(i % key_modulo), values.value(i));
  }
  engine.finishWrites();
}

// Gets data[i] for every i of `order` into `value`, folding each value found
// into `acc` and counting the keys not found in `missing`.
[[gnu::noinline]] void timedGets(Engine& engine, const std::vector<std::uint32_t>& order, const Dataset& data,
                                 std::string& value, std::uint64_t& acc, std::size_t& missing) {
  for (std::uint32_t i : order) {
    if (engine.get(data.key(i), value)) {
      acc = foldValue(acc, value);
    } else {
      ++missing;
    }
  }
  engine.finishReads();
}

// timedGets after opening the store in `dir`: W4 counts the open and the load.
[[gnu::noinline]] void timedReopen(Engine& engine, const std::filesystem::path& dir,
                                   const std::vector<std::uint32_t>& order, const Dataset& data, std::string& value,
                                   std::uint64_t& acc, std::size_t& missing) {
  engine.open(dir, OpenMode::kSingleProcess);
  timedGets(engine, order, data, value, acc, missing);
}

// One W6 put made visible to the other process.
[[gnu::noinline]] void sharedPut(Engine& engine, std::string_view key, std::string_view value) {
  engine.put(key, value);
  engine.finishWrites();
}

// One W6 get in the reading process; true when the key holds `want`.
[[gnu::noinline]] bool sharedGet(Engine& engine, std::string_view key, std::string_view want, std::string& value) {
  const bool ok = engine.get(key, value) && value == want;
  engine.finishReads();
  return ok;
}

constexpr std::uint32_t kEndOfStream = 0xFFFFFFFFu;
constexpr std::uint32_t kStoreCreated = 0xFFFFFFFEu;
constexpr char kAckOk = 'k';
constexpr char kAckBad = 'x';

}  // namespace

void runInsertAndRead(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, bool latency) {
  const Dataset data(sizes.w1_keys, sizes.w1_value, kSeedW1Values);
  const std::vector<std::uint32_t> order = shuffledOrder(data.count(), kSeedW1Order);
  const std::vector<std::uint32_t> gets = randomIndices(data.count(), sizes.w3_gets, kSeedW3Gets);
  const std::uint64_t want = expectedChecksum(data, gets);

  engine.open(dir, OpenMode::kSingleProcess);

  auto start = Clock::now();
  timedPuts(engine, order, data, data, data.count());
  printResult("W1", order.size(), secondsSince(start));

  checkAll(engine, "W1", data);

  std::string value;
  value.reserve(sizes.w1_value);
  std::uint64_t acc = 0;
  std::size_t missing = 0;
  start = Clock::now();
  timedGets(engine, gets, data, value, acc, missing);
  printResult("W3", gets.size(), secondsSince(start));
  checkChecksum(engine, "W3", acc, want, missing);

  engine.close();
  if (!latency) return;

  // The same inserts and gets once more on a new store, each one timed.
  engine.open(latencyDir(dir), OpenMode::kSingleProcess);
  timePuts(engine, "W1", order, data, data, data.count());
  checkAll(engine, "W1 (latency pass)", data);
  acc = 0;
  missing = 0;
  {
    LatencyPass pass(gets.size(), false);
    for (std::uint32_t i : gets) {
      bool found = false;
      pass.time([&] { found = engine.get(data.key(i), value); });
      if (found) {
        acc = foldValue(acc, value);
      } else {
        ++missing;
      }
    }
    engine.finishReads();
    pass.print("W3");
  }
  checkChecksum(engine, "W3 (latency pass)", acc, want, missing);
  engine.close();
  removeLatencyDir(dir);
}

void runReopen(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes) {
  const Dataset data(sizes.w1_keys, sizes.w1_value, kSeedW1Values);
  const std::vector<std::uint32_t> order = shuffledOrder(data.count(), kSeedW4Order);
  const std::uint64_t want = expectedChecksum(data, order);
  std::string value;
  value.reserve(sizes.w1_value);

  const std::size_t heap_before = heapBytesInUse();
  std::uint64_t acc = 0;
  std::size_t missing = 0;
  const auto start = Clock::now();
  timedReopen(engine, dir, order, data, value, acc, missing);
  const double seconds = secondsSince(start);
  const std::size_t heap_after = heapBytesInUse();
  printResult("W4", order.size(), seconds);
  checkChecksum(engine, "W4", acc, want, missing);

  const double heap_per_key =
      heap_after > heap_before ? static_cast<double>(heap_after - heap_before) / static_cast<double>(data.count()) : 0.0;
  std::printf("memory %zu %.2f\n", peakResidentBytes(), heap_per_key);
  std::fflush(stdout);
  engine.close();
}

void runOverwrite(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, bool latency) {
  // One value per (round, key): every put writes bytes the key did not hold before.
  const Dataset data(sizes.w2_keys * sizes.w2_rounds, sizes.w1_value, kSeedW2Values);
  const Dataset keys(sizes.w2_keys, 0, 0);
  engine.open(dir, OpenMode::kSingleProcess);

  // Round after round, put r * keys + k goes to key k.
  const auto start = Clock::now();
  timedPuts(engine, Iota{sizes.w2_keys * sizes.w2_rounds}, keys, data, sizes.w2_keys);
  printResult("W2", sizes.w2_keys * sizes.w2_rounds, secondsSince(start));

  std::string value;
  const std::size_t last = (sizes.w2_rounds - 1) * sizes.w2_keys;
  for (std::size_t k = 0; k < sizes.w2_keys; ++k) {
    if (!engine.get(keys.key(k), value) || value != data.value(last + k)) {
      failCheck(engine, "W2", "key " + std::string(keys.key(k)) + " does not hold its last value");
    }
  }
  engine.finishReads();
  engine.close();
  if (!latency) return;

  engine.open(latencyDir(dir), OpenMode::kSingleProcess);
  timePuts(engine, "W2", Iota{sizes.w2_keys * sizes.w2_rounds}, keys, data, sizes.w2_keys);
  engine.close();
  removeLatencyDir(dir);
}

void runLargeValues(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, bool latency) {
  const Dataset data(sizes.w5_keys, sizes.w5_value, kSeedW5Values);
  const std::vector<std::uint32_t> order = shuffledOrder(data.count(), kSeedW5Order);
  engine.open(dir, OpenMode::kSingleProcess);

  const auto start = Clock::now();
  timedPuts(engine, order, data, data, data.count());
  printResult("W5", order.size(), secondsSince(start));

  checkAll(engine, "W5", data);
  engine.close();
  if (!latency) return;

  engine.open(latencyDir(dir), OpenMode::kSingleProcess);
  timePuts(engine, "W5", order, data, data, data.count());
  checkAll(engine, "W5 (latency pass)", data);
  engine.close();
  removeLatencyDir(dir);
}

void runSharedWriter(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, int in_fd, int out_fd) {
  const Dataset data(sizes.w6_pairs, sizes.w6_value, kSeedW6Values);
  const std::vector<std::uint32_t> order = shuffledOrder(data.count(), kSeedW6Order);
  // The writer creates the store; the reader opens it only then, so that the two
  // never race to create the files.
  engine.open(dir, OpenMode::kMultiProcess);
  writeAll(out_fd, &kStoreCreated, sizeof kStoreCreated);
  char ack = 0;
  if (!readAll(in_fd, &ack, 1) || ack != kAckOk) failCheck(engine, "W6", "reader did not start");

  const auto start = Clock::now();
  for (std::uint32_t i : order) {
    sharedPut(engine, data.key(i), data.value(i));
    writeAll(out_fd, &i, sizeof i);
    if (!readAll(in_fd, &ack, 1)) failCheck(engine, "W6", "reader ended early");
    if (ack != kAckOk) failCheck(engine, "W6", "reader did not find key " + std::string(data.key(i)) + " intact");
  }
  const double seconds = secondsSince(start);
  writeAll(out_fd, &kEndOfStream, sizeof kEndOfStream);
  printResult("W6", order.size(), seconds);
  engine.close();
}

void runSharedReader(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, int in_fd, int out_fd) {
  const Dataset data(sizes.w6_pairs, sizes.w6_value, kSeedW6Values);
  std::uint32_t marker = 0;
  if (!readAll(in_fd, &marker, sizeof marker) || marker != kStoreCreated) {
    failCheck(engine, "W6 reader", "writer did not create the store");
  }
  engine.open(dir, OpenMode::kMultiProcess);
  writeAll(out_fd, &kAckOk, 1);
  std::string value;
  std::size_t pairs = 0;
  std::uint32_t i = 0;
  while (readAll(in_fd, &i, sizeof i) && i != kEndOfStream) {
    const bool ok = i < data.count() && sharedGet(engine, data.key(i), data.value(i), value);
    writeAll(out_fd, ok ? &kAckOk : &kAckBad, 1);
    if (!ok) failCheck(engine, "W6 reader", "key index " + std::to_string(i) + " missing or wrong");
    ++pairs;
  }
  if (pairs != data.count()) failCheck(engine, "W6 reader", "saw " + std::to_string(pairs) + " keys");
  engine.close();
}

}  // namespace quorvi::bench
