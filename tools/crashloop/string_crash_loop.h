#pragma once
// The kill loop over the string storage (crash_loop.h runs it for the modes
// "strings" and "migration").
//
// strings    A writer process runs a seeded stream of multiSet, multiMerge,
//            multiRemove and clear on a few keys, with values on both sides of
//            the 1,024-unit inline limit so that value files come and go. After
//            each operation it reads the keys the operation touched back from
//            its storage and sends them to the loop: that is the acknowledgement.
//            The loop kills the writer with SIGKILL after a random delay; a
//            fresh process then reads every key, and each must hold its last
//            acknowledged value or, for the keys of the operation in flight,
//            the value that operation gives it (a merge: the object before or
//            after it; a remove or clear: the value or nothing).
// migration  Each round lays out data as an earlier version left it (the first
//            or second legacy folder, both, the documents-level folder, with or
//            without manifests and with either manifest newer), starts the
//            storage in a child (which migrates), kills it at a random moment,
//            sometimes kills the restart too, and finally checks that a
//            complete start reads exactly the data that was laid out.
//
// Not thread-safe; forks, so call it from a process without other threads.

#include "tools/crashloop/crash_loop.h"

namespace quorvi::tools {

// Runs `options.kills` rounds of the string storage writer loop.
[[nodiscard]] CrashLoopReport runStringWriterLoop(const CrashLoopOptions& options);

// Runs migration rounds until `options.kills` kills have been made.
[[nodiscard]] CrashLoopReport runStringMigrationLoop(const CrashLoopOptions& options);

}  // namespace quorvi::tools
