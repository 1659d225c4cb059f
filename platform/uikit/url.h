#pragma once
// A URL as the platform's URL object keeps it: the text it was made from, split
// into its parts once at construction.
//
// parse() accepts what the platform's standard URL parsing accepts: an absolute
// URL or a relative reference made only of the characters URLs may contain
// (letters, digits, "-._~:/?#[]@!$&'()*+,;=" and "%" followed by two hex digits).
// Anything else (spaces, control characters, non-ASCII, a bad percent escape, an
// empty text, a malformed scheme) is not a URL.
//
// Immutable; safe to share between threads.

#include <optional>
#include <string>
#include <string_view>

namespace quorvi::uikit {

class Url {
 public:
  // The URL for `text`, or nullopt when the text is not a valid URL.
  [[nodiscard]] static std::optional<Url> parse(std::string_view text);
  // A "file" URL for an absolute file-system path; characters that may not
  // appear in a URL path are percent-encoded. Precondition: `path` starts with "/".
  [[nodiscard]] static Url fileUrl(std::string_view path);

  // The whole text, exactly as parsed.
  [[nodiscard]] const std::string& absoluteString() const { return text_; }
  // The scheme without ":" as written, or empty for a relative reference.
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // The host without user information and port; empty when there is none.
  [[nodiscard]] const std::string& host() const { return host_; }
  // The port digits, or empty.
  [[nodiscard]] const std::string& port() const { return port_; }
  // The path part, still percent-encoded.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::optional<std::string>& userInfo() const { return userInfo_; }
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  // True when the scheme is "file" (compared without regard to case).
  [[nodiscard]] bool isFileUrl() const;
  // For a file URL: the decoded file-system path. Empty for other URLs.
  [[nodiscard]] std::string filePath() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  Url() = default;

  std::string text_;
  std::string scheme_;
  std::optional<std::string> userInfo_;
  std::string host_;
  std::string port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The URL text with everything that may carry a credential replaced by "***":
// user information, the query and the fragment. Scheme, host, port and path are
// kept so that a log line still says which link it was. Texts that are not URLs
// give "<not a URL>".
[[nodiscard]] std::string redactUrlForLog(std::string_view text);

}  // namespace quorvi::uikit
