#include "stringstore/json_merge.h"

#include <absl/container/flat_hash_set.h>
#include <rapidjson/error/en.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>


namespace quorvi::stringstore {
namespace {

using rapidjson::SizeType;

ErrorObject parseError(int number, std::string description, std::size_t offset) {
  // The object is copied into the error: build it in a small pool on the stack
  // rather than a document's 64 KB chunk, one per refused value.
  alignas(std::max_align_t) char buffer[1024];
  rapidjson::MemoryPoolAllocator<> allocator(buffer, sizeof buffer, sizeof buffer);
  rapidjson::Value userInfo(rapidjson::kObjectType);
  userInfo.AddMember("offset", static_cast<std::uint64_t>(offset), allocator);
  description += " (at offset " + std::to_string(offset) + ")";
  return ErrorObject::platformError(kJsonErrorDomain, number, description, userInfo);
}

// From this many members on, names are looked up in an object through a
// MemberIndex; below it a scan of the members is cheaper.
constexpr SizeType kIndexedMemberCount = 32;

std::string_view nameAt(const rapidjson::Value& object, SizeType at) {
  const rapidjson::Value& name = object.MemberBegin()[at].name;
  return {name.GetString(), name.GetStringLength()};
}

// The position of the first member of each name in an object, so that finding a
// member by name takes constant time instead of a scan. Positions stay right while
// members are only appended; names are read through the object, so its member list
// may move as it grows.
class MemberIndex {
 public:
  explicit MemberIndex(const rapidjson::Value& object)
      : object_(&object), positions_(object.MemberCount(), Hash{&object}, Equal{&object}) {
    // insert() keeps the first of equal names, as a scan from the start finds it.
    for (SizeType at = 0; at < object.MemberCount(); ++at) positions_.insert(at);
  }

  // The position of the first member called `name`, or nullopt.
  [[nodiscard]] std::optional<SizeType> find(const rapidjson::Value& name) const {
    const auto it = positions_.find(std::string_view(name.GetString(), name.GetStringLength()));
    if (it == positions_.end()) return std::nullopt;
    return *it;
  }

  // Records the object's last member, just appended under a name it did not have.
  void addLast() { positions_.insert(object_->MemberCount() - 1); }

 private:
  // Hash and equality of positions by the names there, and of names themselves.
  struct Hash {
    using is_transparent = void;
    const rapidjson::Value* object;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    std::size_t operator()(SizeType at) const { return (*this)(nameAt(*object, at)); }
  };
  struct Equal {
    using is_transparent = void;
    const rapidjson::Value* object;
    bool operator()(SizeType a, SizeType b) const { return nameAt(*object, a) == nameAt(*object, b); }
    bool operator()(SizeType a, std::string_view b) const { return nameAt(*object, a) == b; }
    bool operator()(std::string_view a, SizeType b) const { return a == nameAt(*object, b); }
  };

  const rapidjson::Value* object_;
  absl::flat_hash_set<SizeType, Hash, Equal> positions_;
};

// Whether `a` equals `b` exactly as rapidjson's operator== decides (numbers by
// value; each member of `a` against the first member of `b` with its name), but
// finding the members of large objects through an index: operator== scans `b`
// for every member of `a`.
bool sameValue(const rapidjson::Value& a, const rapidjson::Value& b) {
  if (a.GetType() != b.GetType()) return false;
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return false;
    for (SizeType i = 0; i < a.Size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (!a.IsObject()) return a == b;  // no members to look up
  if (a.MemberCount() != b.MemberCount()) return false;
  std::optional<MemberIndex> index;
  if (b.MemberCount() >= kIndexedMemberCount) index.emplace(b);
  for (const auto& member : a.GetObject()) {
    rapidjson::Value::ConstMemberIterator found = b.MemberEnd();
    if (index) {
      if (const auto at = index->find(member.name)) found = b.MemberBegin() + *at;
    } else {
      found = b.FindMember(member.name);
    }
    if (found == b.MemberEnd() || !sameValue(member.value, found->value)) return false;
  }
  return true;
}

}  // namespace

std::optional<ErrorObject> parseJson(std::string_view text, rapidjson::Document& out) {
  const json::ParseOutcome outcome = json::parse(text, out);
  if (!outcome.ok()) return parseError(outcome.failure->code, outcome.failure->message, outcome.failure->offset);
  return std::nullopt;
}

bool deepMerge(rapidjson::Value& target, const rapidjson::Value& source,
               rapidjson::Document::AllocatorType& allocator) {
  // Each source member is looked up in the target; for many of them, an index
  // keeps the merge linear instead of scanning the target each time.
  std::optional<MemberIndex> index;
  if (source.MemberCount() >= kIndexedMemberCount) index.emplace(target);
  bool changed = false;
  for (const auto& member : source.GetObject()) {
    auto found = target.MemberEnd();
    if (index) {
      if (const auto at = index->find(member.name)) found = target.MemberBegin() + *at;
    } else {
      found = target.FindMember(member.name);
    }
    if (member.value.IsObject()) {
      if (found != target.MemberEnd() && found->value.IsObject()) {
        if (deepMerge(found->value, member.value, allocator)) changed = true;
        continue;
      }
    } else if (found != target.MemberEnd() && sameValue(found->value, member.value)) {
      continue;
    }
    rapidjson::Value copy(member.value, allocator);
    if (found != target.MemberEnd()) {
      found->value = std::move(copy);
    } else {
      target.AddMember(rapidjson::Value(member.name, allocator), copy, allocator);
      if (index) index->addLast();
    }
    changed = true;
  }
  return changed;
}

}  // namespace quorvi::stringstore
