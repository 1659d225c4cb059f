/*
 * Checks the bytes received so far on one connection against the request limits and returns one of
 * three outcomes: more bytes are needed, the request is refused with a status and a reason, or the
 * request is complete with a head to forward and a decoded body. Each call starts again from the
 * first byte and rebuilds the whole result, chunked bodies included. The rules run in a fixed
 * order (head size, request line, method, header lines, framing headers, Host count, body), so the
 * first rule that fails decides the status. Every refusal goes through refuse(), which strips the
 * head and wipes the body.
 */
#include "tools/store/serve/request_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvi::tools::serve {
namespace {

// Bound on one chunk-size line. A longer line, or more than this many bytes still waiting for
// their CRLF, is refused as malformed instead of waiting for more input.
constexpr std::size_t kMaxChunkLine = 1024;

// The cast to unsigned char keeps tolower defined for bytes of 0x80 and above, so non-ASCII names
// simply compare unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the optional whitespace around HTTP header values and chunk sizes.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The HTTP token characters are letters, digits and these symbols. Methods and header names must
// consist only of them, so a space or control character before a colon makes the line malformed.
bool isTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Keeps method and target for the log line, but drops the forwarded head and wipes any body
// already decoded, so a refused scan carries no request content onward.
ScannedRequest refuse(ScannedRequest scan, int status, std::string why) {
  scan.outcome = ScannedRequest::Outcome::kRefused;
  scan.status = status;
  scan.why = std::move(why);
  scan.forwardedHead.clear();
  scan.body.wipe();
  return scan;
}

// Views into the received bytes, so they are valid only while the caller's buffer is.
struct Header {
  std::string_view name;
  std::string_view value;
  std::string_view line;  // without its line end
};

// kTooLarge is reported before the chunk's data has arrived, so an oversized body is refused
// without waiting for it.
enum class ChunkResult { kIncomplete, kComplete, kTooLarge, kMalformed };

// Decodes a chunked body from `bytes` into `body`.
ChunkResult decodeChunked(std::string_view bytes, std::size_t limit, SecretBytes& body, std::size_t& trailerBytes) {
  // Decoding restarts at offset 0 on every call and appends into `body`. The caller wipes the
  // partial body when the result is kIncomplete.
  std::size_t at = 0;
  for (;;) {
    const std::size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string_view::npos) {
      // Example: 1,500 bytes with no CRLF can never form a valid size line, so they are malformed,
      // while 10 such bytes may still be completed.
      return bytes.size() - at > kMaxChunkLine ? ChunkResult::kMalformed : ChunkResult::kIncomplete;
    }
    if (lineEnd - at > kMaxChunkLine) return ChunkResult::kMalformed;
    std::string_view sizeText = bytes.substr(at, lineEnd - at);
    // Chunk extensions after ';' are ignored, so "1a;x=y" reads as 0x1a, that is 26 bytes.
    sizeText = trim(sizeText.substr(0, sizeText.find(';')));
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    // from_chars in base 16 takes no sign and no "0x" prefix, and the end check refuses trailing
    // junk, so "1g" or "" is malformed.
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size()) return ChunkResult::kMalformed;
    at = lineEnd + 2;
    // A zero-size chunk ends the data. After it come trailer lines up to the empty line, and their
    // bytes are counted for the caller's head-size check.
    if (size == 0) {
      // Trailer lines up to an empty line.
      for (;;) {
        const std::size_t trailerEnd = bytes.find("\r\n", at);
        if (trailerEnd == std::string_view::npos) return ChunkResult::kIncomplete;
        trailerBytes += trailerEnd - at + 2;
        // The empty line's own CRLF is counted too. For "5\r\nhello\r\n0\r\n\r\n" the body is
        // "hello" and trailerBytes is 2.
        if (trailerEnd == at) return ChunkResult::kComplete;
        at = trailerEnd + 2;
      }
    }
    // Testing `size` alone first keeps `body.size() + size` from wrapping when a huge hex size is
    // sent.
    if (size > limit || body.size() + size > limit) return ChunkResult::kTooLarge;
    // The chunk's data and its closing CRLF must both be present. Otherwise more bytes are
    // awaited.
    if (bytes.size() - at < size + 2) return ChunkResult::kIncomplete;
    if (bytes.substr(at + size, 2) != "\r\n") return ChunkResult::kMalformed;
    body.append(bytes.substr(at, size));
    at += size + 2;
  }
}

}  // namespace

// The caller passes everything received so far. Bytes after the request's end are never looked at.
ScannedRequest scanRequest(std::string_view received, const RequestLimits& limits) {
  ScannedRequest scan;
  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // With no blank line yet, only an over-long head can be judged. Anything shorter simply waits.
    if (received.size() > limits.headBytes) {
      // Named in the log by its request line, when it got that far.
      const std::string_view line = received.substr(0, received.find("\r\n"));
      const std::size_t space1 = line.find(' ');
      const std::size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
      // The method and target are named only when the request line ended within the bound. Without
      // a CRLF the "line" is all of `received`, which is longer than headBytes, so nothing is
      // named.
      if (space2 != std::string_view::npos && line.size() < limits.headBytes) {
        scan.method = std::string(line.substr(0, space1));
        scan.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
      }
      return refuse(std::move(scan), 431, "the request line and headers pass " + std::to_string(limits.headBytes) + " bytes");
    }
    // This is the default scan: kIncomplete, with neededBytes 0 because no length is known yet.
    return scan;
  }
  // The length counts the blank line. With the default 16 KiB bound, a head whose blank line ends
  // at byte 16,385 is refused with 431.
  const std::size_t headLength = headEnd + 4;
  if (headLength > limits.headBytes) {
    return refuse(std::move(scan), 431, "the request line and headers pass " + std::to_string(limits.headBytes) + " bytes");
  }
  // The head keeps the last header's CRLF, so every header line below ends in CRLF and the loop
  // stops exactly at the head's end.
  const std::string_view head = received.substr(0, headEnd + 2);

  // The request line: METHOD SP target SP HTTP/1.x
  const std::size_t firstEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, firstEnd);
  const std::size_t space1 = requestLine.find(' ');
  const std::size_t space2 = space1 == std::string_view::npos ? space1 : requestLine.find(' ', space1 + 1);
  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has three and is refused.
  if (space1 == std::string_view::npos || space2 == std::string_view::npos ||
      requestLine.find(' ', space2 + 1) != std::string_view::npos) {
    return refuse(std::move(scan), 400, "the request line is not \"METHOD target HTTP/1.1\"");
  }
  scan.method = std::string(requestLine.substr(0, space1));
  scan.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
  const std::string_view version = requestLine.substr(space2 + 1);
  if (scan.method.empty() || !std::all_of(scan.method.begin(), scan.method.end(), isTokenChar) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return refuse(std::move(scan), 400, "the request line is not \"METHOD target HTTP/1.1\"");
  }
  if (scan.target.empty() || scan.target.front() != '/') {
    return refuse(std::move(scan), 400, "the request target is not a path");
  }
  // Bytes of 0x80 and above pass, and only ASCII controls, space and DEL are refused.
  for (char c : scan.target) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return refuse(std::move(scan), 400, "the request target holds a control character");
  }
  // Only POST is treated as carrying a body. Any other method except GET and HEAD is refused with
  // 405 before its headers are read.
  const bool hasBodyMethod = scan.method == "POST";
  if (scan.method != "GET" && scan.method != "HEAD" && !hasBodyMethod) {
    return refuse(std::move(scan), 405, "the view only reads: it answers GET, HEAD and POST");
  }

  // The header lines.
  std::vector<Header> headers;
  // No empty line can occur before the head's end, because headEnd is the first blank line, so
  // `line` is never empty.
  for (std::size_t at = firstEnd + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    // The count is checked before the line is parsed: with the default 64, the 65th header line is
    // refused.
    if (headers.size() >= limits.headerCount) {
      return refuse(std::move(scan), 431, "the request has more than " + std::to_string(limits.headerCount) + " header lines");
    }
    if (line.front() == ' ' || line.front() == '\t') {
      return refuse(std::move(scan), 400, "a header line is folded onto the line before");
    }
    const std::size_t colon = line.find(':');
    // A colon at position 0, or a name holding a non-token byte (such as "Host :"), makes the line
    // malformed.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar)) {
      return refuse(std::move(scan), 400, "a header line is not \"Name: value\"");
    }
    // Controls are refused anywhere in the line, value included. Only tab is allowed.
    for (char c : line) {
      const unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return refuse(std::move(scan), 400, "a header holds a control character");
    }
    headers.push_back({line.substr(0, colon), trim(line.substr(colon + 1)), line});
  }

  std::size_t hosts = 0;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool expectContinue = false;
  // Header names are matched without regard to case, so "content-length" counts as a framing
  // header too.
  for (const Header& h : headers) {
    if (equalsIgnoringCase(h.name, "Host")) {
      ++hosts;
    } else if (equalsIgnoringCase(h.name, "Content-Length")) {
      std::uint64_t length = 0;
      // The value is already trimmed, so " 42 " reads as 42, while "+42", "4 2" or "0x2a" is
      // refused.
      const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
      if (h.value.empty() || ec != std::errc() || end != h.value.data() + h.value.size()) {
        return refuse(std::move(scan), 400, "the Content-Length is not a number");
      }
      // Repeated Content-Length headers with the same value are accepted as one.
      if (contentLength && *contentLength != length) {
        return refuse(std::move(scan), 400, "the request has two different Content-Lengths");
      }
      contentLength = length;
    } else if (equalsIgnoringCase(h.name, "Transfer-Encoding")) {
      // Only a single bare "chunked" is read: "gzip, chunked" or a second Transfer-Encoding header
      // gets 501.
      if (!equalsIgnoringCase(h.value, "chunked") || chunked) {
        return refuse(std::move(scan), 501, "the only transfer coding the view reads is one \"chunked\"");
      }
      chunked = true;
    } else if (equalsIgnoringCase(h.name, "Expect")) {
      if (!equalsIgnoringCase(h.value, "100-continue")) return refuse(std::move(scan), 417, "the only expectation the view meets is 100-continue");
      expectContinue = true;
    }
  }
  // Exactly one Host header is required, whatever its value. Its value is checked later by the
  // router.
  if (hosts != 1) {
    return refuse(std::move(scan), 400, hosts == 0 ? "the request has no Host header" : "the request has more than one Host header");
  }
  if (chunked && contentLength) {
    return refuse(std::move(scan), 400, "the request has both a Content-Length and chunked coding");
  }

  // The body.
  const std::string_view rest = received.substr(headLength);
  if (chunked) {
    // The reservation is at most 4,096 bytes. Larger chunked bodies grow through SecretBytes,
    // which wipes each storage it leaves.
    scan.body = SecretBytes(std::min<std::size_t>(limits.bodyBytes, 4096));
    std::size_t trailerBytes = 0;
    switch (decodeChunked(rest, limits.bodyBytes, scan.body, trailerBytes)) {
      // For a chunked body the total length is unknown, so neededBytes stays 0 and only
      // expectsContinue is passed on.
      case ChunkResult::kIncomplete:
        scan.body.wipe();
        scan.expectsContinue = expectContinue;
        return scan;
      case ChunkResult::kTooLarge:
        return refuse(std::move(scan), 413, "the body passes " + std::to_string(limits.bodyBytes) + " bytes");
      case ChunkResult::kMalformed:
        return refuse(std::move(scan), 400, "the chunked body is not well framed");
      case ChunkResult::kComplete:
        break;
    }
    // Trailers count against the same bound as the head, so they cannot be used to pass it.
    if (headLength + trailerBytes > limits.headBytes) {
      return refuse(std::move(scan), 431, "the headers and trailers pass " + std::to_string(limits.headBytes) + " bytes");
    }
  } else if (contentLength && *contentLength > 0) {
    if (*contentLength > limits.bodyBytes) {
      return refuse(std::move(scan), 413, "the body passes " + std::to_string(limits.bodyBytes) + " bytes");
    }
    if (rest.size() < *contentLength) {
      scan.expectsContinue = expectContinue;
      // Example: a 200-byte head with Content-Length 50 needs 250 bytes in all.
      scan.neededBytes = headLength + static_cast<std::size_t>(*contentLength);
      return scan;
    }
    // The reservation is exactly the body size, so the append never moves the bytes.
    scan.body = SecretBytes(static_cast<std::size_t>(*contentLength));
    scan.body.append(rest.substr(0, static_cast<std::size_t>(*contentLength)));
  }

  // The 24 extra bytes cover the "Content-Length: 0" line and the closing blank line that are
  // added below.
  scan.forwardedHead.reserve(head.size() + 24);
  scan.forwardedHead.append(requestLine);
  scan.forwardedHead += "\r\n";
  for (const Header& h : headers) {
    // The framing headers and Connection are dropped. The body reaches the routes apart from the
    // head, so the head claims a body of 0 bytes.
    if (equalsIgnoringCase(h.name, "Content-Length") || equalsIgnoringCase(h.name, "Transfer-Encoding") ||
        equalsIgnoringCase(h.name, "Expect") || equalsIgnoringCase(h.name, "Connection")) {
      continue;
    }
    scan.forwardedHead.append(h.line);
    scan.forwardedHead += "\r\n";
  }
  scan.forwardedHead += "Content-Length: 0\r\n\r\n";
  scan.outcome = ScannedRequest::Outcome::kComplete;
  return scan;
}

}  // namespace quorvi::tools::serve
