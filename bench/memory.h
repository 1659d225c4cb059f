#pragma once
// What a process uses: its peak resident set and the bytes it holds on the heap.

#include <cstddef>

namespace quorvi::bench {

// The peak resident set size of this process (VmHWM), in bytes; 0 if unknown.
[[nodiscard]] std::size_t peakResidentBytes();

// Bytes currently allocated through malloc (small chunks and mmapped chunks).
[[nodiscard]] std::size_t heapBytesInUse();

}  // namespace quorvi::bench
