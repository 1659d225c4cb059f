#pragma once
// Process-wide callbacks a host may register. Nothing in this system registers
// them: without an error strategy the answer is "discard".
//
// Thread-safety: registration and calls are guarded by a mutex of their own.

#include <functional>
#include <string_view>

namespace quorvi::kvstore {

enum class ContentErrorKind : int { kDigestMismatch = 0, kLengthError = 1 };
enum class ErrorStrategy : int { kDiscard = 0, kRecover = 1 };

// Asked at load when damaged content cannot be recovered from the meta file.
using ErrorStrategyHook = std::function<ErrorStrategy(std::string_view identifier, ContentErrorKind kind)>;
// Called after a store took in another process's change.
using ContentChangedHook = std::function<void(std::string_view identifier)>;

// Registers (or, with an empty function, removes) the hooks.
void setErrorStrategyHook(ErrorStrategyHook hook);
void setContentChangedHook(ContentChangedHook hook);

// The registered answer, or kDiscard when none is registered.
[[nodiscard]] ErrorStrategy askErrorStrategy(std::string_view identifier, ContentErrorKind kind);
void notifyContentChanged(std::string_view identifier);

}  // namespace quorvi::kvstore
