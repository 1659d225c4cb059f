#pragma once
// The write-back copy: a side file that makes a full write-back (and a rewrite
// from the content start) survive a crash at any point.
//
// Those rewrites change the content in place: until the meta record is written,
// neither the meta digest nor the last confirmed pair describes the bytes in the
// data file, and a load would discard them. So before the data file is touched,
// the rebuilt content and the meta record that will describe it are written to
// a side file beside the data file and flushed; the side file is discarded
// once the meta record is written (and flushed, when the write-back flushes)
// by cutting it to length 0. A missing or empty side file, or one whose magic
// is zero, means no copy; bytes after the trailer are ignored. A load
// that finds a complete copy finishes the write-back from it; a copy that was
// cut short means the data file was not touched yet, and it is dropped.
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
// While the data file is being rewritten, the meta file also carries a marker:
// the u32 right after the meta record (meta file offset 112) is 1 from the
// moment the copy is complete until the copy is removed, and 0 otherwise.
// Another process of a multi-process store reads it before each operation (a
// load from memory, no system call): finding it set while no writer holds the
// lock means the writer died half-way, and the store is loaded anew, which
// finishes the write-back. Readers of the plain format ignore the byte range.
//
// Thread-safety: free functions over the file system; the owning store calls
// them under its mutex and the exclusive process lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvstore/env/env.h"
#include "kvstore/meta_record.h"
#include "kvstore/status.h"
#include "kvstore/store_naming.h"

namespace quorvi::kvstore {

inline constexpr std::uint32_t kWriteBackMagic = 0x31425751;  // "QWB1"
// Offset of the write-back marker in the meta file, right after the meta record.
inline constexpr std::size_t kWriteBackMarkerOffset = 112;

struct WriteBackImage {
  std::vector<std::uint8_t> content;
  MetaRecord meta;
};

// Writes the copy at `path` (over any older one, from the file's start). With
// `durable` the file's data is flushed before this returns; a file it had to create
// has its folder flushed too. On failure (logged with the path and the errno
// text) the partial file is emptied: no copy is left that a load could take.
[[nodiscard]] Status writeWriteBackCopy(Env* env, const std::string& path, std::span<const std::uint8_t> content,
                                        const MetaRecord& meta, bool durable);

// Reads the copy at `path`. `present` tells whether a copy is there at all (a
// missing or empty file is none); the result is empty when there is none, when
// it does not verify (cut short), and when it cannot be read. A copy that
// could not be opened or read (any error but a missing file, logged with the
// path and the errno text) is present, and `*unreadable`, when given, is set:
// such a copy may be complete and must be kept, not taken for one cut short.
[[nodiscard]] std::optional<WriteBackImage> readWriteBackCopy(Env* env, const std::string& path, bool& present,
                                                              bool* unreadable = nullptr);

// Whether a copy is there: the file exists and starts with a non-zero word.
// Reads four bytes, so that a load can look before it takes the exclusive lock.
// A file that cannot be opened or read counts as there, for the full read to
// report.
[[nodiscard]] bool writeBackCopyPresent(Env* env, const std::string& path);

// Discards the copy at the end of a write-back by cutting the file to length
// 0, so that no copy of the content outlives its commit and the file holds no
// disk blocks between write-backs; the name stays for the next write-back.
// Not flushed: should it be undone by a power loss, the load recognises a
// copy whose commit is already in the files.
Status discardWriteBackCopy(Env* env, const std::string& path);

// Removes the copy; with `durable` the folder is flushed so the removal survives
// a power loss. A copy that outlives its commit is harmless: the load drops a
// copy whose commit the meta file already holds when the content verifies.
// A missing copy is no failure.
Status removeWriteBackCopy(Env* env, const std::string& path, bool durable);

}  // namespace quorvi::kvstore
