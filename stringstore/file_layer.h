#pragma once
// The file operations the string storage needs, behind one narrow interface so
// that tests can inject failures (a full disk, a removal that fails) and so that
// read-only tools can be sure nothing is changed.
//
// Every failure carries the errno value and a description that names the
// operation and the path. Thread-safety: PosixFileLayer and ReadOnlyFileLayer
// hold no state and may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::stringstore {

// The outcome of one file operation: success, or an errno value with a
// description such as `cannot rename "/a/.x.tmp" to "/a/x": No space left on device`.
class [[nodiscard]] FileStatus {
 public:
  [[nodiscard]] static FileStatus success() { return FileStatus(0, {}); }
  [[nodiscard]] static FileStatus failure(int error, std::string description) {
    return FileStatus(error == 0 ? -1 : error, std::move(description));
  }
  // Builds the failure of `operation` on `path` from `error`, an errno value.
  [[nodiscard]] static FileStatus fromErrno(int error, std::string_view operation,
                                            const std::filesystem::path& path);

  [[nodiscard]] bool ok() const { return error_ == 0; }
  // The errno value of the failure (ENOENT: the path did not exist); 0 on success.
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] const std::string& description() const { return description_; }

 private:
  FileStatus(int error, std::string description) : error_(error), description_(std::move(description)) {}
  int error_;
  std::string description_;
};

// The whole content of a file, or why it could not be read.
struct FileContent {
  FileStatus status = FileStatus::success();
  std::string bytes;
};

class FileLayer {
 public:
  virtual ~FileLayer() = default;

  // Replaces `target` whole: writes a temporary file beside it, flushes it to
  // the disk, renames it over `target` and flushes the directory. On failure the
  // previous content of `target` is untouched; the temporary file is removed,
  // and when even that fails it is logged with its name and the reason. Once
  // the rename has happened the write has succeeded: a directory flush that
  // fails after it is logged with the folder and the reason, not reported.
  virtual FileStatus writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) = 0;
  // Reads the whole file. A missing path fails with ENOENT.
  [[nodiscard]] virtual FileContent readFile(const std::filesystem::path& path) = 0;
  // Removes one file (not a directory). A missing path fails with ENOENT.
  virtual FileStatus removeFile(const std::filesystem::path& path) = 0;
  // Removes a directory with everything in it. A missing path fails with ENOENT.
  // A failure part way leaves the rest of the tree in place.
  virtual FileStatus removeTree(const std::filesystem::path& path) = 0;
  // Creates a directory and any missing parents; an existing directory succeeds.
  virtual FileStatus createDirectories(const std::filesystem::path& path) = 0;
  // Copies the directory tree `from` to the new path `to`, keeping modification
  // times and permissions; symbolic links are copied as links. When the parent
  // of `to` is missing the failure is ENOENT. A failed copy is removed again;
  // when that fails too, the partial copy stays and is logged (and a crash
  // leaves one as well): callers copy to a temporary name and rename.
  virtual FileStatus copyTree(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Gives the directory `from` the new name `to` in one step and flushes the
  // folders holding both names, so that after a crash the directory lies whole
  // under one of the two names. Fails with EEXIST when `to` exists. A folder
  // flush that fails after the rename is logged with the folder and the reason.
  virtual FileStatus renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Records whether the directory at `path` is to be left out of backups.
  virtual FileStatus setBackupExclusion(const std::filesystem::path& path, bool exclude) = 0;

  // True when `path` is a directory (a symbolic link to one counts).
  [[nodiscard]] virtual bool isDirectory(const std::filesystem::path& path) = 0;
  // The modification time of `path`, or nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<std::filesystem::file_time_type> modificationTime(
      const std::filesystem::path& path) = 0;
};

// The file layer of this machine: POSIX calls, every descriptor opened with
// O_CLOEXEC. The backup exclusion is the extended attribute
// kBackupExclusionAttribute ("1" or "0"); file systems without user attributes
// report ENOTSUP.
class PosixFileLayer final : public FileLayer {
 public:
  FileStatus writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) override;
  [[nodiscard]] FileContent readFile(const std::filesystem::path& path) override;
  FileStatus removeFile(const std::filesystem::path& path) override;
  FileStatus removeTree(const std::filesystem::path& path) override;
  FileStatus createDirectories(const std::filesystem::path& path) override;
  FileStatus copyTree(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus setBackupExclusion(const std::filesystem::path& path, bool exclude) override;
  [[nodiscard]] bool isDirectory(const std::filesystem::path& path) override;
  [[nodiscard]] std::optional<std::filesystem::file_time_type> modificationTime(
      const std::filesystem::path& path) override;
};

// The real file layer with failures injected, for fault sweeps. Each system
// call the layer makes is one numbered position, counted from 0 since the layer
// was made or since reset(): opening, reading (one position per whole-file
// read), writing, flushing and closing a file, renaming, removing a file or an
// empty directory, creating a directory, listing a directory, creating and
// reading a symbolic link, setting times and the backup attribute. The call at
// the armed position fails with the armed errno and is not made (a close still
// releases its descriptor); with Persistence::kSticky every later call fails
// the same way too, as on a disk that has gone bad or stays full. Looking at a
// path's status (isDirectory, modificationTime and the checks inside the
// operations) is not counted and never fails. Flushes are counted but not
// made, since a sweep simulates failing calls, not power cuts; use the layer
// only where that is so.
//
// Thread-safety: one thread at a time.
class FaultingFileLayer final : public FileLayer {
 public:
  enum class Persistence { kOnce, kSticky };

  // Arms the fault: the call at `position` (and, sticky, every later one) fails
  // with `error`. Replaces a fault armed before.
  void failAt(std::uint64_t position, int error, Persistence persistence);
  // Removes the fault; the calls counted so far stay counted.
  void disarm() { armed_ = false; }
  // Starts counting from 0 again and removes the fault.
  void reset() {
    calls_ = 0;
    failures_ = 0;
    armed_ = false;
  }
  // The number of counted calls made so far.
  [[nodiscard]] std::uint64_t calls() const { return calls_; }
  // The number of calls that failed by injection so far.
  [[nodiscard]] std::uint64_t failures() const { return failures_; }

  // Counts one call: the errno it is to fail with, or 0 when it is to be made.
  // The layer's own implementation asks before every counted call.
  [[nodiscard]] int admit();

  FileStatus writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) override;
  [[nodiscard]] FileContent readFile(const std::filesystem::path& path) override;
  FileStatus removeFile(const std::filesystem::path& path) override;
  FileStatus removeTree(const std::filesystem::path& path) override;
  FileStatus createDirectories(const std::filesystem::path& path) override;
  FileStatus copyTree(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus setBackupExclusion(const std::filesystem::path& path, bool exclude) override;
  [[nodiscard]] bool isDirectory(const std::filesystem::path& path) override;
  [[nodiscard]] std::optional<std::filesystem::file_time_type> modificationTime(
      const std::filesystem::path& path) override;

 private:
  std::uint64_t calls_ = 0;
  std::uint64_t failures_ = 0;
  bool armed_ = false;
  std::uint64_t position_ = 0;
  int error_ = 0;
  Persistence persistence_ = Persistence::kOnce;
};

// A view through `base` that never changes anything: reads pass through, every
// change fails with EROFS, except that creating a directory that already exists
// succeeds (it changes nothing). For tools that must leave a folder as it is.
class ReadOnlyFileLayer final : public FileLayer {
 public:
  explicit ReadOnlyFileLayer(std::shared_ptr<FileLayer> base) : base_(std::move(base)) {}

  FileStatus writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) override;
  [[nodiscard]] FileContent readFile(const std::filesystem::path& path) override;
  FileStatus removeFile(const std::filesystem::path& path) override;
  FileStatus removeTree(const std::filesystem::path& path) override;
  FileStatus createDirectories(const std::filesystem::path& path) override;
  FileStatus copyTree(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus setBackupExclusion(const std::filesystem::path& path, bool exclude) override;
  [[nodiscard]] bool isDirectory(const std::filesystem::path& path) override;
  [[nodiscard]] std::optional<std::filesystem::file_time_type> modificationTime(
      const std::filesystem::path& path) override;

 private:
  const std::shared_ptr<FileLayer> base_;
};

// The id of the process that made the file named `name`, when `name` is the name
// of a temporary file of writeFileAtomically: ".<target>.tmp-<pid>-<n>", where
// <target> is the manifest's name or a value file name. Nothing for any other name.
[[nodiscard]] std::optional<long> temporaryFileWriter(std::string_view name);

// Removes from `directory` (not below it) every temporary file of
// writeFileAtomically whose writing process no longer runs. A writer killed
// between creating such a file and renaming it leaves it behind: no reader looks
// at it, but it takes space. Files of running processes, this one included, are
// left alone, since their writer may still rename them. Returns the names
// removed; a listing or a removal that fails leaves the files where they are
// (a failed removal is logged with the file and the reason).
std::vector<std::string> removeLeftoverTemporaryFiles(FileLayer& files, const std::filesystem::path& directory);

}  // namespace quorvi::stringstore
