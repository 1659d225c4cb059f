#pragma once
// The fatal error that ends the application when start-up fails: its exception
// name and reason, as pure functions so that they can be checked on their own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::uiruntime {

// The prefix of every fatal exception's name.
inline constexpr std::string_view kFatalExceptionPrefix = "URTFatalException";
// The longest description a reason carries before it is cut.
inline constexpr std::size_t kFatalReasonMaxCharacters = 175;

// "<prefix>: <description>".
[[nodiscard]] std::string fatalExceptionName(std::string_view description);

// The description cut to its first 175 characters with "..." appended when it
// was longer, followed by ", stack:\n" and the program's stack when there is one.
// Characters are Unicode code points of the UTF-8 text, so a character is never
// split; bytes that are not valid UTF-8 count one each.
[[nodiscard]] std::string fatalExceptionReason(std::string_view description,
                                               const std::optional<std::string>& stack = {});

}  // namespace quorvi::uiruntime
