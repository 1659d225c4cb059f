#pragma once
// The workloads, each run inside a child process on one engine. A task prints
// one line per measurement to standard output:
//
//   result <workload> <ops> <seconds>
//   memory <peak resident bytes> <heap bytes per live key>
//
// With `latency` set, W1, W2, W3 and W5 then run once more on a new store in a
// sibling directory ("<dir>-latency", removed afterwards) with every operation
// timed, which adds the latency and pause lines of latency.h.
//
// and throws std::runtime_error when a read-back check fails, so that a wrong
// answer never turns into a figure.

#include <filesystem>
#include <string>

#include "bench/engine.h"
#include "bench/sizes.h"

namespace quorvi::bench {

// W1 then W3 on one handle: insert the W1 keys in shuffled order (timed), check
// every key (untimed), then the random gets (timed, checksum inside, compared
// after). Leaves the store in `dir` for W4.
void runInsertAndRead(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, bool latency);

// W4: open the store that runInsertAndRead left in `dir` and read every key once
// in a fresh random order; the time includes the open and the load. Also
// prints the memory line: peak RSS and heap growth per key over open and reads.
void runReopen(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes);

// W2: overwrite each of the W2 keys w2_rounds times (timed), then check that
// each holds its last value.
void runOverwrite(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, bool latency);

// W5: insert the W5 keys with large values in shuffled order (timed), then check.
void runLargeValues(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, bool latency);

// W6, one side each. The writer puts a key, makes it visible, sends its index
// through `out_fd` and waits for the reader's acknowledgement on `in_fd`; the
// reader gets the key, checks its value and acknowledges. The writer prints the
// W6 result: pairs per second over the whole exchange.
void runSharedWriter(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, int in_fd,
                     int out_fd);
void runSharedReader(Engine& engine, const std::filesystem::path& dir, const Sizes& sizes, int in_fd,
                     int out_fd);

}  // namespace quorvi::bench
