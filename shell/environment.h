#pragma once
// The build-time environment table: three text entries compiled into the
// program.
//
//   MODE                  "production"
//   AIRBRIDGE_APP_TOKEN   the attribution app token: 32 lower-case hex digits, set per build
//                         with the CMake cache setting QUORVI_AIRBRIDGE_APP_TOKEN
//   AIRBRIDGE_APP_NAME    "quorvi"
//
// Keys match exactly, case included. Nothing is read at run time: no file, no
// process environment.
//
// Thread-safety: pure functions; callable from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::shell {

inline constexpr std::string_view kModeKey = "MODE";
inline constexpr std::string_view kAppTokenKey = "AIRBRIDGE_APP_TOKEN";
inline constexpr std::string_view kAppNameKey = "AIRBRIDGE_APP_NAME";

using EnvironmentTable = std::map<std::string, std::string, std::less<>>;

// A new table with exactly the three entries; each call builds its own.
[[nodiscard]] EnvironmentTable environmentTable();

// The value of `key` in the table, or nullopt when the table has no such key.
[[nodiscard]] std::optional<std::string> environmentValue(std::string_view key);

}  // namespace quorvi::shell
