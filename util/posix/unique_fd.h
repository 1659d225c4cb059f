#pragma once
// An owner for POSIX file descriptors.

#include <unistd.h>

#include <utility>

namespace quorvi::posix {

// Owns one file descriptor and closes it when destroyed, reset or assigned
// over. A negative value means "owns nothing"; a failed ::open() can be handed
// in directly and checked afterwards with get() < 0 or valid().
//
// Move-only: moving transfers ownership and leaves the source owning nothing.
// The close made by the owner ignores its result (the descriptor is released
// either way on Linux, and a retry could close a descriptor another thread has
// just opened): it suits clean-up after a failure already reported and
// read-only descriptors. A caller that must know a write reached the file
// takes the descriptor back with release() and closes it, checking the result.
// Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (which may be negative).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // Closes the descriptor held (if any) and takes ownership of `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Gives up ownership: returns the descriptor (negative when none is held),
  // which the caller then closes, and leaves this object owning nothing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // The descriptor, still owned by this object; negative when none is held.
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quorvi::posix
