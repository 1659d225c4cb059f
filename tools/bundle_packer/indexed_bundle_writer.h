#pragma once
// Writes the indexed bundle layout (platform/uiruntime/loader/bundle_format.h):
// header, module table, start-up code, then the modules in id order, each text
// followed by one terminating zero byte.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::tools {

// The bytes of an indexed bundle with `startup` as its start-up code and
// `modules` (by id) as its modules. Ids without a module get length 0; the table
// has max id + 1 entries. Throws std::length_error when a size does not fit the
// layout's 32-bit fields.
[[nodiscard]] std::vector<std::uint8_t> packIndexedBundle(
    std::string_view startup, const std::map<std::uint32_t, std::string>& modules);

}  // namespace quorvi::tools
