#include "util/posix/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/posix/unique_fd.h"

namespace quorvi::posix {

ssize_t readFully(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool readToEnd(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

WholeFile readWholeFile(const std::filesystem::path& path) {
  WholeFile file;
  const auto fail = [&file](ReadStep step) {
    file.error = errno;
    file.failedStep = step;
    file.bytes.clear();
    return std::move(file);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ReadStep::kOpen);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(ReadStep::kInspect);
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return fail(ReadStep::kRead);
  }
  // The size is a hint only: a file that grows or shrinks meanwhile is read to its end.
  if (info.st_size > 0) file.bytes.reserve(static_cast<std::size_t>(info.st_size));
  if (!readToEnd(fd.get(), file.bytes)) return fail(ReadStep::kRead);
  return file;
}

}  // namespace quorvi::posix
