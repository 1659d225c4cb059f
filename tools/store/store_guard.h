#pragma once
// Guards for the writing commands of quorvi-store: who else has a store's files
// mapped, and a backup copy taken before a damaged store or storage is written.
//
// Thread-safety: free functions over the file system and /proc.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvi::tools {

// A process that has one of the files mapped.
struct MappingProcess {
  pid_t pid = 0;
  std::string name;  // its command name (/proc/<pid>/comm), "?" when unreadable
};

// Every other process (this one excluded) whose memory maps one of `paths`,
// found by device and inode in /proc/<pid>/maps. Processes whose maps cannot
// be read (another user's, or gone meanwhile) are skipped, so an empty result
// is a best effort, not a proof. Missing paths are ignored.
[[nodiscard]] std::vector<MappingProcess> processesMapping(const std::vector<std::filesystem::path>& paths);

// "pid 123 (quorvi), pid 456 (node)".
[[nodiscard]] std::string describe(const std::vector<MappingProcess>& processes);

// A name suffix unique to this moment: ".backup-20260115T230501Z" (a number is
// appended when that name is taken by `taken`).
[[nodiscard]] std::string backupSuffix(const std::vector<std::filesystem::path>& taken);

// Copies each existing source file of `copies` (source, copy) to its copy, byte
// for byte, flushed, never over an existing file. Returns the copies made, or
// std::nullopt with `error` (path and OS error) after removing any copy made.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> backupFiles(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& copies, std::string& error);

// Copies the folder `directory` (its regular files, not recursing) to a new
// sibling folder named `directory` + `suffix`. Returns the new folder, or
// std::nullopt with `error` after removing what was made.
[[nodiscard]] std::optional<std::filesystem::path> backupFolder(const std::filesystem::path& directory,
                                                                const std::string& suffix, std::string& error);

}  // namespace quorvi::tools
