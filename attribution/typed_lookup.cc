/*
 * Reads values of an expected kind from a uikit Dictionary and converts hex text to bytes.
 * typedLookup finds the key and returns the value only when its kind matches. The four lookup
 * functions differ only in the kind they ask for and the accessor that copies the value out, and
 * each gives nullopt for a missing key or a wrong kind. hexToBytes stands apart and decodes digit
 * pairs with a file-local reader.
 */
#include "attribution/typed_lookup.h"

namespace quorvi::attribution {

const Value* typedLookup(ValueKind kind, const Dictionary* dictionary, std::string_view key) {
  const Value* value = uikit::find(dictionary, key);
  if (value == nullptr) return nullptr;
  switch (kind) {
    case ValueKind::kText:
      return value->isString() ? value : nullptr;
    case ValueKind::kNumber:
      return value->isNumber() ? value : nullptr;
    case ValueKind::kDictionary:
      return value->isDictionary() ? value : nullptr;
  }
  // Reached only when kind holds a value outside the three enumerators.
  return nullptr;
}

std::optional<std::string> lookupText(const Dictionary* dictionary, std::string_view key) {
  const Value* value = typedLookup(ValueKind::kText, dictionary, key);
  if (value == nullptr) return std::nullopt;
  return value->string();
}

std::optional<double> lookupNumber(const Dictionary* dictionary, std::string_view key) {
  const Value* value = typedLookup(ValueKind::kNumber, dictionary, key);
  if (value == nullptr) return std::nullopt;
  return value->numberValue();
}

std::optional<bool> lookupBool(const Dictionary* dictionary, std::string_view key) {
  const Value* value = typedLookup(ValueKind::kNumber, dictionary, key);
  if (value == nullptr) return std::nullopt;
  return value->boolValue();
}

std::optional<Dictionary> lookupDictionary(const Dictionary* dictionary, std::string_view key) {
  const Value* value = typedLookup(ValueKind::kDictionary, dictionary, key);
  if (value == nullptr) return std::nullopt;
  return value->dictionary();
}

namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, which hexToBytes
// treats as failure.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view text) {
  // Rejecting odd lengths first keeps text[i + 1] in range inside the loop.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace quorvi::attribution
