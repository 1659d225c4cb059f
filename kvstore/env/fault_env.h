#pragma once
// FaultEnv: an Env for tests that passes every call to another Env and can
// make chosen calls fail, and can take back what was not flushed, as a power
// loss would.
//
// Calls are numbered from 1 in the order they arrive, all kinds together and
// per kind. A fault fails the Nth call (of one kind, or of any kind) with a
// chosen errno value, once or from then on (sticky). A failed call changes
// nothing, except close and unmap, which release what they were given and
// report the failure (as close does after EIO).
//
// A power cut after call N makes every later call fail with EIO; the program
// goes on against a disk that no longer takes anything. dropUnflushed() then
// puts every file this Env touched back as a power loss would leave it: the
// content of its last flush (data flush, or a waiting mapping flush), or the
// content it had when first opened here; a file whose name was never flushed
// into its folder is removed, and a file removed without a folder flush is
// there again. Call it once every store using this Env is closed.
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kvstore/env/env.h"
#include "kvstore/mutex.h"

namespace quorvi::kvstore {

class FaultEnv final : public Env {
 public:
  struct Fault {
    std::optional<FileCall> kind;  // absent: calls of any kind
    std::uint64_t nth = 0;         // 1-based position among those calls; 0 = no fault
    int error = 5;                 // EIO
    bool sticky = false;           // every later call (of that kind) fails too
  };

  explicit FaultEnv(Env* base = Env::posix()) : base_(base) {}

  // Arms one fault (replacing the one before); counts are not reset.
  void inject(const Fault& fault);
  // Every call after call number `nth` (all kinds) fails with EIO; 0 = never.
  void cutPowerAfter(std::uint64_t nth);
  // Disarms the fault and the power cut and resets the counts; what was
  // recorded for dropUnflushed stays.
  void reset();
  // Puts the files back to what a power loss would have left (above). Fails
  // when a file cannot be restored.
  Status dropUnflushed();

  [[nodiscard]] std::uint64_t calls() const;
  [[nodiscard]] std::uint64_t calls(FileCall kind) const;
  // Calls failed on purpose so far.
  [[nodiscard]] std::uint64_t failures() const;

  Status open(const std::string& path, bool create, int* fd) override;
  Status close(int fd, const std::string& path) override;
  Status readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                std::size_t* read) override;
  Status writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                 std::size_t length) override;
  Status size(int fd, const std::string& path, std::size_t* size) override;
  Status truncate(int fd, const std::string& path, std::size_t size) override;
  Status allocate(int fd, const std::string& path, std::size_t offset, std::size_t length,
                  bool keepSize) override;
  Status syncData(int fd, const std::string& path) override;
  Status map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) override;
  Status unmap(std::uint8_t* address, std::size_t length, const std::string& path) override;
  Status syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) override;
  Status lock(int fd, const std::string& path, LockRequest request) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status syncFolder(const std::string& folder) override;

 private:
  // What survives a power loss of one file.
  struct Durable {
    bool exists = false;  // its name is in its folder on disk
    std::string content;  // its bytes on disk, when it exists
  };

  // Counts the call; a failure when this call is to fail.
  Status next(FileCall kind, const std::string& path) ABSL_LOCKS_EXCLUDED(mutex_);
  // Records the file at its first sight.
  void track(const std::string& path, bool existed) ABSL_LOCKS_EXCLUDED(mutex_);
  // Takes the file's current bytes as flushed.
  void flushed(const std::string& path) ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::optional<std::string> readWhole(const std::string& path) const;

  Env* const base_;
  mutable Mutex mutex_;
  Fault fault_ ABSL_GUARDED_BY(mutex_);
  std::uint64_t powerCut_ ABSL_GUARDED_BY(mutex_) = 0;
  std::uint64_t total_ ABSL_GUARDED_BY(mutex_) = 0;
  std::uint64_t perKind_[static_cast<unsigned>(FileCall::kCount)] ABSL_GUARDED_BY(mutex_) = {};
  std::uint64_t failures_ ABSL_GUARDED_BY(mutex_) = 0;
  bool stickyFired_ ABSL_GUARDED_BY(mutex_) = false;
  std::map<std::string, Durable> durable_ ABSL_GUARDED_BY(mutex_);
  std::map<std::uint8_t*, std::string> mappings_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace quorvi::kvstore
