#pragma once
// The system calls through which the file copy, the folder flush and the
// writes of file_io.h reach the kernel. The base class passes each call
// straight through; a caller that sweeps faults derives from it to fail chosen
// calls (the string storage's fault-injecting file layer does), and the tests of
// file_io.h derive from it to fail one call of a kind.
//
// Thread-safety: the base class holds no state and may be shared by all
// threads; a derived class says what it allows.

#include <sys/types.h>

#include <cstddef>

namespace quorvi::posix {

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  // As ::open: a descriptor, or -1 with errno set. An override that makes the
  // call must hand back the real descriptor: the callers release it with
  // ::close on their failure paths.
  [[nodiscard]] virtual int open(const char* path, int flags, mode_t mode);
  // As ::read and ::write: the count, or -1 with errno set (EINTR included;
  // the callers repeat an interrupted call).
  [[nodiscard]] virtual ssize_t read(int fd, void* buffer, std::size_t size);
  [[nodiscard]] virtual ssize_t write(int fd, const void* bytes, std::size_t size);
  // As ::fsync: 0, or -1 with errno set.
  [[nodiscard]] virtual int fsync(int fd);
  // As ::close: 0, or -1 with errno set. The descriptor is released whatever
  // the result (as on Linux), so an override that fails a close still closes.
  [[nodiscard]] virtual int close(int fd);
};

// The calls of this machine, without any fault: one shared instance.
[[nodiscard]] SystemCalls& systemCalls();

}  // namespace quorvi::posix
