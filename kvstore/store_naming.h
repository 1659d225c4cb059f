#pragma once
// The names of a store's files, and how a store identifier becomes a file name
// and a registry key. Every program that finds, copies or lists a store's files
// takes the names from here.
//
// A store of identifier `id` under root `r` has up to three files:
//   r/<name>             the data file
//   r/<name>.crc         the meta file
//   r/<name>:writeback   the write-back copy while a rewrite is in flight
//                        (write_back_copy.h), empty or absent otherwise
// where <name> is storeFileName(id): the identifier itself unless it holds one
// of ten special characters (backslash / : * ? " < > | and NUL); then
// "specialCharacter/<md5 of the identifier, 32 lower-case hex digits>". A
// name never holds ':', so the copy's name cannot collide with a store's own
// files. The instance key is the identifier for the default root, else the
// md5 hex of "<root>/<identifier>".

#include <optional>
#include <string>
#include <string_view>

namespace quorvi::kvstore {

namespace format {

// The folder, under the root, of the stores named by a digest.
inline constexpr const char* kSpecialCharacterDir = "specialCharacter";
// Appended to the data file's path: the meta file.
inline constexpr const char* kMetaSuffix = ".crc";
// Appended to the data file's path: the write-back copy.
inline constexpr const char* kWriteBackSuffix = ":writeback";

}  // namespace format

using format::kWriteBackSuffix;

[[nodiscard]] bool hasSpecialCharacter(std::string_view identifier);

// The file name of a store relative to its root.
[[nodiscard]] std::string storeFileName(std::string_view identifier);

// The data file of store `identifier` under `root`.
[[nodiscard]] std::string dataPathOf(std::string_view root, std::string_view identifier);
// The meta file and the write-back copy beside the data file at `dataPath`.
[[nodiscard]] std::string metaPathOf(std::string_view dataPath);
[[nodiscard]] std::string writeBackPathOf(std::string_view dataPath);

// The registry key of a store.
[[nodiscard]] std::string instanceKey(std::string_view identifier, const std::optional<std::string>& root,
                                      std::string_view defaultRoot);

}  // namespace quorvi::kvstore
