#pragma once
// The one interface every key-value engine in the benchmark sits behind: the
// stores under test, the peer engines and the floors.
//
// An engine is opened on a directory of its own, takes puts and gets of byte
// strings, and is closed. Every put is a separate operation as the engine defines
// one (a transaction, a statement, an appended record); an engine that batches
// (lmdb-batch) says so in its name and finishes its last batch in finishWrites().
// Failures throw std::runtime_error naming the engine, the call and the cause.
//
// Thread-safety: none; one engine object is used by one thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::bench {

// How an engine is opened.
enum class OpenMode {
  kSingleProcess,  // the default: one process owns the directory
  kMultiProcess,   // several processes open the same directory at once (W6)
};

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine() = default;

  [[nodiscard]] virtual std::string_view name() const = 0;

  // Opens the store in `dir`, creating it when missing; an existing store is
  // loaded, so reopening after close() sees every put made before.
  virtual void open(const std::filesystem::path& dir, OpenMode mode) = 0;

  // Stores `value` under `key`, replacing any previous value.
  virtual void put(std::string_view key, std::string_view value) = 0;

  // Makes every put so far visible to readers (and, in another process, to
  // other processes). A no-op for engines that make each put visible at once.
  virtual void finishWrites() {}

  // Copies the value of `key` into `value` and returns true; false when missing.
  [[nodiscard]] virtual bool get(std::string_view key, std::string& value) = 0;

  // Tells the engine that a batch of gets is over (lmdb-batch ends its read
  // transaction so that a writer's later pages can be reclaimed).
  virtual void finishReads() {}

  // Closes the store; the engine may be opened again.
  virtual void close() = 0;
};

// Engine names in the order they run and are printed.
[[nodiscard]] const std::vector<std::string>& allEngineNames();

// Whether `name` is one of allEngineNames().
[[nodiscard]] bool engineAvailable(std::string_view name);

// A new, unopened engine; throws std::invalid_argument for an unknown or
// unavailable name.
[[nodiscard]] std::unique_ptr<Engine> makeEngine(std::string_view name);

// Whether the engine is a peer (compared against), a floor (a lower bound on the
// work) or one of the stores under test.
enum class EngineRole { kSubject, kPeer, kFloor };
[[nodiscard]] EngineRole engineRole(std::string_view name);

}  // namespace quorvi::bench
