#pragma once
// JSON text for the --json output of quorvi-store, where keys and values are
// arbitrary bytes.
//
// Well-formed UTF-8 is written as it is (control characters, DEL, '"' and '\'
// escaped by the host's one table, util/json/escape.h).
// Each byte that is not part of a well-formed UTF-8 sequence is written as the
// lone surrogate escape \udcXX (XX the byte, 80 to ff; bytes below 80 are never
// ill-formed). Every JSON reader accepts the document, and the original bytes
// come back with Python's `text.encode("utf-8", "surrogateescape")`, so any key
// round-trips.

#include <string>
#include <string_view>

namespace quorvi::tools {

// Appends `bytes` as one JSON string (with its quotes) to `out`.
void appendJsonString(std::string& out, std::string_view bytes);

// `bytes` as one JSON string.
[[nodiscard]] std::string jsonString(std::string_view bytes);

}  // namespace quorvi::tools
