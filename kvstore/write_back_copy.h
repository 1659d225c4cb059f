#pragma once
// The write-back copy: a side file that makes a full write-back (and a rewrite
// from the content start) survive a crash at any point.
//
// Those rewrites change the content in place: until the meta record is written,
// neither the meta digest nor the last confirmed pair describes the bytes in the
// data file, and a load would discard them. So before the data file is touched,
// the rebuilt content and the meta record that will describe it are written to
// a side file beside the data file; the side file is removed once the meta
// record is written (and flushed, when the write-back flushes). A load that
// finds a complete copy finishes the write-back from it; a copy that was cut
// short means the data file was not touched yet, and it is dropped.
//
// The side file's name is the data file's with ":writeback" appended. A store
// identifier holding ':' is stored under specialCharacter/<md5>, so the name
// never collides with a store's own files. Readers that do not know the side
// file ignore it; they only miss the repair. Layout (little-endian):
//
//   0    u32  magic "QWB1" (0x31425751)
//   4    u32  content length N
//   8    112  the meta record to write (layout in kvstore_format.h)
//   120  N    the content, exactly as it goes into the data file after its header
//   120+N u32 CRC-32 of bytes 0 to 120+N
//
// Thread-safety: free functions over the file system; the owning store calls
// them under its mutex and the exclusive process lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvstore/meta_record.h"

namespace quorvi::kvstore {

inline constexpr const char* kWriteBackSuffix = ":writeback";
inline constexpr std::uint32_t kWriteBackMagic = 0x31425751;  // "QWB1"

struct WriteBackImage {
  std::vector<std::uint8_t> content;
  MetaRecord meta;
};

// Writes the copy at `path` (replacing any older one). With `durable` the file
// and its folder are flushed before this returns. False, logged with the path
// and the errno text, when it could not be written completely.
[[nodiscard]] bool writeWriteBackCopy(const std::string& path, std::span<const std::uint8_t> content,
                                      const MetaRecord& meta, bool durable);

// Reads the copy at `path`. `present` tells whether a file is there at all;
// the result is empty when it is absent or does not verify (cut short).
[[nodiscard]] std::optional<WriteBackImage> readWriteBackCopy(const std::string& path, bool& present);

// Removes the copy; with `durable` the folder is flushed so the removal survives
// a power loss.
void removeWriteBackCopy(const std::string& path, bool durable);

}  // namespace quorvi::kvstore
