/*
 * Turns a store identifier into its file name, its data, meta and write-back paths, and its
 * registry key. Identifiers with special characters are replaced by their md5 hex under a separate
 * folder.
 */
#include "kvstore/store_naming.h"

#include "util/digest/md5.h"

namespace quorvi::kvstore {

bool hasSpecialCharacter(std::string_view identifier) {
  // The explicit length of 10 keeps the trailing NUL in the set; the one-argument constructor
  // would stop at it and leave nine characters.
  static constexpr std::string_view kSpecial("\\/:*?\"<>|\0", 10);
  return identifier.find_first_of(kSpecial) != std::string_view::npos;
}

std::string storeFileName(std::string_view identifier) {
  if (!hasSpecialCharacter(identifier)) return std::string(identifier);
  return std::string(format::kSpecialCharacterDir) + "/" + digest::md5Hex(identifier);
}

std::string dataPathOf(std::string_view root, std::string_view identifier) {
  std::string path(root);
  path.push_back('/');
  path.append(storeFileName(identifier));
  return path;
}

std::string metaPathOf(std::string_view dataPath) { return std::string(dataPath) + format::kMetaSuffix; }

std::string writeBackPathOf(std::string_view dataPath) { return std::string(dataPath) + format::kWriteBackSuffix; }

std::string instanceKey(std::string_view identifier, const std::optional<std::string>& root,
                        std::string_view defaultRoot) {
  // An absent root and an explicit default root give the same key, so both reach one instance. For
  // example, identifier "a" gives "a" either way, while root "/x" gives md5Hex("/x/a").
  if (!root || *root == defaultRoot) return std::string(identifier);
  std::string joined = *root;
  joined.push_back('/');
  joined.append(identifier);
  return digest::md5Hex(joined);
}

}  // namespace quorvi::kvstore
