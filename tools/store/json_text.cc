#include "tools/store/json_text.h"

#include "util/json/escape.h"
#include "util/text/utf8.h"

namespace quorvi::tools {

void appendJsonString(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < bytes.size();) {
    const text::Utf8Char decoded = text::decodeUtf8(bytes, i);
    if (!decoded.valid) {
      // Each byte of an ill-formed run as its lone surrogate escape.
      for (std::size_t k = 0; k < decoded.length; ++k) {
        const auto byte = static_cast<unsigned char>(bytes[i + k]);
        out += "\\udc";
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
      }
    } else if (decoded.length > 1) {
      out.append(bytes.substr(i, decoded.length));
    } else {
      json::appendEscapedByte(out, bytes[i]);
    }
    i += decoded.length;
  }
  out.push_back('"');
}

std::string jsonString(std::string_view bytes) {
  std::string out;
  appendJsonString(out, bytes);
  return out;
}

}  // namespace quorvi::tools
