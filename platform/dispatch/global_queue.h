#pragma once
// The global concurrent queues, one per priority. Each is a small pool of worker
// threads shared by the whole process; tasks start in the order posted but may run
// side by side.
//
// Thread-safety: every function may be called from any thread.

#include <memory>

#include "platform/dispatch/queue.h"

namespace quorvi::dispatch {

enum class Priority { kUserInteractive, kUserInitiated, kDefault, kUtility, kBackground };

// The process-wide queue of `priority`; created on first use, alive until exit.
[[nodiscard]] std::shared_ptr<Queue> globalQueue(Priority priority = Priority::kDefault);

}  // namespace quorvi::dispatch
