#pragma once
// What the web view writes to its log (standard error) about requests it
// refused. The texts come from whoever sent the request (its path, Host and
// Origin headers), so control characters are escaped before they reach a
// terminal, and a flood of refusals is summarised instead of written line by
// line.
//
// Thread-safety: escapeForLog is a pure function; RefusalLog serialises its
// callers with a mutex of its own.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvi::tools::serve {

// `text` with every byte below 0x20, DEL (0x7f), the backslash and every byte
// that is not part of well-formed UTF-8 written as \xHH, and the C1 controls
// (U+0080 to U+009F) and the characters that change the direction of text
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \u{HHHH}, so that
// a line shows what was sent and cannot move the cursor, ring the bell, set a
// terminal's title, start a new line or reorder what follows. Cut after
// `maxBytes` bytes of `text`, marked with "…".
[[nodiscard]] std::string escapeForLog(std::string_view text, std::size_t maxBytes = 512);

// Writes refusal lines to a stream, at most `burst` in each `window`; the lines
// past that are counted, and one line saying how many were left out is written
// before the next line that is written, or by flushSummary().
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  RefusalLog(std::ostream* out, std::size_t burst = 20, std::chrono::seconds window = std::chrono::seconds(10))
      : out_(out), burst_(burst), window_(window) {}

  // Writes "quorvi-store serve: " + `line` + "\n" unless the window's lines are
  // used up. `line` is written as given: escape what came from a request.
  void write(std::string_view line, Clock::time_point now = Clock::now());
  // Writes the count of left-out lines, if any.
  void flushSummary();

 private:
  void writeSummaryLocked();

  std::ostream* out_;
  const std::size_t burst_;
  const std::chrono::seconds window_;
  std::mutex mutex_;
  Clock::time_point windowStart_{};
  bool started_ = false;
  std::size_t written_ = 0;
  std::size_t leftOut_ = 0;
};

}  // namespace quorvi::tools::serve
