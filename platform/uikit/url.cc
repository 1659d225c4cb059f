/*
 * Parses and builds URLs without decoding or normalizing them. Url::parse() first checks every
 * character and percent escape. It then splits off the scheme, fragment, query and authority (user
 * info, host, port) in that order, keeps the rest as the path and stores the original text too.
 * fileUrl() percent-encodes a filesystem path into text parse() accepts, filePath() decodes that
 * path back, and redactUrlForLog() rebuilds a parsed URL with user info, query and fragment
 * masked.
 */
#include "platform/uikit/url.h"

#include <algorithm>
#include <cctype>

namespace quorvi::uikit {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only ASCII letters, digits and these marks pass, so spaces and non-ASCII bytes make parse()
// fail.
bool isUrlCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(c) != std::string_view::npos;
}

// Expects a hex digit, which parse() has already checked; 'b' gives 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!isUrlCharacter(c)) return std::nullopt;
    if (c == '%') {
      // A '%' needs two hex digits after it, so "%4" at the end of the text fails.
      if (i + 2 >= text.size()) return std::nullopt;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    }
  }

  Url url;
  url.text_ = std::string(text);
  std::string_view rest = text;

  // A scheme is the text before the first ":" when no "/", "?" or "#" comes first.
  const std::size_t colon = rest.find(':');
  const std::size_t delimiter = rest.find_first_of("/?#");
  // Example: "a/b:c" has a '/' before the colon, so it has no scheme and its whole text is the
  // path.
  if (colon != std::string_view::npos &&
      (delimiter == std::string_view::npos || colon < delimiter)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme_ = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }

  // The fragment is cut off before the query, so a '?' inside it stays there: "x:a#b?c" has
  // fragment "b?c" and no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (fragment.find('#') != std::string_view::npos) return std::nullopt;
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      url.userInfo_ = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    // A bracketed host keeps its brackets and only a ':' may follow it: "[::1]:80" gives host
    // "[::1]" and port "80".
    if (!host.empty() && host.front() == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        url.port_ = std::string(after.substr(1));
      }
      host = host.substr(0, close + 1);
    } else {
      // Without brackets the last colon starts the port. "h:" leaves an empty port, which the
      // digit check accepts.
      const std::size_t portColon = host.rfind(':');
      if (portColon != std::string_view::npos) {
        url.port_ = std::string(host.substr(portColon + 1));
        host = host.substr(0, portColon);
      }
    }
    if (!std::all_of(url.port_.begin(), url.port_.end(), isDigit)) return std::nullopt;
    if (host.find_first_of("[]") != std::string_view::npos && host.front() != '[') {
      return std::nullopt;
    }
    url.host_ = std::string(host);
  }
  // Brackets are allowed only around a host, never in the path.
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

Url Url::fileUrl(std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (char c : path) {
    // Every byte outside this set is escaped, including '%', '?', '#', '[' and ']', so parse() can
    // neither split nor reject the path; a space becomes %20.
    const bool plain = isAlpha(c) || isDigit(c) ||
                       std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (plain) {
      text.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      text.push_back('%');
      text.push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 0x0F]);
    }
  }
  // The encoded text is always a valid URL.
  return *parse(text);
}

bool Url::isFileUrl() const {
  return scheme_.size() == 4 &&
         std::equal(scheme_.begin(), scheme_.end(), "file", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string Url::filePath() const {
  if (!isFileUrl()) return {};
  std::string decoded;
  decoded.reserve(path_.size());
  for (std::size_t i = 0; i < path_.size(); ++i) {
    // A '%' without two characters after it is copied as it is.
    if (path_[i] == '%' && i + 2 < path_.size()) {
      decoded.push_back(static_cast<char>(hexValue(path_[i + 1]) * 16 + hexValue(path_[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path_[i]);
    }
  }
  return decoded;
}

std::string redactUrlForLog(std::string_view text) {
  std::optional<Url> url = Url::parse(text);
  if (!url) return "<not a URL>";
  std::string out;
  if (!url->scheme().empty()) out += url->scheme() + ":";
  const std::string_view whole = url->absoluteString();
  // The authority is present when "//" directly follows the scheme's colon, or starts the text
  // when there is no scheme.
  const bool hasAuthority =
      whole.substr(url->scheme().empty() ? 0 : url->scheme().size() + 1, 2) == "//";
  if (hasAuthority) {
    out += "//";
    if (url->userInfo()) out += "***@";
    out += url->host();
    // The port stays: it names the service, not a credential.
    if (!url->port().empty()) out += ":" + url->port();
  }
  out += url->path();
  if (url->query()) out += "?***";
  if (url->fragment()) out += "#***";
  return out;
}

}  // namespace quorvi::uikit
