#include "util/posix/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/posix/unique_fd.h"

namespace quorvi::posix {
namespace {

// Repeats `call` while it fails with EINTR.
template <class Call>
auto retried(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

int SystemCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t SystemCalls::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t SystemCalls::write(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }
int SystemCalls::fsync(int fd) { return ::fsync(fd); }
int SystemCalls::close(int fd) { return ::close(fd); }

SystemCalls& systemCalls() {
  static SystemCalls calls;
  return calls;
}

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

bool writeFully(int fd, std::string_view bytes, SystemCalls& calls) {
  while (!bytes.empty()) {
    const ssize_t n = calls.write(fd, bytes.data(), bytes.size());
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

FileCopy copyFile(const std::filesystem::path& from, const std::filesystem::path& to, const CopyOptions& options,
                  SystemCalls& calls) {
  FileCopy copy;
  // A call that failed without setting errno still fails the copy.
  const auto fail = [&copy](CopyStep step, int error) {
    copy.error = error != 0 ? error : EIO;
    copy.failedStep = step;
    return copy;
  };
  // The owners close both descriptors on the failure paths: that close is the
  // clean-up after a failure already reported, so its result adds nothing.
  UniqueFd in(retried([&] { return calls.open(from.c_str(), O_RDONLY | O_CLOEXEC, 0); }));
  if (!in.valid()) return fail(CopyStep::kOpenSource, errno);
  const int create = O_WRONLY | O_CREAT | O_CLOEXEC | (options.replaceTarget ? O_TRUNC : O_EXCL);
  UniqueFd out(retried([&] { return calls.open(to.c_str(), create, options.mode); }));
  if (!out.valid()) return fail(CopyStep::kCreateTarget, errno);
  char buffer[65536];
  for (;;) {
    const ssize_t n = retried([&] { return calls.read(in.get(), buffer, sizeof buffer); });
    if (n < 0) return fail(CopyStep::kRead, errno);
    if (n == 0) break;
    if (!writeFully(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), calls)) {
      return fail(CopyStep::kWrite, errno);
    }
  }
  if (options.flush && retried([&] { return calls.fsync(out.get()); }) != 0) return fail(CopyStep::kFlush, errno);
  // A close can report a write the kernel could not complete (on a network file
  // system, or a full quota): the copy is not done until the target is closed.
  if (calls.close(out.release()) != 0) return fail(CopyStep::kCloseTarget, errno);
  if (calls.close(in.release()) != 0) return fail(CopyStep::kCloseSource, errno);
  return copy;
}

FolderSync syncFolder(const std::filesystem::path& folder, SystemCalls& calls) {
  FolderSync sync;
  const auto fail = [&sync](FolderSyncStep step, int error) {
    sync.error = error != 0 ? error : EIO;
    sync.failedStep = step;
    return sync;
  };
  UniqueFd fd(retried([&] { return calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
  if (!fd.valid()) return fail(FolderSyncStep::kOpen, errno);
  if (retried([&] { return calls.fsync(fd.get()); }) != 0) return fail(FolderSyncStep::kFlush, errno);
  if (calls.close(fd.release()) != 0) return fail(FolderSyncStep::kClose, errno);
  return sync;
}

}  // namespace quorvi::posix
