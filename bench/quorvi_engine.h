#pragma once
// The stores under test behind the benchmark's engine interface.

#include <memory>

#include "bench/engine.h"

namespace quorvi::bench {

// The key-value store: every put is one separate set (an append, or a rewrite of
// a one-key store). `encrypted` opens it with an encryption key.
[[nodiscard]] std::unique_ptr<Engine> makeQuorviEngine(bool encrypted);

}  // namespace quorvi::bench
