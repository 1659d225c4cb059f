#pragma once
// How a store identifier becomes a file name and a registry key.
//
// The identifier is the file name unless it holds one of ten special characters
// (backslash / : * ? " < > | and NUL); then the file is
// "specialCharacter/<md5 of the identifier, 32 lower-case hex digits>". The
// instance key is the identifier for the default root, else the md5 hex of
// "<root>/<identifier>".

#include <optional>
#include <string>
#include <string_view>

namespace quorvi::kvstore {

[[nodiscard]] bool hasSpecialCharacter(std::string_view identifier);

// The file name of a store relative to its root.
[[nodiscard]] std::string storeFileName(std::string_view identifier);

// The registry key of a store.
[[nodiscard]] std::string instanceKey(std::string_view identifier, const std::optional<std::string>& root,
                                      std::string_view defaultRoot);

}  // namespace quorvi::kvstore
