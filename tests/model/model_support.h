#pragma once
// What the model-based suites share: how long a run is, which seeds it uses,
// and the shrinking of a failing operation sequence to a minimal one.
//
// A run draws sequences until its operation budget is spent: sequence i uses
// the seed base + i, so a failure is replayed by its seed alone.
//   QUORVI_MODEL_OPS   operations per store (default: the suite's short form)
//   QUORVI_MODEL_SEED  the first seed (default 1)
// Temporary folders go to memory when possible (preferMemoryTemporaryFolder).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvi::model {

// The operation budget: QUORVI_MODEL_OPS when set to a positive number, else `shortForm`.
inline std::size_t operationBudget(std::size_t shortForm) {
  if (const char* text = std::getenv("QUORVI_MODEL_OPS")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && n > 0) return static_cast<std::size_t>(n);
  }
  return shortForm;
}

// The first seed: QUORVI_MODEL_SEED when set, else 1.
inline std::uint64_t firstSeed() {
  if (const char* text = std::getenv("QUORVI_MODEL_SEED")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0') return n;
  }
  return 1;
}

// Shrinks a failing sequence: `fails` runs a sequence from scratch and returns
// the divergence, or nothing when the sequence passes. Drops halves, quarters
// and so on down to single operations while the sequence keeps failing, so the
// result is a sequence from which no single operation can be dropped. Returns
// the shortest failing sequence and its divergence. `budget` bounds the runs.
template <class Op>
std::pair<std::vector<Op>, std::string> shrinkSequence(
    std::vector<Op> ops, std::string divergence,
    const std::function<std::optional<std::string>(const std::vector<Op>&)>& fails, std::size_t budget = 3000) {
  std::size_t runs = 0;
  std::size_t chunk = ops.size() / 2;
  while (chunk >= 1 && runs < budget) {
    bool dropped = false;
    for (std::size_t start = 0; start < ops.size() && runs < budget;) {
      std::vector<Op> candidate(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
      const std::size_t end = std::min(ops.size(), start + chunk);
      candidate.insert(candidate.end(), ops.begin() + static_cast<std::ptrdiff_t>(end), ops.end());
      ++runs;
      if (auto why = fails(candidate)) {
        ops = std::move(candidate);
        divergence = std::move(*why);
        dropped = true;
      } else {
        start += chunk;
      }
    }
    if (!dropped) chunk /= 2;
    if (chunk > ops.size() / 2 && ops.size() > 1) chunk = ops.size() / 2;
  }
  return {std::move(ops), std::move(divergence)};
}

// The suites check results, not durability: unless TMPDIR is set, their
// temporary folders go to /dev/shm when it exists, where the stores' flushes
// cost nothing (the flush path itself is the kill loop's business).
inline void preferMemoryTemporaryFolder() {
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 0);
}

// splitmix64: a seed spread over all bits.
inline std::uint64_t mixSeed(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Bytes as printable text for reports: printable ASCII kept, the rest as \xNN,
// long texts cut to their first `limit` bytes with the length appended.
inline std::string printable(std::string_view bytes, std::size_t limit = 48) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  out += "\"";
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace quorvi::model
