#include "tools/crashloop/flush_recorder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "util/posix/file_io.h"

namespace quorvi::tools {
namespace {

std::string& snapshotDirectory() {
  static std::string directory;
  return directory;
}

// The path of the file mapped at `address`, from /proc/self/maps.
std::string mappedPath(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  std::string found;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    int pathStart = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end, &pathStart) < 2) continue;
    if (target < start || target >= end || pathStart == 0) continue;
    found = line + pathStart;
    while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
    break;
  }
  std::fclose(maps);
  return found;
}

// Copies `from` over `to` through a temporary file renamed into place, so that
// a kill part way leaves the previous copy whole. The copy is not flushed: the
// snapshot has to outlive a killed process, not a power cut. The error line, or
// nothing.
std::optional<std::string> copyFile(const std::string& from, const std::string& to) {
  const std::string temporary = to + ".tmp";
  const posix::FileCopy copy = posix::copyFile(from, temporary, {.replaceTarget = true, .flush = false});
  if (!copy.ok()) {
    return "cannot copy " + from + (copy.sourceFailed() ? "" : " to " + temporary) + ": " + std::strerror(copy.error);
  }
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    return "cannot rename " + temporary + " to " + to + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

void recordFlush(const void* address) {
  const std::string path = mappedPath(address);
  if (path.empty()) return;
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (const std::optional<std::string> error = copyFile(path, snapshotDirectory() + "/" + name)) {
    std::fprintf(stderr, "flush recorder: %s\n", error->c_str());
  }
}

}  // namespace

void armFlushRecorder(std::string directory) { snapshotDirectory() = std::move(directory); }

}  // namespace quorvi::tools

// Wraps the C library's msync for this executable (see flush_recorder.h).
extern "C" int msync(void* address, std::size_t length, int flags) {
  const long result = ::syscall(SYS_msync, address, length, flags);
  if (result == 0 && (flags & MS_SYNC) != 0 && !quorvi::tools::snapshotDirectory().empty()) {
    quorvi::tools::recordFlush(address);
  }
  return static_cast<int>(result);
}
