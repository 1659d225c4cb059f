/*
 * Reports this process's memory use: the peak resident set from /proc/self/status and the heap
 * bytes in use from glibc's mallinfo2.
 */
#include "bench/memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace quorvi::bench {

std::size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For example, "VmHWM:    12345 kB" gives 12345 × 1024 bytes; stoull skips the leading spaces
    // and stops at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // reported in kB
  }
  return 0;
}

std::size_t heapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace quorvi::bench
