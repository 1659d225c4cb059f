#pragma once
// What the reader and the writer of a string storage directory share: the file
// names, the inline limit and the text rules. docs/stringstore-format.md describes
// the directory, the manifest and the value files in full.
//
//   <storage directory>/
//     manifest.json          {"key":"inline value","long key":null,...}   compact UTF-8 JSON
//     <md5(key) as hex>      the UTF-8 text of one long value, nothing else
//
// Thread-safety: pure functions and constants.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text/utf8.h"

namespace quorvi::stringstore {

// Name of the storage directory, the same at the documents level and below the
// application-support directory.
inline constexpr std::string_view kStorageDirectoryName = "QRVStringStorage_V1";
// The same directory under the prefix of an earlier layout.
inline constexpr std::string_view kFirstLegacyDirectoryName = "QVSStringStorage_V1";
// The storage directory name without its version suffix, from the earliest layout.
inline constexpr std::string_view kSecondLegacyDirectoryName = "QRVStringStorage";

// The manifest's file name inside the storage directory; also the "key" reported
// by errors that concern the manifest file.
inline constexpr std::string_view kManifestFileName = "manifest.json";

// A value of at most this many UTF-16 code units lives in the manifest; a longer
// one lives in its own value file.
inline constexpr std::size_t kInlineLimit = 1024;

// The backup-exclusion switch in the application's information property list.
inline constexpr std::string_view kExcludeFromBackupPlistKey = "QRVStringStorageExcludeFromBackup";

// The extended attribute that records the backup exclusion of the storage
// directory on this platform: "1" excluded, "0" included.
inline constexpr std::string_view kBackupExclusionAttribute = "user.quorvi.exclude-from-backup";

// The numbers by which a storage file's detected text encoding is reported.
enum class TextEncoding : std::uint32_t {
  kUtf8 = 4,
  kUtf16 = 10,
  kUtf32 = 0x8c000100,
};

// The length of UTF-8 `text` in UTF-16 code units: one per code point, two for a
// code point outside the Basic Multilingual Plane (a four-byte sequence).
// Continuation bytes count nothing; any other byte counts one.
[[nodiscard]] std::size_t utf16Length(std::string_view text);

// True when `text` is well-formed UTF-8 (the host's one rule, in util/text).
using quorvi::text::isValidUtf8;

// The value file name of `key`: the MD5 digest of every byte of the key's UTF-8
// encoding (NUL bytes included) as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string valueFileName(std::string_view key);

// True when `name` has the form of a value file name: 32 lower-case hexadecimal digits.
[[nodiscard]] bool isValueFileName(std::string_view name);

}  // namespace quorvi::stringstore
