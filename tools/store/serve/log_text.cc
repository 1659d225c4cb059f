#include "tools/store/serve/log_text.h"

#include <cstdint>
#include <cstdio>


namespace quorvi::tools::serve {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point; 0 when the first byte does not start one.
std::size_t utf8Sequence(std::string_view text, std::uint32_t* codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t value = 0;
  // Lead bytes below C2 or above F4 never start a well-formed sequence, so they return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of text, including one split by the maxBytes cut, is not
  // well-formed.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *codePoint = value;
  return length;
}

// Code points that reorder how text is displayed: marks, embeddings, overrides and isolates.
bool changesDirection(std::uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escapeForLog(std::string_view text, std::size_t maxBytes) {
  std::string out;
  const bool cut = text.size() > maxBytes;
  // The cut may split a UTF-8 sequence; its leading bytes then fail utf8Sequence and are
  // hex-escaped.
  if (cut) text = text.substr(0, maxBytes);
  char escape[16];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Backslash is escaped as well, so every backslash in the output begins an escape.
      if (c < 0x20 || c == 0x7F || c == '\\') {
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = utf8Sequence(text.substr(i), &codePoint);
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || changesDirection(codePoint)) {
      std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(codePoint));
      out += escape;
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  if (cut) out += "…";
  return out;
}

void RefusalLog::write(std::string_view line, Clock::time_point now) {
  if (out_ == nullptr) return;
  std::lock_guard lock(mutex_);
  // A new window first writes the summary of the one before, then resets the count.
  if (!started_ || now - windowStart_ >= window_) {
    writeSummaryLocked();
    started_ = true;
    windowStart_ = now;
    written_ = 0;
  }
  if (written_ >= burst_) {
    ++leftOut_;
    return;
  }
  ++written_;
  *out_ << "quorvi-store serve: " << line << "\n";
  out_->flush();
}

void RefusalLog::flushSummary() {
  if (out_ == nullptr) return;
  std::lock_guard lock(mutex_);
  writeSummaryLocked();
}

void RefusalLog::writeSummaryLocked() {
  if (leftOut_ == 0) return;
  *out_ << "quorvi-store serve: " << leftOut_ << " more refused request" << (leftOut_ == 1 ? "" : "s")
        << " not written (at most " << burst_ << " lines every " << window_.count() << " s)\n";
  out_->flush();
  leftOut_ = 0;
}

}  // namespace quorvi::tools::serve
