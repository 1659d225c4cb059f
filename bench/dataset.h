#pragma once
// The data every engine sees: keys "key%08d", values of random bytes, and the
// orders in which they are written and read. Everything derives from one seed
// through a fixed generator, so a child process rebuilds exactly the data its
// parent wrote and every engine gets the same bytes in the same order.
//
// Thread-safety: plain values; a Dataset is immutable after construction.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::bench {

// A small, fast, well-mixed generator whose output is fixed by its seed on
// every platform (unlike the std distributions, whose results may differ
// between standard libraries).
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in [0, bound); bound > 0. The tiny modulo bias does not matter here.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

inline constexpr std::size_t kKeyLength = 11;  // "key" and eight digits

// `count` keys "key00000000".. and one value of `value_size` random bytes per key,
// stored flat so that reading them in a timed loop costs no pointer chasing.
class Dataset {
 public:
  Dataset(std::size_t count, std::size_t value_size, std::uint64_t seed);

  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] std::size_t valueSize() const { return value_size_; }
  [[nodiscard]] std::string_view key(std::size_t i) const {
    return {keys_.data() + i * kKeyLength, kKeyLength};
  }
  [[nodiscard]] std::string_view value(std::size_t i) const {
    return {values_.data() + i * value_size_, value_size_};
  }

 private:
  std::size_t count_;
  std::size_t value_size_;
  std::string keys_;
  std::string values_;
};

// A random permutation of 0..count-1 (Fisher-Yates over SplitMix64).
[[nodiscard]] std::vector<std::uint32_t> shuffledOrder(std::size_t count, std::uint64_t seed);

// `draws` indices drawn uniformly from 0..count-1.
[[nodiscard]] std::vector<std::uint32_t> randomIndices(std::size_t count, std::size_t draws,
                                                       std::uint64_t seed);

// Folds one value read back into a running checksum. Cheap enough to sit inside a
// timed read loop: 8 bytes at a time, order-sensitive across calls, and it sees the
// length, so a short, long, missing or damaged value changes the result.
[[nodiscard]] inline std::uint64_t foldValue(std::uint64_t acc, std::string_view value) {
  std::uint64_t h = value.size() * 0x9E3779B97F4A7C15ULL;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, value.data() + i, 8);
    h = (h ^ w) * 0x100000001B3ULL;
  }
  for (; i < value.size(); ++i) {
    h = (h ^ static_cast<unsigned char>(value[i])) * 0x100000001B3ULL;
  }
  return (acc ^ h) * 0xFF51AFD7ED558CCDULL + 1;
}

// The checksum a read-back loop must arrive at when every value comes back intact.
[[nodiscard]] std::uint64_t expectedChecksum(const Dataset& data,
                                             const std::vector<std::uint32_t>& order);

}  // namespace quorvi::bench
