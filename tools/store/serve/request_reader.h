#pragma once
// One HTTP/1.1 request as the web view's front door receives it, checked
// against fixed bounds before any of it reaches the routes: the request line
// and headers together, the number of header lines, and the body whatever its
// framing (a Content-Length or chunked transfer coding; the chunks are
// counted as they are decoded, so no framing can carry more than the bound).
// Requests that cannot be told apart safely are refused here: two Host
// headers, two different Content-Lengths, a Content-Length beside chunked
// coding, folded header lines, a method the view does not answer.
//
// The routes see the request line and headers without the framing headers and
// get the body apart, decoded, in bytes that are wiped after the answer.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/store/serve/secret_bytes.h"

namespace quorvi::tools::serve {

struct RequestLimits {
  std::size_t headBytes = 16 * 1024;  // request line and header lines, line ends included
  std::size_t headerCount = 64;       // header lines
  std::size_t bodyBytes = 64 * 1024;  // the decoded body
};

struct ScannedRequest {
  enum class Outcome {
    kIncomplete,  // more bytes are needed
    kComplete,
    kRefused,
  };
  Outcome outcome = Outcome::kIncomplete;
  // kRefused: the status to answer with (400, 405, 413, 431, 501) and why.
  int status = 0;
  std::string why;
  // As far as they were read (for the log); empty when the line did not parse.
  std::string method;
  std::string target;
  // kComplete: the request line and the headers, without Content-Length,
  // Transfer-Encoding, Expect and Connection, with "Content-Length: 0", ended
  // by an empty line; and the decoded body.
  std::string forwardedHead;
  SecretBytes body;
  // kIncomplete: the head is complete, asks for "100 Continue" and its body
  // has not all come.
  bool expectsContinue = false;
  // kIncomplete: the number of bytes the whole request takes, once its head is
  // complete and it gives a Content-Length; 0 when not known.
  std::size_t neededBytes = 0;
};

// Scans the bytes received so far on one connection. Bytes after the end of
// the request are ignored (the connection is closed after one answer).
[[nodiscard]] ScannedRequest scanRequest(std::string_view received, const RequestLimits& limits);

}  // namespace quorvi::tools::serve
