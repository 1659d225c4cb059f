#include "stringstore/json_merge.h"

#include <rapidjson/error/en.h>

#include <string>

#include "platform/json/nesting.h"

namespace quorvi::stringstore {
namespace {

ErrorObject parseError(int number, std::string description, std::size_t offset) {
  rapidjson::Document userInfo(rapidjson::kObjectType);
  userInfo.AddMember("offset", static_cast<std::uint64_t>(offset), userInfo.GetAllocator());
  description += " (at offset " + std::to_string(offset) + ")";
  return ErrorObject::platformError(kJsonErrorDomain, number, description, userInfo);
}

}  // namespace

std::optional<ErrorObject> parseJson(std::string_view text, rapidjson::Document& out) {
  if (const auto at = json::firstTooDeepOffset(text, kMaxJsonDepth)) {
    return parseError(kJsonTooDeepErrorNumber,
                      "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels.", *at);
  }
  out.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (out.HasParseError()) {
    return parseError(static_cast<int>(out.GetParseError()), rapidjson::GetParseError_En(out.GetParseError()),
                      out.GetErrorOffset());
  }
  return std::nullopt;
}

bool deepMerge(rapidjson::Value& target, const rapidjson::Value& source,
               rapidjson::Document::AllocatorType& allocator) {
  bool changed = false;
  for (const auto& member : source.GetObject()) {
    auto found = target.FindMember(member.name);
    if (member.value.IsObject()) {
      if (found != target.MemberEnd() && found->value.IsObject()) {
        if (deepMerge(found->value, member.value, allocator)) changed = true;
        continue;
      }
    } else if (found != target.MemberEnd() && found->value == member.value) {
      continue;
    }
    rapidjson::Value copy(member.value, allocator);
    if (found != target.MemberEnd()) {
      found->value = std::move(copy);
    } else {
      target.AddMember(rapidjson::Value(member.name, allocator), copy, allocator);
    }
    changed = true;
  }
  return changed;
}

}  // namespace quorvi::stringstore
