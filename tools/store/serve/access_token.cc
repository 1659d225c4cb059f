/*
 * Makes and checks the web view's access token, whose only state is 64 lowercase hex digits.
 * generate draws 32 bytes from getrandom, hex-encodes them and wipes the raw bytes. matches
 * compares a candidate without stopping at the first difference. setCookie and inCookies carry the
 * token in a cookie whose name includes the port. inCookies splits a Cookie header and calls
 * matches for every pair of that name.
 */
#include "tools/store/serve/access_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "tools/store/serve/secret_bytes.h"

namespace quorvi::tools::serve {

std::optional<AccessToken> AccessToken::generate(std::string* error) {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped; EINTR
  // is retried.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      if (error != nullptr) *error = std::string("cannot make the access token: getrandom: ") + std::strerror(errno);
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  // Only the hex text outlives this call; the raw bytes are overwritten first.
  wipeBytes(bytes, sizeof bytes);
  return AccessToken(std::move(text));
}

bool AccessToken::matches(std::string_view candidate) const {
  // The length is no secret (always 64); the bytes are compared all the way.
  if (candidate.size() != token_.size() || token_.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token_.size(); ++i) {
    // The OR of all XORs is nonzero once any byte differs, and the loop never exits early.
    difference |= static_cast<unsigned char>(token_[i] ^ candidate[i]);
  }
  return difference == 0;
}

std::string AccessToken::cookieName(int port) { return "quorvi-view-" + std::to_string(port); }

std::string AccessToken::setCookie(int port) const {
  return cookieName(port) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool AccessToken::inCookies(std::string_view cookies, int port) const {
  const std::string name = cookieName(port);
  bool found = false;
  // Every cookie of that name is compared, so that a stale one does not hide the right one.
  while (!cookies.empty()) {
    const std::size_t end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    // Each pass cuts off one "name=value" piece at ';'. The last piece has no ';' and empties the
    // rest.
    cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const std::size_t equals = pair.find('=');
    // Pieces without '=' or under another name are skipped, so other cookies in the header do not
    // count.
    if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
    if (matches(pair.substr(equals + 1))) found = true;
  }
  return found;
}

}  // namespace quorvi::tools::serve
