#pragma once
// A race against another process's write: a child holds a shared flock on a
// store's meta file while an operation of this process waits for the exclusive
// lock, and the child writes into the store while the operation waits. The
// child is let go only once /proc/locks shows the operation waiting, so the
// race is run every time, however loaded the machine.

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore::testing {

// A child that holds a plain shared flock on the meta file of store `id`, says
// so on `ready`, waits for `go`, then writes `key` through an instance of its
// own in single-process mode (which takes no flock) and lets the lock go.
inline pid_t startLockingWriter(const std::string& root, const std::string& id, int ready, int go,
                                const std::string& key) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open((root + "/" + id + ".crc").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(2);
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1 || ::read(go, &byte, 1) != 1) ::_exit(3);
  bool written = false;
  {
    auto theirs = openStore(root, id);
    (void)theirs->count();
    written = theirs->setString(key, "fresh").ok();
  }
  ::close(fd);
  ::_exit(written ? 0 : 4);
}

// Whether /proc/locks lists a flock of process `pid` on the file with inode
// `inode` that waits for the exclusive lock (a "->" line of kind WRITE). Empty
// when the kernel does not list locks.
inline std::optional<bool> waitsForExclusiveFlock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  // "1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
  const std::string owner = " WRITE " + std::to_string(pid) + " ";
  const std::string file = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(owner) != std::string::npos && line.find(file) != std::string::npos) {
      return true;
    }
  }
  return false;
}

enum class Race { kRun, kLocksNotListed };

// Runs `operation` on a thread while the locking writer holds its shared lock,
// lets the writer write once the operation waits for the exclusive lock, and
// waits for both. An operation that ends without having waited, a writer that
// fails and a wait that never shows within a minute (a watchdog, not a
// measure) are test failures. kLocksNotListed when /proc/locks cannot be read:
// the race was not run and the caller skips.
[[nodiscard]] inline Race raceAgainstLockingWriter(const std::string& root, const std::string& id,
                                                   const std::string& key,
                                                   const std::function<void()>& operation) {
  struct stat meta {};
  if (::stat((root + "/" + id + ".crc").c_str(), &meta) != 0) {
    ADD_FAILURE() << "store " << id << " has no meta file";
    return Race::kRun;
  }
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) {
    ADD_FAILURE() << "no pipe";
    return Race::kRun;
  }
  const pid_t child = startLockingWriter(root, id, ready[1], go[0], key);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not take its lock";
  std::atomic<bool> done{false};
  std::thread waiting([&] {
    operation();
    done = true;
  });
  std::optional<bool> waited = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    waited = waitsForExclusiveFlock(::getpid(), meta.st_ino);
    if (!waited || *waited) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  waiting.join();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the writer ended with status " << status;
  if (!waited) return Race::kLocksNotListed;
  EXPECT_TRUE(*waited)
      << (done ? "the operation ended without waiting for the exclusive lock"
               : "the operation was not seen waiting for the exclusive lock within a minute");
  return Race::kRun;
}

}  // namespace quorvi::kvstore::testing
