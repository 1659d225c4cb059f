#include "bench/io_probe.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>

namespace quorvi::bench {
namespace {

// Only the thread that turned the probe on counts: a peer's background thread
// (a compaction flushing its files) is not the operation being timed.
thread_local bool t_on = false;
std::atomic<std::uint64_t> g_flush_ns{0};
std::atomic<std::uint64_t> g_flush_calls{0};
std::atomic<std::uint64_t> g_growth_ns{0};
std::atomic<std::uint64_t> g_growth_calls{0};

std::uint64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

enum class Kind { kFlush, kGrowth };

// Runs one system call, timing it while the probe is on.
template <typename F>
long timed(Kind kind, F&& call) {
  if (!t_on) return call();
  const std::uint64_t start = nowNs();
  const long rc = call();
  const std::uint64_t spent = nowNs() - start;
  auto& ns = kind == Kind::kFlush ? g_flush_ns : g_growth_ns;
  auto& calls = kind == Kind::kFlush ? g_flush_calls : g_growth_calls;
  ns.fetch_add(spent, std::memory_order_relaxed);
  calls.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

}  // namespace

void setIoProbe(bool on) { t_on = on; }

IoTotals ioTotals() {
  IoTotals t;
  t.flush_ns = g_flush_ns.load(std::memory_order_relaxed);
  t.flush_calls = g_flush_calls.load(std::memory_order_relaxed);
  t.growth_ns = g_growth_ns.load(std::memory_order_relaxed);
  t.growth_calls = g_growth_calls.load(std::memory_order_relaxed);
  return t;
}

}  // namespace quorvi::bench

// The definitions that take the C library's place. syscall() returns -1 and
// sets errno on failure, as the library's own wrappers do.
using quorvi::bench::Kind;
using quorvi::bench::timed;

extern "C" {

int msync(void* addr, size_t length, int flags) {
  return static_cast<int>(timed(Kind::kFlush, [&] { return ::syscall(SYS_msync, addr, length, flags); }));
}

int fsync(int fd) {
  return static_cast<int>(timed(Kind::kFlush, [&] { return ::syscall(SYS_fsync, fd); }));
}

int fdatasync(int fd) {
  return static_cast<int>(timed(Kind::kFlush, [&] { return ::syscall(SYS_fdatasync, fd); }));
}

int ftruncate(int fd, off_t length) {
  return static_cast<int>(timed(Kind::kGrowth, [&] { return ::syscall(SYS_ftruncate, fd, length); }));
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  return static_cast<int>(timed(Kind::kGrowth, [&] { return ::syscall(SYS_fallocate, fd, mode, offset, length); }));
}

void* mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) {
  void* new_address = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list args;
    va_start(args, flags);
    new_address = va_arg(args, void*);
    va_end(args);
  }
  const long rc = timed(Kind::kGrowth, [&] {
    return ::syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address);
  });
  return reinterpret_cast<void*>(rc);
}

}  // extern "C"
