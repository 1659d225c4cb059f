// The web view's parts that need no server: the reading of one request
// within bounds, the escaping and summarising of log lines, and the access
// token.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "tools/store/serve/access_token.h"
#include "tools/store/serve/log_text.h"
#include "tools/store/serve/request_reader.h"

namespace quorvi::tools::serve {
namespace {

using Outcome = ScannedRequest::Outcome;

// Builds `count` header lines with distinct names, each ending in CRLF, so that a head can carry
// more headers than the reader allows; manyHeaders(65) plus the Host line gives a head of 66
// headers.
std::string manyHeaders(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-Filler-" + std::to_string(i) + ": x\r\n";
  return text;
}

// Builds a chunked body of `chunks` chunks of `chunkSize` bytes each, followed by the zero-size
// last chunk and the blank line that ends it; chunked(70, 1024) writes each size as hex "400" and
// carries 71680 body bytes in all.
std::string chunked(std::size_t chunks, std::size_t chunkSize) {
  std::string text;
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunkSize);
  for (std::size_t i = 0; i < chunks; ++i) text += std::string(size) + "\r\n" + std::string(chunkSize, 'a') + "\r\n";
  return text + "0\r\n\r\n";
}

// Each row is one raw request scanned with the default limits; `status` is only checked for
// refused rows and `body` only for complete ones, so those fields hold 0 and "" elsewhere; the hex
// chunk size 100000000 declares 4294967296 bytes and the Content-Length 419430400 is 400 MiB, both
// refused before any of that data arrives, and the endless head is refused rather than left
// incomplete because it already passed the bound without ending.
TEST(RequestReaderTest, BoundsEveryFramingAndRefusesAmbiguousRequests) {
  const std::string get = "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  const std::string post = "POST /api/store/kv1/keys HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  struct Row {
    const char* what;
    std::string bytes;
    Outcome outcome;
    int status;           // when refused
    std::string body;     // when complete
  };
  const Row rows[] = {
      {"a plain GET", get + "\r\n", Outcome::kComplete, 0, ""},
      {"a head not yet ended", get, Outcome::kIncomplete, 0, ""},
      {"a body with its length", post + "Content-Length: 2\r\n\r\n{}", Outcome::kComplete, 0, "{}"},
      {"a body not all there", post + "Content-Length: 20\r\n\r\n{}", Outcome::kIncomplete, 0, ""},
      {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1;x=y\r\n}\r\n0\r\n\r\n", Outcome::kComplete, 0, "{}"},
      {"a chunked body not all there", post + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n", Outcome::kIncomplete, 0, ""},
      {"a chunked body past the bound", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(70, 1024), Outcome::kRefused, 413, ""},
      {"one chunk past the bound", post + "Transfer-Encoding: chunked\r\n\r\n100000000\r\n", Outcome::kRefused, 413, ""},
      {"a length past the bound", post + "Content-Length: 419430400\r\n\r\n", Outcome::kRefused, 413, ""},
      {"too many headers", get + manyHeaders(65) + "\r\n", Outcome::kRefused, 431, ""},
      {"headers past the bound", get + "X-Long: " + std::string(17 * 1024, 'h') + "\r\n\r\n", Outcome::kRefused, 431, ""},
      {"an endless head", get + "X-Long: " + std::string(17 * 1024, 'h'), Outcome::kRefused, 431, ""},
      {"two Host headers", get + "Host: evil.example\r\n\r\n", Outcome::kRefused, 400, ""},
      {"no Host header", "GET / HTTP/1.1\r\n\r\n", Outcome::kRefused, 400, ""},
      {"a length and chunks", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::kRefused, 400, ""},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", Outcome::kRefused, 400, ""},
      {"another transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", Outcome::kRefused, 501, ""},
      {"a folded header", get + "X-A: 1\r\n  folded\r\n\r\n", Outcome::kRefused, 400, ""},
      {"a target that is not a path", "GET http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", Outcome::kRefused, 400, ""},
      {"PUT", "PUT /api/store/kv1/keys HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", Outcome::kRefused, 405, ""},
      {"PATCH", "PATCH /api/store/kv1/keys HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", Outcome::kRefused, 405, ""},
      {"DELETE", "DELETE /api/store/kv1/keys HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", Outcome::kRefused, 405, ""},
      {"a control character in a header", get + "X-A: a\x1b[2Jb\r\n\r\n", Outcome::kRefused, 400, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // `scan.why` is printed with each failed check, so a wrong outcome shows the reader's own
    // reason.
    const ScannedRequest scan = scanRequest(row.bytes, RequestLimits{});
    EXPECT_EQ(scan.outcome, row.outcome) << scan.why;
    if (row.outcome == Outcome::kRefused) {
      EXPECT_EQ(scan.status, row.status) << scan.why;
    }
    if (row.outcome == Outcome::kComplete) {
      EXPECT_EQ(scan.body.view(), row.body);
      // The router sees no framing of its own, so it cannot read more than was bounded.
      EXPECT_EQ(scan.forwardedHead.find("Transfer-Encoding"), std::string::npos);
      // For every complete row, bodies included, the forwarded head ends by declaring an empty
      // body, and the bytes travel only in `scan.body`.
      EXPECT_NE(scan.forwardedHead.find("Content-Length: 0\r\n\r\n"), std::string::npos);
    }
  }
}

TEST(LogTextTest, EscapesWhatCouldChangeATerminalOrTheOrderOfText) {
  struct Row {
    std::string sent;
    std::string logged;
  };
  const Row rows[] = {
      {"evil.example:80", "evil.example:80"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},                    // a terminal title and the bell
      {"a\r\nquorvi-store serve: fake", "a\\x0d\\x0aquorvi-store serve: fake"},  // a line of its own
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\x5cslash"},
      {"\xc2\x9b" "31m", "\\u{009b}31m"},                          // a C1 control sequence introducer
      {"rlo-\xe2\x80\xae" "gnp.exe", "rlo-\\u{202e}gnp.exe"},       // right-to-left override
      {"isolate\xe2\x81\xa6", "isolate\\u{2066}"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                                // text stays text
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    EXPECT_EQ(escapeForLog(row.sent), row.logged);
  }
  // With a cap of 512, a 600-byte input keeps exactly 512 'x' bytes and gains the ellipsis, which
  // is three bytes in UTF-8, so the result is 515 bytes long.
  const std::string cut = escapeForLog(std::string(600, 'x'), 512);
  EXPECT_EQ(cut.size(), 512u + std::strlen("…"));
  EXPECT_EQ(cut.find_first_not_of('x'), 512u);
  EXPECT_TRUE(cut.ends_with("…"));
}

TEST(LogTextTest, AFloodOfRefusalsIsSummarised) {
  std::ostringstream out;
  // Allows 3 lines in each 10-second window; the 1000 writes fall within the first second.
  RefusalLog log(&out, 3, std::chrono::seconds(10));
  const auto start = RefusalLog::Clock::now();
  for (int i = 0; i < 1000; ++i) log.write("refused " + std::to_string(i), start + std::chrono::milliseconds(i));
  log.write("refused later", start + std::chrono::seconds(11));
  const std::string text = out.str();
  // Five lines: refusals 0, 1 and 2, then the summary of the 997 held back (1000 - 3), written
  // once the write 11 s later opens a new window, then that later line itself.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_NE(text.find("refused 2\n"), std::string::npos);
  EXPECT_EQ(text.find("refused 3\n"), std::string::npos);
  EXPECT_NE(text.find("997 more refused requests not written"), std::string::npos) << text;
  EXPECT_NE(text.find("refused later"), std::string::npos);
}

// Two generated tokens must each be 64 lowercase hex characters and differ, and matching must
// refuse another token, a prefix of 63 characters and the empty string.
TEST(AccessTokenTest, IsRandomAndOnlyItselfMatches) {
  std::string error;
  const auto first = AccessToken::generate(&error);
  const auto second = AccessToken::generate(&error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_EQ(first->text().size(), 64u);
  EXPECT_EQ(first->text().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first->text(), second->text());
  EXPECT_TRUE(first->matches(first->text()));
  EXPECT_FALSE(first->matches(second->text()));
  EXPECT_FALSE(first->matches(first->text().substr(0, 63)));
  EXPECT_FALSE(first->matches(""));

  // A fixed token of 64 'a' makes the cookie rows predictable; the cookie name is derived from the
  // port, 8123 here.
  const AccessToken token(std::string(64, 'a'));
  const std::string name = AccessToken::cookieName(8123);
  struct Row {
    std::string cookies;
    bool allowed;
  };
  // An earlier stale cookie of the same name does not hide a later valid one, while a name with an
  // extra leading character, or the name for port 8124, does not count as this view's cookie.
  const Row rows[] = {
      {name + "=" + std::string(64, 'a'), true},
      {"other=1; " + name + "=" + std::string(64, 'a') + "; more=2", true},
      {name + "=stale; " + name + "=" + std::string(64, 'a'), true},
      {name + "=" + std::string(64, 'b'), false},
      {AccessToken::cookieName(8124) + "=" + std::string(64, 'a'), false},  // another view's port
      {"x" + name + "=" + std::string(64, 'a'), false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cookies);
    EXPECT_EQ(token.inCookies(row.cookies, 8123), row.allowed);
  }
  // The cookie set for the port must be HttpOnly and SameSite=Strict.
  const std::string set = token.setCookie(8123);
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
}

}  // namespace
}  // namespace quorvi::tools::serve
