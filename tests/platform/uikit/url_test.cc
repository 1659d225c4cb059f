/*
 * Tests Url parsing, URL parts, file URLs and log redaction. Parsing keeps the text exactly, so
 * absoluteString returns the input. It rejects spaces, bad percent escapes, non-ASCII bytes, a
 * second fragment mark, a scheme starting with a digit and a non-numeric port. fileUrl
 * percent-encodes a path so that it survives a round trip through text. redactUrlForLog masks user
 * info, query and fragment while keeping the rest.
 */
#include "platform/uikit/url.h"

#include <gtest/gtest.h>

namespace quorvi::uikit {
namespace {

TEST(UrlTest, ParsesWhatUrlsMayHoldAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"quorvi://open/item?id=7#top", true},
      {"https://user:pw@example.com:8443/a/b?q=1", true},
      {"file:///tmp/a%20b/main.jsbundle", true},
      {"mailto:someone@example.com", true},
      {"relative/path", true},
      {"http://[::1]:80/x", true},
      {"", false},
      {"has space://x", false},
      {"https://example.com/a b", false},
      {"https://example.com/%zz", false},
      {"https://example.com/%4", false},
      {"1abc:foo", false},
      {"https://exa\xC3\xA9mple.com/", false},
      {"https://example.com/a#b#c", false},
      {"http://host:80x/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Url> url = Url::parse(c.text);
    EXPECT_EQ(url.has_value(), c.valid);
    if (url) {
      // A valid URL prints back byte for byte, without normalizing.
      EXPECT_EQ(url->absoluteString(), c.text);
    }
  }
}

TEST(UrlTest, SplitsItsParts) {
  std::optional<Url> url = Url::parse("https://user:pw@example.com:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->userInfo(), "user:pw");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_FALSE(url->isFileUrl());
  // filePath is empty for a URL that is not a file URL.
  EXPECT_EQ(url->filePath(), "");
}

TEST(UrlTest, FileUrlRoundTripsPathsWithAwkwardCharacters) {
  for (const char* path :
       {"/tmp/plain/main.jsbundle", "/tmp/with space/m%in#?.jsbundle", "/tmp/caf\xC3\xA9/x"}) {
    SCOPED_TRACE(path);
    Url url = Url::fileUrl(path);
    EXPECT_TRUE(url.isFileUrl());
    EXPECT_EQ(url.filePath(), path);
    std::optional<Url> again = Url::parse(url.absoluteString());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->filePath(), path);
  }
  // The file scheme is matched without regard to case.
  EXPECT_TRUE(Url::parse("FILE:///x")->isFileUrl());
}

TEST(UrlTest, RedactionKeepsTheLinkButNotItsCredentials) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"quorvi://open/item", "quorvi://open/item"},
      {"https://user:pw@example.com:8443/a?token=s3cret#k",
       "https://***@example.com:8443/a?***#***"},
      {"quorvi://reset?password=hunter2", "quorvi://reset?***"},
      {"not a url", "<not a URL>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each sensitive part becomes ***. Text that does not parse is replaced by a fixed marker
    // rather than echoed.
    EXPECT_EQ(redactUrlForLog(c.text), c.logged);
  }
}

}  // namespace
}  // namespace quorvi::uikit
