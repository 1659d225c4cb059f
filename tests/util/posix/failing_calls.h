#pragma once
// A SystemCalls that fails one chosen call, for the tests of the copy and the
// folder flush, and counts the descriptors this process holds, so that a test
// can show that a failure leaves none open.

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/posix/system_calls.h"

namespace quorvi::posix::test {

// Fails call number `nth` (from 0) of one kind with `error` and makes every
// other call. A failed close still releases its descriptor, as the contract of
// SystemCalls::close asks. Not thread-safe.
class FailingCalls final : public SystemCalls {
 public:
  enum class Kind { kOpen, kRead, kWrite, kFsync, kClose };

  FailingCalls(Kind kind, int nth, int error) : kind_(kind), nth_(nth), error_(error) {}

  int open(const char* path, int flags, mode_t mode) override {
    return fails(Kind::kOpen) ? -1 : SystemCalls::open(path, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return fails(Kind::kRead) ? -1 : SystemCalls::read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    return fails(Kind::kWrite) ? -1 : SystemCalls::write(fd, bytes, size);
  }
  int fsync(int fd) override { return fails(Kind::kFsync) ? -1 : SystemCalls::fsync(fd); }
  int close(int fd) override {
    if (fails(Kind::kClose)) {
      ::close(fd);
      errno = error_;
      return -1;
    }
    return SystemCalls::close(fd);
  }

  // True once the chosen call has been failed.
  [[nodiscard]] bool fired() const { return fired_; }

 private:
  bool fails(Kind kind) {
    if (kind != kind_ || seen_++ != nth_) return false;
    fired_ = true;
    errno = error_;
    return true;
  }

  const Kind kind_;
  const int nth_;
  const int error_;
  int seen_ = 0;
  bool fired_ = false;
};

// The number of descriptors this process has open.
inline int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

}  // namespace quorvi::posix::test
