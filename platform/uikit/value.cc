/*
 * Implements the number readings of Value, dictionary lookup and JSON conversion in both
 * directions through rapidjson. toJson walks the variant tree recursively with writeJson,
 * streaming each node into a rapidjson writer. parseJson lets json::parse build a rapidjson
 * document under the host policy, then fromJson copies that tree into Values. The two directions
 * are not exact inverses: bytes go out as a hex string and come back as a plain string.
 */
#include "platform/uikit/value.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "util/json/parse.h"

#include <cstdio>

namespace quorvi::uikit {

// A boolean and an integer are checked first; any other kind reaches std::get<double>, which
// throws std::bad_variant_access, so callers must hold isNumber().
double Value::numberValue() const {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b ? 1.0 : 0.0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&storage_)) {
    return static_cast<double>(*i);
  }
  return std::get<double>(storage_);
}

bool Value::boolValue() const {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&storage_)) return *i != 0;
  return std::get<double>(storage_) != 0.0;
}

// Dictionary's transparent std::less<> comparator lets the string_view key search the map without
// building a std::string.
const Value* find(const Dictionary* dictionary, std::string_view key) {
  if (dictionary == nullptr) return nullptr;
  auto it = dictionary->find(key);
  return it == dictionary->end() ? nullptr : &it->second;
}

namespace {

void writeJson(const Value& value, rapidjson::Writer<rapidjson::StringBuffer>& writer) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          writer.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          writer.Bool(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          writer.Int64(v);
        } else if constexpr (std::is_same_v<T, double>) {
          writer.Double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writer.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Each byte gives two digits, high nibble first: Bytes {0x01, 0xA7} becomes "0x01a7",
          // and empty Bytes becomes "0x".
          static constexpr char kDigits[] = "0123456789abcdef";
          std::string hex = "0x";
          for (std::uint8_t byte : v) {
            hex.push_back(kDigits[byte >> 4]);
            hex.push_back(kDigits[byte & 0x0F]);
          }
          writer.String(hex.data(), static_cast<rapidjson::SizeType>(hex.size()));
        } else if constexpr (std::is_same_v<T, Array>) {
          writer.StartArray();
          for (const Value& item : v) writeJson(item, writer);
          writer.EndArray();
        } else {
          // Dictionary is the only alternative left; std::map iterates in key order, so members
          // are written sorted by key, not in insertion order.
          writer.StartObject();
          for (const auto& [key, item] : v) {
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            writeJson(item, writer);
          }
          writer.EndObject();
        }
      },
      value.storage());
}

Value fromJson(const rapidjson::Value& json) {
  switch (json.GetType()) {
    case rapidjson::kNullType:
      return Value();
    case rapidjson::kFalseType:
      return Value(false);
    case rapidjson::kTrueType:
      return Value(true);
    case rapidjson::kStringType:
      return Value(std::string(json.GetString(), json.GetStringLength()));
    case rapidjson::kNumberType:
      // A number that fits int64 stays an integer; 18446744073709551615 fits only unsigned 64
      // bits, so IsInt64 is false and it becomes a real.
      if (json.IsInt64()) return Value(json.GetInt64());
      return Value(json.GetDouble());
    case rapidjson::kArrayType: {
      Array array;
      array.reserve(json.Size());
      for (const auto& item : json.GetArray()) array.push_back(fromJson(item));
      return Value(std::move(array));
    }
    case rapidjson::kObjectType: {
      Dictionary dictionary;
      for (const auto& member : json.GetObject()) {
        // A repeated key keeps its last value, as the platform's reader does.
        dictionary.insert_or_assign(
            std::string(member.name.GetString(), member.name.GetStringLength()),
            fromJson(member.value));
      }
      return Value(std::move(dictionary));
    }
  }
  // Each of rapidjson's seven types returns above; this line only gives every path a return value.
  return Value();
}

}  // namespace

std::string toJson(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writeJson(value, writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<Value> parseJson(std::string_view text) {
  // The host's one JSON policy (util/json/parse.h); its nesting bound also
  // bounds the recursion of the conversion below.
  rapidjson::Document document;
  if (!json::parse(text, document, {.topLevel = json::TopLevel::kContainer}).ok()) return std::nullopt;
  return fromJson(document);
}

}  // namespace quorvi::uikit
