#pragma once
// FlushRecorder: the power-loss model of the kill loop. While it is armed, every
// synchronous flush of a mapped file (msync with MS_SYNC) in this process also
// copies the whole file, as it stands right after the flush, into a snapshot
// folder (atomically: a temporary file renamed over the previous copy). After a
// kill, the snapshot folder holds exactly what the flushes made durable, which
// is what a machine that lost power would find on its disk.
//
// The recorder wraps the C library's msync for the whole executable that links
// it; unarmed it only forwards the call.
//
// Not thread-safe: arm it once in a process before the store is opened.

#include <string>

namespace quorvi::tools {

// From now on, copies each flushed file into `snapshotDirectory` (which must exist).
void armFlushRecorder(std::string snapshotDirectory);

}  // namespace quorvi::tools
