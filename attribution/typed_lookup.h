#pragma once
// Readers of loosely typed input: the attribution configuration and the option
// dictionaries the bundle passes in. Input of the wrong kind reads as absent;
// nothing here fails or reports.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uikit/value.h"

namespace quorvi::attribution {

using uikit::Dictionary;
using uikit::Value;

// The kinds a lookup can ask for. kNumber takes booleans too: a boolean and a
// number are one kind.
enum class ValueKind { kText, kNumber, kDictionary };

// The value of `key` in `dictionary` when the dictionary is present, holds the
// key and the value is of `kind`; otherwise nullptr. The result points into
// `dictionary`.
[[nodiscard]] const Value* typedLookup(ValueKind kind, const Dictionary* dictionary,
                                       std::string_view key);

// typedLookup() with the value taken out.
[[nodiscard]] std::optional<std::string> lookupText(const Dictionary* dictionary,
                                                    std::string_view key);
[[nodiscard]] std::optional<double> lookupNumber(const Dictionary* dictionary,
                                                 std::string_view key);
[[nodiscard]] std::optional<bool> lookupBool(const Dictionary* dictionary, std::string_view key);
[[nodiscard]] std::optional<Dictionary> lookupDictionary(const Dictionary* dictionary,
                                                         std::string_view key);

// Converts text of hexadecimal digit pairs to bytes, ignoring case: "0aFF" gives
// 0x0A 0xFF, "" gives no bytes. A character that is not a hex digit or an odd
// number of characters fails the whole conversion (nullopt).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view text);

}  // namespace quorvi::attribution
