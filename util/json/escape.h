#pragma once
// Writing text into a JSON string: the one escape table every JSON writer of
// the host that builds its text by hand uses.
//
// RFC 8259 requires the quotation mark, the reverse solidus and the control
// characters U+0000..U+001F to be escaped inside a string. They are written as
// \" \\ \n \r \t \b \f, or \u00XX for the other control characters; DEL (0x7f)
// is written as \u007f too, so that no terminal control byte reaches a reader
// raw. Every other byte, 0x80 and above included, is copied as it is: whether
// those form UTF-8 is the caller's affair.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace quorvi::json {

// Appends the byte `c` as it stands inside a JSON string, escaped when the
// table above says so.
void appendEscapedByte(std::string& out, char c);

// Appends `text` as one JSON string, with its quotes, every byte through
// appendEscapedByte().
void appendQuoted(std::string& out, std::string_view text);

}  // namespace quorvi::json
