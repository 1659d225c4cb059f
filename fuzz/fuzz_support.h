#pragma once
// What every fuzz target shares: a check that stops the run with a message, a
// reader that turns the fuzz input into arguments, and a scratch directory for
// targets that need real files.
//
// Each target defines one function `int f(const std::uint8_t*, std::size_t)`
// and names it with QUORVI_FUZZ_TARGET(name, f), name being the target's name
// without "_fuzzer". Built for libFuzzer that macro defines the fuzzer's entry
// point; built with QUORVI_FUZZ_NO_ENTRY (the corpus replay test) it registers
// f under its name instead, so several targets can share one executable.
//
// Thread-safety: none; libFuzzer runs one input at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// The registry of the replay build: registerTarget() records a target (it
// returns true so that it can initialise a static); findTarget() gives it back,
// or nullptr for an unknown name.
bool registerTarget(std::string_view name, TargetFunction function);
[[nodiscard]] TargetFunction findTarget(std::string_view name);

// Prints where and what failed, then aborts (a crash the fuzzer records).
[[noreturn]] void checkFailed(const char* file, int line, const char* expression,
                              const std::string& detail);

// Turns fuzz bytes into arguments, front to back. When the input runs out every
// take...() answers zero / empty, so a short input still decodes to something.
class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool empty() const { return position_ >= bytes_.size(); }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }

  [[nodiscard]] std::uint8_t takeByte();
  // A little-endian 32-bit word.
  [[nodiscard]] std::uint32_t takeWord();
  // A number in [0, bound); 0 when bound is 0.
  [[nodiscard]] std::uint32_t takeBelow(std::uint32_t bound);
  // Up to `count` bytes.
  [[nodiscard]] std::string takeBytes(std::size_t count);
  // A text whose length is one byte, then that many bytes.
  [[nodiscard]] std::string takeShortText();
  // A text whose length is a 16-bit word (capped at `limit`), then its bytes.
  [[nodiscard]] std::string takeText(std::size_t limit);
  // Everything not taken yet.
  [[nodiscard]] std::string takeRest();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A private directory for this process, removed at exit: under /dev/shm when
// that exists (no disk traffic), otherwise under $TMPDIR or /tmp.
[[nodiscard]] const std::filesystem::path& scratchDirectory();

// Empties `path` (created when missing) and returns it.
const std::filesystem::path& freshDirectory(const std::filesystem::path& path);

// Writes `bytes` to `path`, replacing it; aborts when that fails.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole file at `path`; aborts when that fails.
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

// True when the environment variable QUORVI_FUZZ_SKIP_KNOWN (a comma-separated
// list such as "F1,F2") names `finding`, a fault listed in the findings report
// that is not fixed yet. A target then steps around inputs that only repeat that
// fault, so that a long run can look for new ones. Unset in CI: there every
// known fault still fails the run.
[[nodiscard]] bool skippingKnownFault(std::string_view finding);

// Sends the system log nowhere for the rest of the process: the subsystems
// log every damaged input, which would drown the fuzzer's own output.
void silenceLog();

// Bytes as printable text for a check message: at most `limit` bytes, others
// escaped as \xNN.
[[nodiscard]] std::string printable(std::string_view bytes, std::size_t limit = 200);

}  // namespace quorvi::fuzz

#define QUORVI_FUZZ_CHECK(condition, detail)                                       \
  do {                                                                             \
    if (!(condition)) ::quorvi::fuzz::checkFailed(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)

#ifdef QUORVI_FUZZ_NO_ENTRY
#define QUORVI_FUZZ_TARGET(name, function) \
  [[maybe_unused]] static const bool quorviFuzzTargetRegistered_##name = \
      ::quorvi::fuzz::registerTarget(#name, function);
#else
#define QUORVI_FUZZ_TARGET(name, function)                                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return function(data, size);                                                      \
  }
#endif
