#pragma once
// Standard output that reports output it lost. A tool whose output goes to a
// full disk, /dev/full or a file system that fails must not exit 0 with the
// file cut short, so every write to standard output is checked, including the
// final flush and the close of the descriptor.
//
// Use, in main:
//
//   quorvi::tools::StandardOutputCheck output;  // before anything is written
//   ... std::cout << ..., std::printf(...), fwrite(..., stdout) ...
//   return output.finish("quorvi-store", status);
//
// While the check is alive, `stdout` is a stream over descriptor 1 that records
// the first failed write and its errno, and std::cout writes through it, so
// text written with iostreams and with stdio keeps its order. Code that writes
// descriptor 1 directly reports its failures with noteFailure(errno).
//
// finish() flushes both, closes descriptor 1 and, when any output was lost,
// writes "<tool>: could not write standard output: <reason>" to standard error
// and returns kExitFailed; otherwise it returns `status` unchanged.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "tools/exit_codes.h"

namespace quorvi::tools {

class StandardOutputCheck {
 public:
  StandardOutputCheck() {
    instance() = this;
    cookie_io_functions_t functions{};
    functions.write = &StandardOutputCheck::writeCookie;
    stream_ = ::fopencookie(this, "w", functions);
    if (stream_ == nullptr) {
      noteFailure(errno);
      return;
    }
    // A terminal sees each line as it is written; a file or pipe gets blocks.
    ::setvbuf(stream_, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    original_ = stdout;
    stdout = stream_;
    originalBuffer_ = std::cout.rdbuf(&forward_);
  }

  ~StandardOutputCheck() {
    if (!finished_) (void)finishOutput();
    if (instance() == this) instance() = nullptr;
  }

  StandardOutputCheck(const StandardOutputCheck&) = delete;
  StandardOutputCheck& operator=(const StandardOutputCheck&) = delete;

  // Records a failed write of descriptor 1 made outside stdout and std::cout.
  void noteFailure(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }

  // The check of this process, or nullptr: lets code far from main report a
  // failed direct write of descriptor 1.
  static StandardOutputCheck* current() { return instance(); }

  // Flushes and closes standard output. Returns std::nullopt when every byte
  // written reached the descriptor and the close succeeded, otherwise the reason.
  std::optional<std::string> finishOutput() {
    if (finished_) return reason();
    finished_ = true;
    std::cout.flush();
    if (std::cout.bad()) noteFailure(EIO);
    if (stream_ != nullptr) {
      if (std::fflush(stream_) != 0) noteFailure(errno);
      if (std::ferror(stream_)) noteFailure(EIO);
      std::cout.rdbuf(originalBuffer_);
      stdout = original_;
      std::fclose(stream_);  // the cookie has no close: descriptor 1 stays open until below
      stream_ = nullptr;
    }
    // Whatever reached the original stdout (before this check existed) is flushed too.
    if (std::fflush(stdout) != 0) noteFailure(errno);
    // close() is the last place a file system reports a failed write (NFS, quota).
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF) noteFailure(errno);
    return reason();
  }

  // finishOutput(), then the exit status: `status` when nothing was lost,
  // kExitFailed with one line on standard error naming the reason otherwise.
  int finish(std::string_view tool, int status) {
    if (const auto lost = finishOutput()) {
      std::cerr << tool << ": could not write standard output: " << *lost << " (the output is incomplete)\n";
      return kExitFailed;
    }
    return status;
  }

 private:
  // std::cout's buffer: every character goes to stdout as it comes.
  class ForwardToStdout final : public std::streambuf {
   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      return std::fputc(traits_type::to_char_type(c), stdout) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), stdout));
    }
    int sync() override { return std::fflush(stdout) == 0 ? 0 : -1; }
  };

  static StandardOutputCheck*& instance() {
    static StandardOutputCheck* check = nullptr;
    return check;
  }

  static ssize_t writeCookie(void* cookie, const char* data, std::size_t size) {
    auto* self = static_cast<StandardOutputCheck*>(cookie);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->noteFailure(n < 0 ? errno : EIO);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  std::optional<std::string> reason() const {
    if (error_ == 0) return std::nullopt;
    return std::string(std::strerror(error_));
  }

  FILE* stream_ = nullptr;
  FILE* original_ = nullptr;
  std::streambuf* originalBuffer_ = nullptr;
  ForwardToStdout forward_;
  int error_ = 0;
  bool finished_ = false;
};

}  // namespace quorvi::tools
