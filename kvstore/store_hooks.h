#pragma once
// The process-wide callback a host may register. Nothing in this system
// registers it: without an error strategy the answer is "discard".
//
// Thread-safety: registration and calls are guarded by a mutex of their own.

#include <functional>
#include <string_view>

namespace quorvi::kvstore {

enum class ContentErrorKind : int { kDigestMismatch = 0, kLengthError = 1 };
enum class ErrorStrategy : int { kDiscard = 0, kRecover = 1 };

// Asked at load when damaged content cannot be recovered from the meta file,
// on the thread of the store's operation and with the store's mutex held. The
// mutex is recursive, so a hook that calls that store does not deadlock, but it
// finds the store in the middle of its load: a hook should not call it.
using ErrorStrategyHook = std::function<ErrorStrategy(std::string_view identifier, ContentErrorKind kind)>;

// Registers (or, with an empty function, removes) the hook.
void setErrorStrategyHook(ErrorStrategyHook hook);

// The registered answer, or kDiscard when none is registered.
[[nodiscard]] ErrorStrategy askErrorStrategy(std::string_view identifier, ContentErrorKind kind);

}  // namespace quorvi::kvstore
