#pragma once
// Where the time of one operation goes in the kernel: the benchmark binary
// defines its own msync, fsync and fdatasync (the flushes) and ftruncate,
// fallocate and mremap (growing a file and its mapping). Each calls the kernel
// directly, exactly as the C library would, and while the probe is on also adds
// its wall time to a running total. Every engine linked into the binary, the
// stores under test and the peers' shared libraries alike, goes through them,
// so a latency pass can tell, per operation, how much of it was spent waiting
// for the disk and how much growing the file.
//
// The probe is off except during latency passes, and it counts only the calls of
// the thread that turned it on: a flush by a peer's background thread (LevelDB's
// or RocksDB's compaction) is not part of the operation being timed, and shows in
// it only as waiting time if the operation waits for it. Thread-safety: the
// totals are relaxed atomics; the switch is per thread.

#include <cstdint>

namespace quorvi::bench {

struct IoTotals {
  std::uint64_t flush_ns = 0;     // msync, fsync, fdatasync
  std::uint64_t flush_calls = 0;
  std::uint64_t growth_ns = 0;    // ftruncate, fallocate, mremap
  std::uint64_t growth_calls = 0;
};

// Starts or stops adding up the calls of the calling thread; the totals keep
// counting from where they were.
void setIoProbe(bool on);

// The totals since the process started (only calls made while the probe was on).
[[nodiscard]] IoTotals ioTotals();

}  // namespace quorvi::bench
