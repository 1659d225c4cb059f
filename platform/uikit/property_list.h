#pragma once
// Reading property lists, XML or binary, into Values.
//
// Mapping: dictionary -> Dictionary, array -> Array, string -> string, boolean
// -> bool, integer -> int64 (the file stores 64-bit two's complement), real ->
// double, data -> Bytes, date -> real seconds since 2001-01-01, uid -> integer.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/uikit/value.h"

namespace quorvi::uikit {

struct PropertyListError {
  // What failed and where, e.g. "cannot read /a/Info.plist: No such file or directory".
  std::string message;
};

using PropertyListResult = std::variant<Value, PropertyListError>;

// Parses an XML or binary property list held in memory.
[[nodiscard]] PropertyListResult parsePropertyList(std::span<const std::uint8_t> bytes);

// Reads and parses the property list file at `path`.
[[nodiscard]] PropertyListResult readPropertyList(const std::filesystem::path& path);

// Writes `value` as a property list file, XML or binary; for tests and tools.
// Returns an error message on failure.
enum class PropertyListFormat { kXml, kBinary };
[[nodiscard]] std::optional<std::string> writePropertyList(const std::filesystem::path& path,
                                                           const Value& value,
                                                           PropertyListFormat format);

}  // namespace quorvi::uikit
