#pragma once
// Progress of long work on standard error, for the command-line tools: one line
// redrawn in place ("quorvi-store: import 1200/5000 (24%), 3 s"), shown only
// when standard error is a terminal and only once the work has taken more than
// a second, and erased when the work ends. Nothing is written when standard
// error is a file or a pipe, so logs and scripts never see it.
//
// A thread redraws the line every 200 ms, so work that reports no counts (a
// single long call) still shows that it is running and for how long.
//
// Thread-safety: update() and phase() may be called from the working thread
// while the drawing thread runs; done() once, from the thread that made it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace quorvi::tools {

class Progress {
 public:
  // `what` names the work ("quorvi-store: dump"). `enabled` false (or standard
  // error not a terminal) draws nothing. `quiet` is how long the work runs
  // before the line appears.
  explicit Progress(std::string what, bool enabled = true,
                    std::chrono::milliseconds quiet = std::chrono::seconds(1))
      : what_(std::move(what)), quiet_(quiet), start_(std::chrono::steady_clock::now()) {
    if (!enabled || ::isatty(STDERR_FILENO) == 0) return;
    drawer_ = std::thread([this] { run(); });
  }

  ~Progress() { done(); }

  // Whether a line is being drawn (standard error is a terminal).
  [[nodiscard]] bool drawing() const { return drawer_.joinable(); }

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts of the work: `done` of `total` (total 0: unknown).
  void update(std::size_t done, std::size_t total) {
    done_.store(done, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
  }

  // What is being done now ("reading the store").
  void phase(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = std::move(text);
  }

  // Runs `write`, which writes whole lines to standard error (a warning),
  // with the line erased and the drawing held, so that the text never lands
  // inside the line; the line is drawn again at the next redraw.
  template <class Write>
  void aside(Write&& write) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) drawn_ = !Progress::write("\r\033[K");
    write();
  }

  // Stops drawing and erases the line.
  void done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_all();
    if (drawer_.joinable()) drawer_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopped_; })) {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      if (elapsed < quiet_) continue;
      std::string line = "\r\033[K" + what_;
      if (!phase_.empty()) line += ": " + phase_;
      const std::size_t done = done_.load(std::memory_order_relaxed);
      const std::size_t total = total_.load(std::memory_order_relaxed);
      if (total > 0) {
        line += " " + std::to_string(done) + "/" + std::to_string(total) + " (" +
                std::to_string(done * 100 / total) + "%)";
      } else if (done > 0) {
        line += " " + std::to_string(done);
      }
      line += ", " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + " s";
      drawn_ = write(line);
    }
    if (drawn_) (void)write("\r\033[K");
  }

  // A line that cannot be drawn is left out: progress is never the tool's output.
  static bool write(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
      if (n <= 0) return written > 0;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  const std::string what_;
  const std::chrono::milliseconds quiet_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> total_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string phase_;
  bool stopped_ = false;
  bool drawn_ = false;  // a line is on the terminal
  std::thread drawer_;
};

}  // namespace quorvi::tools
