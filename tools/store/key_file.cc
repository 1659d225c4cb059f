/*
 * Reads a key file whole through POSIX calls. It refuses anything that is not a regular file,
 * retries reads interrupted by a signal, and drops one trailing newline.
 */
#include "tools/store/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvi::tools {

std::optional<std::string> readKeyFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read key file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "key file " + path + " is not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  std::string key;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot read key file " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    key.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Only one "\n" is removed, so "key\n\n" gives "key\n", and a file holding just "\n" is refused
  // as empty.
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (key.empty()) {
    error = "key file " + path + " is empty; give a file holding the key";
    return std::nullopt;
  }
  return key;
}

}  // namespace quorvi::tools
