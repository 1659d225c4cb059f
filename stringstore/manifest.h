#pragma once
// The in-memory manifest: every stored key with either its value (short values)
// or the marker that the value lives in the key's value file (long values).
//
// On disk the manifest is one compact JSON object, {"key":"value","long":null};
// member order carries no meaning.
//
// Thread-safety: none; the storage touches its manifest from one thread at a time.

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::stringstore {

struct ManifestParse;

class Manifest {
 public:
  // A member: the value itself, or nothing when the value is in its value file.
  using Member = std::optional<std::string>;

  // Reads manifest text by the host's JSON policy (util/json/parse.h). Text
  // that is not JSON, or JSON whose top level is not an object, yields an error.
  // Members that cannot be served are dropped one by one and every other member
  // is kept: a value neither a text nor null (listed in droppedKeys), a name or
  // value holding an escaped lone surrogate or bytes that are not UTF-8 (listed
  // in unreadableKeys). When a name occurs twice, the later member wins.
  [[nodiscard]] static ManifestParse parse(std::string_view text);

  // The manifest as compact JSON.
  [[nodiscard]] std::string serialize() const;

  // The member of `key`, or nullptr when the key is not stored.
  [[nodiscard]] const Member* find(std::string_view key) const;
  void set(std::string_view key, Member member);
  // Removes the member of `key`; false when there was none.
  bool erase(std::string_view key);
  void clear() { members_.clear(); }

  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] std::size_t size() const { return members_.size(); }

 private:
  absl::flat_hash_map<std::string, Member> members_;
};

// The outcome of reading manifest text.
struct ManifestParse {
  std::optional<Manifest> manifest;  // set when the text is a JSON object
  std::string error;                 // why not, when it is not
  // Members dropped because their value was neither a text nor null.
  std::vector<std::string> droppedKeys;
  // Members dropped because their name or value is not valid text: names as
  // written in the manifest (escapes kept) for escaped lone surrogates.
  std::vector<std::string> unreadableKeys;
};

}  // namespace quorvi::stringstore
