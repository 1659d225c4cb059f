#pragma once
// The power-loss model of the kill loop's power mode: what a machine that lost
// power finds on its disk, kept up to date while a writer runs, so that it
// outlives the writer's SIGKILL.
//
// A disk image is a folder holding a MANIFEST and one blob per file. The
// MANIFEST names the files of the store's folder that survive a power cut and,
// for each, the blob with its bytes:
//
//   flushes <n>            successful flushes the writer made (0 for a capture)
//   <blob> <file name>     one line per file (the name runs to the line end)
//
// It is replaced whole (a temporary file renamed over it), so a kill at any
// moment leaves one image that was true at some moment. Nothing in it is
// flushed: it has to outlive a killed process, not a power cut of its own.
//
// What survives, per file (an inode, whatever names it has):
// - its bytes and its length as of its last successful flush: fdatasync
//   (syncData) or a waiting msync (syncMapping with `wait`). Writes, size
//   changes and allocations in between are lost; a file never flushed is
//   empty.
// - its name, as of the last flush of its folder (syncFolder): a file created
//   or renamed into the folder since is not there, a file removed or renamed
//   away since is there again, with the bytes its own last flush left.
//
// Thread-safety: PowerCutEnv serialises its own members; the free functions
// are for one thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kvstore/env/env_wrapper.h"

namespace quorvi::tools {

// Makes `image` an image of the regular files directly in `folder`, as if all
// of them were on disk (a clean shutdown). Throws std::runtime_error naming
// the file when a file cannot be read or written.
void captureDiskImage(const std::string& folder, const std::string& image);

// Makes the regular files directly in `folder` exactly those of `image`, with
// their bytes: what a rebooted machine finds. Throws std::runtime_error naming
// the file when a file cannot be read, written or removed.
void restoreDiskImage(const std::string& image, const std::string& folder);

// The flush count of the image's MANIFEST; 0 when it has none.
[[nodiscard]] std::uint64_t flushesOfDiskImage(const std::string& image);

// An Env over another one (PosixEnv by default) that keeps the disk image of
// the files in one folder: every successful flush of a file of that folder,
// and every flush of the folder, rewrites the image (above). Calls on files
// elsewhere pass through unrecorded. Starts from the image that
// captureDiskImage left, whose files the folder holds.
//
// With `cutAfterFlush` N > 0, the process kills itself with SIGKILL right after
// its Nth successful flush is in the image: a power cut at that moment.
//
// A file of the image that cannot be written is a broken model, not a store
// failure: the process prints the reason and ends with exit code 5.
class PowerCutEnv final : public kvstore::EnvWrapper {
 public:
  PowerCutEnv(std::string folder, std::string image, std::uint64_t cutAfterFlush,
              kvstore::Env* base = kvstore::Env::posix());

  kvstore::Status open(const std::string& path, bool create, int* fd) override;
  kvstore::Status close(int fd, const std::string& path) override;
  kvstore::Status syncData(int fd, const std::string& path) override;
  kvstore::Status map(int fd, const std::string& path, std::size_t length, void* hint,
                      std::uint8_t** address) override;
  kvstore::Status unmap(std::uint8_t* address, std::size_t length, const std::string& path) override;
  kvstore::Status syncMapping(std::uint8_t* address, std::size_t length, bool wait,
                              const std::string& path) override;
  kvstore::Status rename(const std::string& from, const std::string& to) override;
  kvstore::Status remove(const std::string& path) override;
  kvstore::Status syncFolder(const std::string& folder) override;

 private:
  // One file of the folder as the disk holds it: its bytes as of its last
  // flush, and the blob of the image that holds them once one does.
  struct Inode {
    std::shared_ptr<const std::string> durable;
    std::string blob;
  };

  // The inode a descriptor of `path` opened; 0 for files outside the folder.
  [[nodiscard]] std::uint64_t inodeOfDescriptor(int fd) const;
  // Takes the file's bytes as read through `fd` as flushed.
  void flushed(std::uint64_t inode, int fd, const std::string& path);
  // Writes the blobs the durable names need and the MANIFEST; then counts the
  // flush and cuts the power when it is the chosen one.
  void publish();
  [[noreturn]] void brokenModel(const std::string& what) const;

  const std::string folder_;
  const std::string image_;
  const std::uint64_t cutAfterFlush_;
  mutable std::mutex mutex_;
  std::uint64_t flushes_ = 0;
  std::uint64_t nextInode_ = 1;
  std::uint64_t nextBlob_ = 1;
  std::map<std::uint64_t, Inode> inodes_;
  std::map<std::string, std::uint64_t> live_;     // file name -> inode, as the folder holds them now
  std::map<std::string, std::uint64_t> durable_;  // file name -> inode, as the folder's last flush left them
  std::map<int, std::uint64_t> descriptors_;      // open descriptor -> inode
  std::map<std::uint8_t*, int> mappings_;         // mapping -> the descriptor it maps
};

}  // namespace quorvi::tools
