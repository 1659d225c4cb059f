#pragma once
// The key of an encrypted store, read from a file.
//
// A key is never taken from an argument (every user of the machine can read the
// arguments of a process). A key file holds the key's raw bytes; one trailing
// "\n" is dropped, so `echo secret > key` and `printf secret > key` give the same
// key; any other byte, "\r" and spaces included, is part of the key. Only the
// first 16 bytes are used by the cipher.

#include <optional>
#include <string>

namespace quorvi::tools {

// The key in the file at `path`. std::nullopt, with `error` naming the path and
// the reason, when the file is missing, is not a regular file (a folder, say),
// cannot be read, or holds no key (empty, or only a newline): a key file that
// yields no key is a mistake, never a request to go without encryption.
[[nodiscard]] std::optional<std::string> readKeyFile(const std::string& path, std::string& error);

}  // namespace quorvi::tools
