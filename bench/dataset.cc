/*
 * Builds the benchmark's keys and random values from a seed, and derives write and read orders
 * from the same generator.
 */
#include "bench/dataset.h"

#include <utility>

namespace quorvi::bench {

Dataset::Dataset(std::size_t count, std::size_t value_size, std::uint64_t seed)
    : count_(count), value_size_(value_size) {
  // "key" and the index as eight decimal digits, written directly (snprintf
  // would dominate building a large data set).
  keys_.resize(count * kKeyLength);
  for (std::size_t i = 0; i < count; ++i) {
    char* k = keys_.data() + i * kKeyLength;
    k[0] = 'k';
    k[1] = 'e';
    k[2] = 'y';
    std::size_t n = i;
    // Digits are written right to left from the last position: index 42 gives "key00000042".
    for (std::size_t d = kKeyLength; d > 3; --d) {
      k[d - 1] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
  }

  values_.resize(count * value_size);
  SplitMix64 rng(seed);
  std::size_t i = 0;
  // Each generator call fills eight value bytes; a tail shorter than a word takes the low byte of
  // one call per byte.
  for (; i + 8 <= values_.size(); i += 8) {
    const std::uint64_t w = rng.next();
    __builtin_memcpy(values_.data() + i, &w, 8);
  }
  for (; i < values_.size(); ++i) values_[i] = static_cast<char>(rng.next());
}

std::vector<std::uint32_t> shuffledOrder(std::size_t count, std::uint64_t seed) {
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  SplitMix64 rng(seed);
  // Slot i - 1 swaps with a random slot in [0, i), so a count of 0 or 1 leaves the identity order.
  for (std::size_t i = count; i > 1; --i) {
    std::swap(order[i - 1], order[rng.below(i)]);
  }
  return order;
}

std::vector<std::uint32_t> randomIndices(std::size_t count, std::size_t draws,
                                         std::uint64_t seed) {
  std::vector<std::uint32_t> out(draws);
  SplitMix64 rng(seed);
  // below() needs count > 0 whenever draws is nonzero.
  for (auto& v : out) v = static_cast<std::uint32_t>(rng.below(count));
  return out;
}

std::uint64_t expectedChecksum(const Dataset& data, const std::vector<std::uint32_t>& order) {
  std::uint64_t acc = 0;
  // foldValue is order-sensitive, so a read-back loop must use this same order to reach this
  // result.
  for (std::uint32_t i : order) acc = foldValue(acc, data.value(i));
  return acc;
}

}  // namespace quorvi::bench
