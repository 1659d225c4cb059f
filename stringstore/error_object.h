#pragma once
// Error objects: how the string storage reports a failure to its caller.
//
// An error object is a JSON object with "message" (a fixed text followed
// directly by the detail, when there is one) and, for failures that concern one
// key or one file, "key". A JSON parse failure during a merge is reported in the
// UI runtime's form for a platform error instead: "code", "message", "domain",
// "userInfo" and "nativeStackIOS".
//
// Thread-safety: an ErrorObject is a plain value; distinct objects may be used
// from distinct threads.

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/log/source_location.h"

namespace quorvi::stringstore {

// The fixed message texts. The key messages keep two spaces before "Key: ".
inline constexpr std::string_view kInvalidKeyNotStringMessage = "Invalid key - must be a string.  Key: ";
inline constexpr std::string_view kInvalidKeyEmptyMessage = "Invalid key - must be at least one character.  Key: ";
inline constexpr std::string_view kInvalidEntryMessage =
    "Entries must be arrays of the form [key: string, value: string], got: ";
inline constexpr std::string_view kWriteValueMessage = "Failed to write value.";
inline constexpr std::string_view kWriteManifestMessage = "Failed to write manifest file.";
inline constexpr std::string_view kDeleteDirectoryMessage = "Failed to delete storage directory.";
inline constexpr std::string_view kCreateDirectoryMessage = "Failed to create storage directory.";
// Data of an earlier layout could not be moved into the storage directory; it
// stays where it was and no operation is served until it has been moved.
inline constexpr std::string_view kMigrationPendingMessage = "Failed to migrate storage directory.";
inline constexpr std::string_view kReadFileMessage = "Failed to read storage file.";
inline constexpr std::string_view kEncodingMessage = "Incorrect encoding of storage file: ";
// A merge whose stored or incoming value is valid JSON but not an object.
inline constexpr std::string_view kMergeNotObjectMessage =
    "Values to merge must both be JSON objects.  Key: ";

// A key or value whose bytes are not UTF-8 text (for example a lone surrogate).
inline constexpr std::string_view kNotUtf8Message = "Keys and values must be valid UTF-8 text.";

// The error domain and the code prefix of JSON parse failures.
inline constexpr std::string_view kJsonErrorDomain = "QRVJSONErrorDomain";

class ErrorObject {
 public:
  // {"message": message + detail}.
  [[nodiscard]] static ErrorObject withMessage(std::string_view message, std::string_view detail = {});
  // The platform-error form: {"code": "E" + upper-cased domain + number,
  // "message": description, "domain": domain, "userInfo": userInfo (copied; null
  // when it is null), "nativeStackIOS": the native call stack as texts}.
  [[nodiscard]] static ErrorObject platformError(std::string_view domain, int number, std::string_view description,
                                                 const rapidjson::Value& userInfo);

  ErrorObject(ErrorObject&& other) noexcept;
  ErrorObject& operator=(ErrorObject&& other) noexcept;
  ErrorObject(const ErrorObject& other);
  ErrorObject& operator=(const ErrorObject& other);

  // Sets "key" to a copy of `key` (any JSON value: an invalid key need not be a text).
  ErrorObject& setKey(const rapidjson::Value& key);
  ErrorObject& setKey(std::string_view key);

  // "message", or empty when absent.
  [[nodiscard]] std::string_view message() const;
  // "key", or nullptr when absent.
  [[nodiscard]] const rapidjson::Value* key() const;
  // The whole object.
  [[nodiscard]] const rapidjson::Value& value() const { return object_; }
  // The object as compact JSON, as it appears in the log.
  [[nodiscard]] std::string toJson() const;

 private:
  using Pool = rapidjson::MemoryPoolAllocator<>;

  ErrorObject() = default;
  // Makes the object a copy of `value`, held in a pool of just the size it needs.
  void hold(const rapidjson::Value& value);

  // Many errors can be alive at once (one per refused entry of a call), so each
  // holds its object in a pool sized to it rather than a document's 64 KB chunk.
  std::unique_ptr<Pool> pool_;
  rapidjson::Value object_{rapidjson::kObjectType};
};

// `value` as compact JSON (UTF-8, control characters escaped).
[[nodiscard]] std::string toJson(const rapidjson::Value& value);

// Writes the error to the log at error level as a line break, "Error: " and the object.
void logError(const ErrorObject& error, log::SourceLocation where = log::SourceLocation::current());

}  // namespace quorvi::stringstore
