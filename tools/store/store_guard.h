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
// for byte, never over an existing file, and flushes each copy and its folder.
// Returns the copies made, or std::nullopt with `error` (path and OS error)
// after removing any copy made (a copy that cannot be removed is named too).
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> backupFiles(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& copies, std::string& error);

// Copies the folder `directory` (its regular files, not recursing) to a new
// sibling folder named `directory` + `suffix`, flushing the files, the new
// folder and its parent. Returns the new folder, or std::nullopt with `error`
// after removing what was made (what cannot be removed is named too).
[[nodiscard]] std::optional<std::filesystem::path> backupFolder(const std::filesystem::path& directory,
                                                                const std::string& suffix, std::string& error);

// Makes the folder a writing command writes into, as `mkdir` does: an existing
// folder is taken as it is; a missing one is created only when its parent
// exists, so that a typo early in a path does not grow a new tree. With
// `createParents` every missing folder is made (`mkdir -p`). Returns the error
// line (naming the first missing folder, or the path and OS error) or nothing.
[[nodiscard]] std::optional<std::string> prepareFolder(const std::filesystem::path& folder, bool createParents);

// The first folder of `path`, from the root down, that does not exist; empty
// when every folder exists.
[[nodiscard]] std::filesystem::path firstMissingFolder(const std::filesystem::path& path);

// Takes the advisory lock every quorvi-store invocation takes on a key-value
// root folder before it looks at a store there: shared for a command that only
// reads, exclusive for one that writes, held until the process ends. Two tools
// writing the same root thus run one after the other, and the checks before a
// write (another process mapping the store, the content's health) and the
// write itself are one step. Locking a root this process holds already is a
// no-op, except that shared becomes exclusive. The error line (path and OS
// error) when the lock cannot be taken: the command must not go on unlocked.
[[nodiscard]] std::optional<std::string> lockRoot(const std::filesystem::path& root, bool exclusive);

// Why a writing command must not write through the files `files` of a store
// under the root folder `root`: one of them is a symbolic link (a write would
// change the file it leads to, which the command was not given), or the
// folder holding it lies outside the root once links on the way are followed.
// A file that is not there is fine. The line names the file and where it
// leads; nothing when every file is the root's own.
[[nodiscard]] std::optional<std::string> linkedStoreFile(const std::filesystem::path& root,
                                                         const std::vector<std::filesystem::path>& files);

}  // namespace quorvi::tools
