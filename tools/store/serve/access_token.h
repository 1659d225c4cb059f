#pragma once
// The secret that lets only the person who started the web view use it. The
// store files are theirs alone, but the port on 127.0.0.1 is open to every
// user of the machine; so the server makes a random token when it starts,
// prints it in the address it gives, and answers only requests that carry it:
// the address itself once (the answer then sets a cookie and sends the browser
// to the page without the token in its address), then the cookie. The cookie
// is HttpOnly (the page's script cannot read it) and SameSite=Strict (a page of
// another site cannot make the browser send it).
//
// Thread-safety: immutable after construction.

#include <optional>
#include <string>
#include <string_view>

namespace quorvi::tools::serve {

class AccessToken {
 public:
  // A token of 32 random bytes from the kernel; nullopt (and `error`) when the
  // kernel gives none.
  static std::optional<AccessToken> generate(std::string* error);
  // A given token (tests).
  explicit AccessToken(std::string token) : token_(std::move(token)) {}

  // The token as it appears in the address and the cookie (64 hex digits).
  [[nodiscard]] const std::string& text() const { return token_; }

  // Whether `candidate` is the token. Takes the same time whatever prefix of
  // `candidate` matches, so that timing tells nothing about the token.
  [[nodiscard]] bool matches(std::string_view candidate) const;

  // The cookie's name for the server on `port`: cookies belong to a host, not
  // to a port, so two views on one machine need names of their own.
  [[nodiscard]] static std::string cookieName(int port);
  // The Set-Cookie value that keeps the token in the browser.
  [[nodiscard]] std::string setCookie(int port) const;
  // Whether the Cookie header `cookies` ("a=1; b=2") holds this token under cookieName(port).
  [[nodiscard]] bool inCookies(std::string_view cookies, int port) const;

 private:
  std::string token_;
};

}  // namespace quorvi::tools::serve
