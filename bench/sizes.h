#pragma once
// How much work each workload does. The full sizes are the benchmark's
// definition; --quick divides them for a smoke run that only shows that every
// path works (its figures mean little).

#include <cstddef>
#include <cstdint>

namespace quorvi::bench {

struct Sizes {
  std::size_t w1_keys = 100'000;      // W1: inserts of new keys (shuffled), then W3 and W4 read them
  std::size_t w1_value = 32;
  std::size_t w2_keys = 1'000;        // W2: each key overwritten w2_rounds times
  std::size_t w2_rounds = 100;
  std::size_t w3_gets = 1'000'000;    // W3: random gets over the W1 keys
  std::size_t w5_keys = 10'000;       // W5: inserts of large values
  std::size_t w5_value = 4'096;
  std::size_t w6_pairs = 10'000;      // W6: append in one process, read in the other
  std::size_t w6_value = 32;
  std::size_t w8_keys = 1'000;        // W8: keys in the string storage
  std::size_t w8_value = 32;          // short text, kept inline in the manifest
  std::size_t w8_sets = 1'000;        // single-key multi-sets (each one rewrites the manifest)
  std::size_t w8_gets = 20'000;       // single-key multi-gets

  [[nodiscard]] static Sizes full() { return Sizes{}; }
  [[nodiscard]] static Sizes quick() {
    Sizes s;
    s.w1_keys = 10'000;
    s.w2_rounds = 10;
    s.w3_gets = 100'000;
    s.w5_keys = 1'000;
    s.w6_pairs = 1'000;
    s.w8_sets = 100;
    s.w8_gets = 2'000;
    return s;
  }
};

// Seeds: one per kind of data, the same in every run and for every engine.
inline constexpr std::uint64_t kSeedW1Values = 1;
inline constexpr std::uint64_t kSeedW1Order = 2;
inline constexpr std::uint64_t kSeedW3Gets = 3;
inline constexpr std::uint64_t kSeedW4Order = 4;
inline constexpr std::uint64_t kSeedW2Values = 5;
inline constexpr std::uint64_t kSeedW5Values = 6;
inline constexpr std::uint64_t kSeedW5Order = 7;
inline constexpr std::uint64_t kSeedW6Values = 8;
inline constexpr std::uint64_t kSeedW6Order = 9;
inline constexpr std::uint64_t kSeedW8Values = 10;
inline constexpr std::uint64_t kSeedW8Order = 11;

}  // namespace quorvi::bench
