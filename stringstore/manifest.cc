#include "stringstore/manifest.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/json/parse.h"
#include "stringstore/storage_format.h"

namespace quorvi::stringstore {
namespace {

// The hash map's own view type: this build of the container library does not
// use std::string_view.
absl::string_view view(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

ManifestParse Manifest::parse(std::string_view text) {
  ManifestParse result;
  rapidjson::Document document;
  // A member holding an escaped lone surrogate cannot be served as text; it is
  // left out alone, so that the next write does not replace every other member.
  const json::ParseOutcome outcome =
      json::parse(text, document, {.loneSurrogates = json::LoneSurrogates::kDropTopLevelMember});
  if (!outcome.ok()) {
    result.error = outcome.failure->message + " (at offset " + std::to_string(outcome.failure->offset) + ")";
    return result;
  }
  result.unreadableKeys = outcome.droppedMembers;
  if (!document.IsObject()) {
    result.error = "The top-level JSON value is not an object.";
    return result;
  }
  Manifest manifest;
  manifest.members_.reserve(document.MemberCount());
  for (const auto& member : document.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    // Raw bytes that are not UTF-8 (from a caller that did not check the text)
    // cannot be served either, and writing them back would make the whole
    // manifest unreadable, so such a member is dropped like one of the wrong kind.
    const bool textIsUtf8 = !member.value.IsString() ||
                            isValidUtf8({member.value.GetString(), member.value.GetStringLength()});
    if (!isValidUtf8(key) || !textIsUtf8) {
      result.unreadableKeys.emplace_back(key);
    } else if (member.value.IsString()) {
      manifest.set(key, std::string(member.value.GetString(), member.value.GetStringLength()));
    } else if (member.value.IsNull()) {
      manifest.set(key, std::nullopt);
    } else {
      result.droppedKeys.emplace_back(key);
    }
  }
  result.manifest = std::move(manifest);
  return result;
}

std::string Manifest::serialize() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (const auto& [key, member] : members_) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    if (member) {
      writer.String(member->data(), static_cast<rapidjson::SizeType>(member->size()));
    } else {
      writer.Null();
    }
  }
  writer.EndObject(static_cast<rapidjson::SizeType>(members_.size()));
  return {buffer.GetString(), buffer.GetSize()};
}

const Manifest::Member* Manifest::find(std::string_view key) const {
  auto it = members_.find(view(key));
  return it == members_.end() ? nullptr : &it->second;
}

void Manifest::set(std::string_view key, Member member) { members_.insert_or_assign(std::string(key), std::move(member)); }

bool Manifest::erase(std::string_view key) {
  auto it = members_.find(view(key));
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

std::vector<std::string> Manifest::keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const auto& [key, member] : members_) keys.push_back(key);
  return keys;
}

}  // namespace quorvi::stringstore
