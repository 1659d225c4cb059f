// The web view on a shared machine and against hostile files, over real
// sockets: the access token (and a real second user without it), bounds on
// requests of every form, slow connections that must not take the page's
// workers, a port held on both loopback addresses and never shared, links out
// of the container, special and huge files, keys that are not UTF-8, the
// words for encrypted stores, and what reaches the log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <future>
#include <mutex>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "kvstore/kvstore_format.h"
#include "stringstore/storage_format.h"
#include "tests/tools/serve/serve_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// Set when the address sanitizer is on, found through GCC's macro or Clang's __has_feature; the
// memory scan test skips itself under it.
#define QUORVI_SERVE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVI_SERVE_TEST_ASAN 1
#endif
#endif

namespace quorvi::tools::serve {
namespace {

using namespace quorvi::tools::serve::testing;
using testing::ServeTest;

// A connected socket to 127.0.0.1:`port`, or -1.
int connectTo(int port) {
  // If socket() fails, fd is -1 and the guarded connect is skipped, so -1 comes back without a
  // close.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed (or answered on) the connection `fd`.
bool closedByServer(int fd) {
  // A zero timeout makes this a check that never waits: POLLIN is reported both for data and for
  // end of stream, so an answer and a close look alike here.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The store entries of the overview, by identifier.
std::map<std::string, const rapidjson::Value*> storesOf(const rapidjson::Document& overview) {
  // The map holds pointers into `overview`, so it is valid only while that document lives; if two
  // stores share an identifier, the last one listed wins.
  std::map<std::string, const rapidjson::Value*> stores;
  for (const auto& root : overview["roots"].GetArray()) {
    for (const auto& store : root["stores"].GetArray()) stores[store["identifier"].GetString()] = &store;
  }
  return stores;
}

// The needle starts with CRLF, so the status line is skipped and a name matches only at the start
// of a header line, case-sensitively and only at its first occurrence; a header absent from the
// reply gives "".
std::string headerValue(const std::string& headers, const std::string& name) {
  const std::string needle = "\r\n" + name + ": ";
  const std::size_t at = headers.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t start = at + needle.size();
  return headers.substr(start, headers.find("\r\n", start) - start);
}

// The printed URL carries the token after a fixed prefix; every request below without a valid
// token or cookie must get 403 with no store data and no cookie set.
TEST_F(ServeTest, AnswersOnlyRequestsCarryingItsAccessToken) {
  startServer();
  const std::string id = storeId("settings");
  ASSERT_FALSE(id.empty());
  const std::string url = server_->url();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/?token=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string token = url.substr(prefix.size());
  const std::string cookieName = AccessToken::cookieName(port_);
  // Same length as a real token, so only its content is wrong.
  const std::string wrong(64, '0');

  struct Row {
    const char* what;
    std::string method, target, cookie, body;
  };
  // The last row checks that a token in the address works only for the page itself, not for an API
  // call.
  const Row refusedRows[] = {
      {"the page without a token", "GET", "/", "", ""},
      {"the script without a token", "GET", "/app.js", "", ""},
      {"the overview without a token", "GET", "/api/overview", "", ""},
      {"keys without a token", "POST", "/api/store/" + id + "/keys", "", "{}"},
      {"a value without a token", "POST", "/api/store/" + id + "/value", "", R"({"name":"user name"})"},
      {"changes without a token", "GET", "/api/changes", "", ""},
      {"a wrong token in the address", "GET", "/?token=" + wrong, "", ""},
      {"a token cut short", "GET", "/?token=" + token.substr(0, 63), "", ""},
      {"a wrong cookie", "GET", "/api/overview", cookieName + "=" + wrong, ""},
      {"the token under another port's cookie", "GET", "/api/overview", AccessToken::cookieName(port_ + 1) + "=" + token, ""},
      {"the token in the address of an API call", "GET", "/api/overview?token=" + token, "", ""},
  };
  for (const Row& row : refusedRows) {
    SCOPED_TRACE(row.what);
    const HttpReply reply = request(port_, row.method, row.target, ownHost(port_), row.body, {}, row.cookie);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.body.find("Ada"), std::string::npos);
    EXPECT_EQ(reply.body.find("settings"), std::string::npos);
    EXPECT_EQ(headerValue(reply.headers, "Set-Cookie"), "");
  }

  // The printed address sets the cookie and sends the browser to the page.
  const HttpReply opened = request(port_, "GET", "/?token=" + token, ownHost(port_));
  // Opening the printed address answers 303 to "/" and sets the cookie; later requests carry only
  // the cookie.
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(headerValue(opened.headers, "Location"), "/");
  const std::string setCookie = headerValue(opened.headers, "Set-Cookie");
  EXPECT_EQ(setCookie.rfind(cookieName + "=" + token + ";", 0), 0u) << setCookie;
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = cookieName + "=" + token;
  EXPECT_EQ(request(port_, "GET", "/", ownHost(port_), {}, {}, cookie).status, 200);
  const HttpReply keys = request(port_, "POST", "/api/store/" + id + "/keys", ownHost(port_), "{}", {}, cookie);
  EXPECT_EQ(keys.status, 200);
  EXPECT_NE(keys.body.find("Ada Lovelace"), std::string::npos);
  // The token never reaches the log.
  EXPECT_EQ(log_.str().find(token), std::string::npos);
  // Each refusal is logged with a reason, but never with the token.
  EXPECT_NE(log_.str().find("does not carry this view's access token"), std::string::npos) << log_.str();
}

// Another user of the machine (uid 65534) reaches the port but not the container.
TEST_F(ServeTest, AnotherUserCannotReadTheContainerThroughTheView) {
  // Changing to uid 65534 needs root, so the test cannot run without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  startServer();
  const std::string id = storeId("vault");
  const std::string settings = storeId("settings");
  ASSERT_FALSE(id.empty());
  // The child reports everything it saw through this pipe, and the parent checks it after the
  // child exits.
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(results[0]);
    // Supplementary groups and the gid are dropped before the uid, because once the uid has
    // changed the process may no longer change its groups; exit code 2 fails the parent's check of
    // the child's status.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // What the other user tries: every address without the token, guessed
    // cookies, and store keys one after another.
    std::string out = std::to_string(::getuid()) + "\n";
    const std::vector<std::pair<std::string, std::string>> tries = {
        {"GET", "/"}, {"GET", "/api/overview"}, {"POST", "/api/store/" + settings + "/keys"}, {"GET", "/api/changes"},
        {"POST", "/api/store/" + id + "/keys"}};
    for (const auto& [method, target] : tries) {
      const std::string body = method == "POST" ? std::string(R"({"encryptionKey":")") + kVaultKey + "\"}" : "";
      // Each of the five targets is tried with no cookie and with a guessed cookie of 64 'a',
      // which makes the 10 answers counted below.
      for (const std::string& cookie : {std::string(), AccessToken::cookieName(port_) + "=" + std::string(64, 'a')}) {
        const HttpReply reply = request(port_, method, target, ownHost(port_), body, {}, cookie);
        out += std::to_string(reply.status) + " " + target + "\n" + reply.body + "\n";
      }
    }
    // The files themselves are not readable to this user.
    const int fd = ::open((home_.path() / "Documents/kv/settings").c_str(), O_RDONLY);
    out += fd < 0 ? "files closed\n" : "files open\n";
    [[maybe_unused]] const ssize_t n = ::write(results[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(results[1]);
  std::string out;
  char buffer[4096];
  // Reading stops at end of stream, which arrives because the parent has closed its own write end
  // and the child exits after its single write.
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out.rfind("65534\n", 0), 0u) << out;
  std::istringstream lines(out);
  std::string line;
  int answers = 0;
  while (std::getline(lines, line)) {
    // Answer lines are those beginning with a digit that contain " /", as written in the form
    // "status target".
    if (line.find(" /") != std::string::npos && std::isdigit(static_cast<unsigned char>(line[0]))) {
      ++answers;
      EXPECT_EQ(line.substr(0, 4), "403 ") << line;
    }
  }
  EXPECT_EQ(answers, 10);
  // No value, store name or identifier from the container may appear in anything the other user
  // received.
  for (const char* secret : {"Ada Lovelace", "launch codes", "dark mode", "settings", "vault"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " reached the other user:\n" << out;
  }
}

TEST_F(ServeTest, AWrongStoreKeyDelaysTheNextKeyForThatStore) {
  // One minute, so the delay is still in force for the requests that follow.
  keyRetryDelay_ = std::chrono::minutes(1);
  startServer();
  const std::string id = storeId("vault");
  const std::string target = "/api/store/" + id + "/keys";
  const HttpReply wrong = call("POST", target, ownHost(port_), std::string(R"({"encryptionKey":")") + kWrongKey + "\"}");
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  // After a wrong key even the right one waits; without a key the store still opens locked.
  const HttpReply right = call("POST", target, ownHost(port_), std::string(R"({"encryptionKey":")") + kVaultKey + "\"}");
  // Even the right key is refused with 429 while the delay holds, and Retry-After gives the one
  // minute in seconds.
  EXPECT_EQ(right.status, 429) << right.body;
  EXPECT_EQ(headerValue(right.headers, "Retry-After"), "60");
  EXPECT_EQ(right.body.find("launch codes"), std::string::npos);
  // A request without a key is not held up and opens the store locked.
  EXPECT_EQ(call("POST", target, ownHost(port_), "{}").status, 200);
  // Other stores are not held up.
  EXPECT_EQ(call("POST", "/api/store/" + storeId("settings") + "/keys", ownHost(port_), R"({"encryptionKey":"x"})").status, 403);
  // The log counts the wrong keys in a row but never writes the key itself.
  EXPECT_NE(log_.str().find("a wrong key for store " + id + " (1 in a row"), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find(kWrongKey), std::string::npos);
}

// Requests are sent as raw bytes with a valid Host and cookie, so that each refusal comes from the
// bound or rule under test and not from the access check.
TEST_F(ServeTest, BoundsRequestsOfEveryFormAndAnswersOddOnesPlainly) {
  startServer();
  const std::string cookie = "Cookie: " + server_->accessCookie() + "\r\n";
  const std::string host = "Host: " + ownHost(port_) + "\r\n";
  std::string bigChunked = "POST /api/store/kv1/keys HTTP/1.1\r\n" + host + cookie + "Transfer-Encoding: chunked\r\n\r\n";
  // 80 chunks of 0x400 bytes make 80 KiB, past the 64 KiB bound.
  for (int i = 0; i < 80; ++i) bigChunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
  bigChunked += "0\r\n\r\n";
  std::string manyHeaders = "GET /api/overview HTTP/1.1\r\n" + host + cookie;
  for (int i = 0; i < 5000; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  manyHeaders += "\r\n";
  struct Row {
    const char* what;
    std::string bytes;
    int status;
  };
  const Row rows[] = {
      {"a chunked body past 64 KiB", bigChunked, 413},
      {"a length past 64 KiB", "POST /api/store/kv1/keys HTTP/1.1\r\n" + host + cookie + "Content-Length: 419430400\r\n\r\n", 413},
      {"thousands of headers", manyHeaders, 431},
      {"two Host headers", "GET /api/overview HTTP/1.1\r\n" + host + host + cookie + "\r\n", 400},
      {"PUT without a body", "PUT /api/store/kv1/keys HTTP/1.1\r\n" + host + cookie + "\r\n", 405},
      {"PATCH without a body", "PATCH /api/store/kv1/keys HTTP/1.1\r\n" + host + cookie + "\r\n", 405},
      {"POST to no route", "POST /api/nowhere HTTP/1.1\r\n" + host + cookie + "Content-Length: 2\r\n\r\n{}", 404},
      {"a cross-site GET without an Origin", "GET /api/overview HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"a same-site GET from another port", "GET /api/overview HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: same-site\r\n\r\n", 403},
      {"the page's own GET", "GET /api/overview HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: same-origin\r\n\r\n", 200},
      {"a chunked body within bounds", "POST /api/store/kv1/keys HTTP/1.1\r\n" + host + cookie +
                                           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const HttpReply reply = sendRaw(port_, row.bytes);
    EXPECT_EQ(reply.status, row.status) << reply.headers << "\n" << reply.body.substr(0, 300);
    // A refused method names the three methods that are allowed.
    if (row.status == 405) {
      EXPECT_EQ(headerValue(reply.headers, "Allow"), "GET, HEAD, POST");
    }
    // Each answer that succeeds carries the same-origin resource and opener policies.
    if (row.status == 200) {
      EXPECT_EQ(headerValue(reply.headers, "Cross-Origin-Resource-Policy"), "same-origin");
      EXPECT_EQ(headerValue(reply.headers, "Cross-Origin-Opener-Policy"), "same-origin");
    }
    // No answer may carry the text of an internal exception.
    EXPECT_EQ(reply.headers.find("EXCEPTION_WHAT"), std::string::npos);
  }
}

TEST_F(ServeTest, IdleAndSlowConnectionsDoNotHoldThePagesRequests) {
  // Two workers and room for 64 waiting connections; the 80 connections opened below exceed that
  // room.
  front_.workers = 2;
  front_.maxWaiting = 64;
  front_.requestDeadline = std::chrono::minutes(10);  // nothing is closed for being slow during the test
  startServer();
  std::vector<int> slow;
  for (int i = 0; i < 80; ++i) {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    // Odd connections send a head that never ends, and even ones send nothing at all.
    if (i % 2 == 1) {
      // Half a request: a head that never ends.
      const std::string part = "GET /api/overview HTTP/1.1\r\nHost: " + ownHost(port_) + "\r\nX-Slow: ";
      ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    slow.push_back(fd);
  }
  // The page's requests are answered while the latest slow connections are
  // all still held open: no worker waited for them.
  for (int i = 0; i < 5; ++i) {
    const HttpReply reply = call("GET", "/api/overview", ownHost(port_));
    EXPECT_EQ(reply.status, 200);
  }
  int open = 0;
  // Connections 40 to 79 are the latest 40, and all of them must still be open.
  for (std::size_t i = slow.size() - 40; i < slow.size(); ++i) open += closedByServer(slow[i]) ? 0 : 1;
  EXPECT_EQ(open, 40);
  // Past the bound on waiting connections, the oldest were closed to make room.
  EXPECT_TRUE(closedByServer(slow[0]));
  for (int fd : slow) ::close(fd);
}

TEST_F(ServeTest, APortTakenOnEitherLoopbackAddressIsAnError) {
  startServer();
  ASSERT_EQ(server_->url().rfind("http://127.0.0.1:" + std::to_string(port_) + "/?token=", 0), 0u) << server_->url();
  // A second view on the same port.
  {
    ServeOptions options;
    options.places.home = home_.path();
    options.port = port_;
    WebServer second(std::move(options));
    std::string error;
    // A second server asked for the same port must fail to bind, naming the IPv4 address and
    // "Address already in use".
    EXPECT_FALSE(second.bind(&error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use"), std::string::npos)
        << error;
  }
  // The view holds [::1] at its port too, so nobody can answer "localhost" there.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v6, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<std::uint16_t>(port_));
  const int yes = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  const int bound = ::bind(v6, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::close(v6);
  // EADDRNOTAVAIL means the machine has no IPv6 loopback, so there is nothing to check.
  if (bound != 0 && bindError == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_NE(bound, 0);
  EXPECT_EQ(bindError, EADDRINUSE);

  // Someone else on [::1] at a port: the view does not take that port.
  const int other = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(other, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  address.sin6_port = 0;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);
  const int taken = ntohs(address.sin6_port);
  ServeOptions options;
  options.places.home = home_.path();
  options.port = taken;
  WebServer impostorsPort(std::move(options));
  std::string error;
  EXPECT_FALSE(impostorsPort.bind(&error));
  EXPECT_NE(error.find("cannot listen on [::1]:" + std::to_string(taken)), std::string::npos) << error;
  ::close(other);
}

TEST_F(ServeTest, EscapesWhatRefusedRequestsSendBeforeLoggingAndSummarisesFloods) {
  startServer();
  // A page of another site, with a terminal title, a bell, a fake log line.
  const HttpReply reply = request(port_, "GET", "/api/overview", "evil.example:80", {}, {});
  EXPECT_EQ(reply.status, 403);
  (void)sendRaw(port_, "GET /\x1b]0;owned\x07 HTTP/1.1\r\nHost: x\r\n\r\n");
  (void)request(port_, "GET", "/", ownHost(port_), {}, "http://evil.example\xe2\x80\xae");
  // 200 more refusals within a moment, enough to make the log summarise.
  for (int i = 0; i < 200; ++i) (void)request(port_, "GET", "/api/overview", "evil.example:" + std::to_string(i));
  // The log is read only after stop(), once the server has stopped answering.
  server_->stop();
  const std::string text = log_.str();
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Every byte of the log must be printable or a newline; the loop stops at the first bad byte
    // so that one fault reports once.
    EXPECT_TRUE(u >= 0x20 || c == '\n') << "a raw control character 0x" << std::hex << static_cast<int>(u) << " in:\n" << text;
    if (u < 0x20 && c != '\n') break;
  }
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(text.find("\\x1b]0;owned\\x07"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u{202e}"), std::string::npos) << text;
  // The flood of refusals leaves at most 21 lines, the rest counted in a summary line.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 21) << text;
  EXPECT_NE(text.find("more refused requests not written"), std::string::npos) << text;
}

// Links out of the container, special files and files past what their
// format holds are listed with the reason and never read.
TEST_F(ServeTest, ServesNoLinkOutOfTheContainerAndNoSpecialOrHugeFile) {
  const fs::path kv = home_.path() / "Documents" / "kv";
  test_support::TempDir outside;
  const std::string outsideRoot = outside.file("kv");
  {
    // A store outside the container, whose value must never appear in any answer.
    auto store = kvstore::testing::openStore(outsideRoot, "elsewhere");
    ASSERT_TRUE(store->setString("hidden", "outside secret"));
  }
  {
    // Each of these four stores gets its meta file replaced below by one kind of file that must
    // not be read.
    for (const char* name : {"metalink", "fifometa", "zerometa", "bigmeta"}) {
      auto store = kvstore::testing::openStore(kv.string(), name);
      ASSERT_TRUE(store->setString("inside", std::string("value of ") + name));
    }
  }
  // A store whose files are links to a store outside.
  fs::create_symlink(outsideRoot + "/elsewhere", kv / "linked");
  fs::create_symlink(outsideRoot + "/elsewhere.crc", kv / "linked.crc");
  // A meta file that is a link out, a FIFO, a device, or far larger than a meta file.
  fs::remove(kv / "metalink.crc");
  // The link points at /etc/passwd, so "root:" in an answer would mean it was followed.
  fs::create_symlink("/etc/passwd", kv / "metalink.crc");
  fs::remove(kv / "fifometa.crc");
  ASSERT_EQ(::mkfifo((kv / "fifometa.crc").c_str(), 0600), 0);
  fs::remove(kv / "zerometa.crc");
  // Making a device node needs privilege; without it a link to /dev/zero takes its place, and the
  // reason expected below changes with `device`.
  const bool device = ::mknod((kv / "zerometa.crc").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  if (!device) fs::create_symlink("/dev/zero", kv / "zerometa.crc");
  // 1 << 20 makes the meta file 1048576 bytes, the number the expected reason starts with.
  fs::resize_file(kv / "bigmeta.crc", 1 << 20);
  // A data file of 5 GiB (sparse), more than the format's 32-bit length holds.
  { std::ofstream(kv / "huge"); }
  // 5ull << 30 is 5368709120 bytes, past the 4294967295 that a 32-bit length holds; resize_file
  // makes it sparse, so no disk space is used.
  fs::resize_file(kv / "huge", 5ull << 30);
  // A group's kv folder that is a link to the outside root.
  fs::create_directories(home_.path() / "Groups" / "group.example");
  fs::create_symlink(outsideRoot, home_.path() / "Groups" / "group.example" / "kv");
  // A string storage value file that is a FIFO, and one that links out.
  const fs::path strings = home_.path() / "Library" / "Application Support" / "com.example.quorvi" / "QRVStringStorage_V1";
  {
    std::ofstream(outside.file("secret.txt")) << "outside secret";
    std::string manifest;
    { std::ifstream in(strings / "manifest.json"); manifest.assign(std::istreambuf_iterator<char>(in), {}); }
    // The two new names go in just before the manifest's last character, which is expected to be
    // its closing brace.
    manifest.insert(manifest.size() - 1, R"(,"fifo":null,"linkout":null)");
    std::ofstream(strings / "manifest.json", std::ios::trunc) << manifest;
    ASSERT_EQ(::mkfifo((strings / stringstore::valueFileName("fifo")).c_str(), 0600), 0);
    fs::create_symlink(outside.file("secret.txt"), strings / stringstore::valueFileName("linkout"));
  }

  startServer();  // reads the container once before it answers; nothing above may stop it
  const HttpReply overview = call("GET", "/api/overview", ownHost(port_));
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body.find("outside secret"), std::string::npos);
  EXPECT_EQ(overview.body.find("elsewhere"), std::string::npos) << "the linked group root was listed";
  const rapidjson::Document data = parseJson(overview.body);
  const auto stores = storesOf(data);
  struct Row {
    const char* identifier;
    std::string reason;
  };
  const Row rows[] = {
      {"linked", "the data file: not served: a link out of the container"},
      {"metalink", "the meta file: not served: a link out of the container"},
      {"fifometa", "the meta file: not served: a FIFO, not a regular file"},
      {"zerometa", device ? "the meta file: not served: a character device, not a regular file"
                          : "the meta file: not served: a link out of the container"},
      {"bigmeta", "the meta file: not served: 1048576 bytes, more than"},
      {"huge", "the data file: not served: 5368709120 bytes, more than"},
  };
  // Each such store is listed as "not served" with its reason at the start of the problem text,
  // and asking for its keys must neither succeed nor return any outside data.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identifier);
    ASSERT_TRUE(stores.contains(row.identifier));
    const rapidjson::Value& store = *stores.at(row.identifier);
    EXPECT_STREQ(store["health"].GetString(), "not served");
    EXPECT_EQ(std::string(store["problem"].GetString()).rfind(row.reason, 0), 0u) << store["problem"].GetString();
    const HttpReply keys = call("POST", "/api/store/" + std::string(store["id"].GetString()) + "/keys", ownHost(port_), "{}");
    EXPECT_NE(keys.status, 200);
    EXPECT_EQ(keys.body.find("outside secret"), std::string::npos);
    EXPECT_EQ(keys.body.find("root:"), std::string::npos);
  }
  bool groupNamed = false;
  // The group folder that links out is named among the overview's problems rather than listed as a
  // root.
  for (const auto& problem : data["problems"].GetArray()) {
    if (std::string(problem.GetString()) == "Groups/group.example/kv: not served: a link out of the container") groupNamed = true;
  }
  EXPECT_TRUE(groupNamed) << overview.body;

  const std::string stringsId = data["stringStorages"][0]["id"].GetString();
  const HttpReply page = call("GET", "/api/strings/" + stringsId, ownHost(port_));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body.find("outside secret"), std::string::npos);
  const rapidjson::Document entries = parseJson(page.body);
  std::map<std::string, std::string> notServed;
  for (const auto& entry : entries["entries"].GetArray()) {
    // Only entries that were not served carry "notServed", mapped here by name to their reason.
    if (entry.HasMember("notServed")) notServed[entry["name"].GetString()] = entry["notServed"].GetString();
  }
  EXPECT_EQ(notServed["fifo"], "its value file: not served: a FIFO, not a regular file");
  EXPECT_EQ(notServed["linkout"], "its value file: not served: a link out of the container");
}

TEST_F(ServeTest, EscapesKeysThatAreNotUtf8SoThatEachOneOpens) {
  {
    auto store = kvstore::testing::openStore((home_.path() / "Documents" / "kv").string(), "bytes");
    // 0xff and 0xfe alone are not UTF-8, and the two keys differ only in that byte, so the escapes
    // must keep them apart.
    ASSERT_TRUE(store->setString("a\xff", "first"));
    ASSERT_TRUE(store->setString("a\xfe", "second"));
    ASSERT_TRUE(store->setString("rlo-\xe2\x80\xae" "gnp.exe", "third"));
  }
  startServer();
  const std::string id = storeId("bytes");
  const HttpReply reply = call("POST", "/api/store/" + id + "/keys", ownHost(port_), "{}");
  ASSERT_EQ(reply.status, 200);
  // A strict reader takes the answer.
  rapidjson::Document strict;
  // kParseValidateEncodingFlag makes the parse fail on any byte that is not UTF-8, so success
  // shows the raw bytes were escaped.
  strict.Parse<rapidjson::kParseValidateEncodingFlag>(reply.body.c_str());
  ASSERT_FALSE(strict.HasParseError()) << rapidjson::GetParseError_En(strict.GetParseError()) << " at "
                                       << strict.GetErrorOffset();
  EXPECT_NE(reply.body.find(R"("name":"a\udcfe")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("name":"a\udcff")"), std::string::npos) << reply.body;
  struct Row {
    const char* name;  // as the page sends it back
    const char* value;
  };
  // The page sends the escaped names back and must get each original key's value; the
  // right-to-left override is valid UTF-8, so it goes back as it was.
  const Row rows[] = {{R"(a\udcff)", "first"}, {R"(a\udcfe)", "second"}, {"rlo-\xe2\x80\xae" "gnp.exe", "third"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpReply value = call("POST", "/api/store/" + id + "/value", ownHost(port_), std::string(R"({"name":")") + row.name + "\"}");
    ASSERT_EQ(value.status, 200) << value.body;
    EXPECT_STREQ(parseJson(value.body)["entry"]["text"].GetString(), row.value);
  }
}

TEST_F(ServeTest, SendsALongValueInParts) {
  // 100003 characters, with "end" last so that a lost tail shows in the comparison.
  const std::string text = std::string(100'000, 'x') + "end";
  {
    auto store = kvstore::testing::openStore((home_.path() / "Documents" / "kv").string(), "long");
    ASSERT_TRUE(store->setString("essay", text));
  }
  startServer();
  const std::string id = storeId("long");
  std::string joined;
  std::size_t offset = 0;
  for (int part = 0; part < 5; ++part) {
    const HttpReply reply = call("POST", "/api/store/" + id + "/value", ownHost(port_),
                                 R"({"name":"essay","offset":)" + std::to_string(offset) + "}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(reply.body.size(), 3u * 32768u + 4096u);  // text and hex of one part, not the whole value
    const rapidjson::Document data = parseJson(reply.body);
    const auto& entry = data["entry"];
    joined += entry["text"].GetString();
    // Each part's partEnd is the offset of the next request, and `truncated` false marks the last
    // part; at most five parts are asked for.
    offset = entry["partEnd"].GetUint64();
    if (!entry["truncated"].GetBool()) break;
  }
  EXPECT_EQ(joined, text);
}

TEST_F(ServeTest, NamesAnEncryptedStoreForWhatItIsBeforeAndAfterItsKey) {
  startServer();
  const auto overview = parseJson(call("GET", "/api/overview", ownHost(port_)).body);
  const rapidjson::Value& vault = *storesOf(overview).at("vault");
  // Before a key is given, the store is named both as encrypted and as needing a key.
  EXPECT_STREQ(vault["encryption"].GetString(), "encrypted, key needed");
  EXPECT_STREQ(vault["health"].GetString(), "key needed");
  const std::string target = "/api/store/" + std::string(vault["id"].GetString()) + "/keys";
  const auto locked = parseJson(call("POST", target, ownHost(port_), "{}").body);
  EXPECT_STREQ(locked["encryption"].GetString(), "encrypted, key needed");
  const auto opened = parseJson(call("POST", target, ownHost(port_), std::string(R"({"encryptionKey":")") + kVaultKey + "\"}").body);
  // After the right key, the store reports it was opened with that key, is healthy and has no
  // problem.
  EXPECT_STREQ(opened["encryption"].GetString(), "opened with the key given");
  EXPECT_STREQ(opened["health"].GetString(), "ok");
  EXPECT_STREQ(opened["problem"].GetString(), "");
}

// The process's writable memory (heap, anonymous mappings, thread stacks; not
// the calling thread's own stack), counted for `needle`.
std::size_t copiesInMemory(std::string_view needle) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t copies = 0;
  // `here` lies in this function's frame, so the mapping that contains it is the calling thread's
  // stack, which is skipped together with the main [stack].
  const char here = 0;
  const auto self = reinterpret_cast<std::uintptr_t>(&here);
  while (std::getline(maps, line)) {
    std::uintptr_t from = 0, to = 0;
    char perms[8] = {};
    // Lines whose address range and permissions cannot be read are skipped.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[stack]") != std::string::npos || (self >= from && self < to)) continue;
    // Mappings with a path are files, and [vvar] pages belong to the kernel; both are skipped.
    if (line.find('/') != std::string::npos || line.find("[vvar") != std::string::npos) continue;  // files and the kernel's pages
    const char* begin = reinterpret_cast<const char*>(from);
    const char* end = reinterpret_cast<const char*>(to);
    // The search restarts one byte past each match, so overlapping matches count too.
    for (const char* at = begin; (at = std::search(at, end, needle.begin(), needle.end())) != end; ++at) ++copies;
  }
  return copies;
}

TEST_F(ServeTest, ForgetsTheKeyAndTheDecipheredValueOnceItHasAnswered) {
#ifdef QUORVI_SERVE_TEST_ASAN
  // Under the sanitizer the scan would see freed memory that is still mapped, so the test cannot
  // tell what the server left behind.
  GTEST_SKIP() << "the address sanitizer keeps freed memory poisoned and its shadow mapped: the memory cannot be looked through";
#endif
  // Built here, on this thread's stack, from pieces: no other copy exists.
  char key[17] = "w1pe-";
  // 12 bytes include the terminating NUL, giving the 16-character key "w1pe-test-key-16" in 17
  // bytes.
  std::memcpy(key + 5, "test-key-16", 12);
  char value[24] = "deciphered ";
  // 10 bytes copy "plaintext" and its NUL, giving a 20-character value in 24 bytes.
  std::memcpy(value + 11, "plaintext", 10);
  // The store is written by a child process, so that no copy of the key or
  // the value is left in this one's memory by writing it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the store with the key in single-process mode and writes the value; its exit
    // code tells whether the write succeeded.
    auto store = kvstore::testing::openStore((home_.path() / "Documents" / "kv").string(), "wiped",
                                             kvstore::StoreMode::kSingleProcess, 0, std::string(key));
    ::_exit(store->setString("note", value) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  startServer();
  const std::string id = storeId("wiped");
  ASSERT_FALSE(id.empty());

  char text[1024];
  // The JSON around the key, {"encryptionKey":""}, is 20 characters, so the Content-Length is the
  // key's length plus 20.
  const int length = std::snprintf(text, sizeof text,
                                   "POST /api/store/%s/keys HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n"
                                   "Content-Length: %zu\r\nConnection: close\r\n\r\n{\"encryptionKey\":\"%s\"}",
                                   id.c_str(), port_, server_->accessCookie().c_str(), std::strlen(key) + 20, key);
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, text, static_cast<std::size_t>(length), MSG_NOSIGNAL), length);
  char answer[8192];
  std::size_t received = 0;
  // Receives until the buffer is full or the server closes the connection, which "Connection:
  // close" asks it to do.
  for (ssize_t n; received < sizeof answer && (n = ::recv(fd, answer + received, sizeof answer - received, 0)) > 0;) {
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view reply(answer, received);
  // The result is taken first, because the buffers that hold the key and the value are zeroed
  // next.
  const bool opened = reply.starts_with("HTTP/1.1 200") && reply.find(value) != std::string_view::npos;
  // Writes through a volatile pointer are not removed by the compiler, so the reply and the
  // request are really zeroed before the scan.
  volatile char* wipe = answer;
  for (std::size_t i = 0; i < sizeof answer; ++i) wipe[i] = 0;
  wipe = text;
  for (std::size_t i = 0; i < sizeof text; ++i) wipe[i] = 0;
  ASSERT_TRUE(opened);
  server_->stop();  // the workers are done with the request

  // Only the server's memory can still hold copies now: this thread's stack is skipped and its own
  // buffers are zeroed.
  EXPECT_EQ(copiesInMemory(key), 0u) << "copies of the store key left in memory";
  EXPECT_EQ(copiesInMemory(value), 0u) << "copies of the deciphered value left in memory";
}

TEST_F(ServeTest, RereadsOnlyTheChangedStoreAndAnswersFromTheLastReadMeanwhile) {
  std::mutex mutex;
  std::vector<std::string> inspected;
  bool armed = false;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  refreshInterval_ = std::chrono::milliseconds(0);
  // The hook records every store inspected and holds the first inspection of "settings" after
  // arming until the test releases it.
  beforeInspect_ = [&](const std::string& identifier) {
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      inspected.push_back(identifier);
      hold = armed && identifier == "settings";
      if (hold) armed = false;
    }
    if (hold) {
      entered.set_value();
      released.wait();
    }
  };
  startServer();
  const std::string id = storeId("settings");
  {
    std::lock_guard lock(mutex);
    inspected.clear();
    armed = true;
  }
  {
    auto settings = kvstore::testing::openStore((home_.path() / "Documents" / "kv").string(), "settings");
    // Changes "volume" from the 0.75 the container started with, as the check below shows.
    ASSERT_TRUE(settings->setNumber("volume", 0.25));
  }
  // One request finds the change and holds its re-read half-way...
  HttpReply first;
  // The changes request runs on its own thread because the hook holds it part-way through the
  // re-read.
  std::thread reader([&] { first = call("GET", "/api/changes", ownHost(port_)); });
  entered.get_future().wait();
  // ...while the page's other requests are answered from what was read last.
  EXPECT_EQ(call("GET", "/api/overview", ownHost(port_)).status, 200);
  const HttpReply keys = call("POST", "/api/store/" + id + "/keys", ownHost(port_), R"({"search":"volume"})");
  ASSERT_EQ(keys.status, 200);
  // While the re-read is held, the keys answer still shows the last read value.
  EXPECT_STREQ(parseJson(keys.body)["entries"][0]["number"].GetString(), "0.75");
  release.set_value();
  reader.join();
  EXPECT_EQ(first.status, 200);
  // Only the store that changed was read again.
  std::lock_guard lock(mutex);
  // Only "settings" changed, so it is the only store read again.
  EXPECT_EQ(inspected, std::vector<std::string>{"settings"});
  const HttpReply after = call("POST", "/api/store/" + id + "/keys", ownHost(port_), R"({"search":"volume"})");
  // Once the re-read has finished, the new value is served.
  EXPECT_STREQ(parseJson(after.body)["entries"][0]["number"].GetString(), "0.25");
}

TEST_F(ServeTest, AFailingRequestSaysOnlyThatItFailed) {
  std::atomic<bool> fail{false};
  refreshInterval_ = std::chrono::milliseconds(0);
  beforeInspect_ = [&](const std::string&) {
    if (fail) throw std::runtime_error("internal detail /secret/path");
  };
  startServer();
  // Set only after startServer(), so the first reading of the container succeeds.
  fail = true;
  {
    auto settings = kvstore::testing::openStore((home_.path() / "Documents" / "kv").string(), "settings");
    ASSERT_TRUE(settings->setNumber("volume", 0.5));
  }
  const HttpReply failed = call("GET", "/api/changes", ownHost(port_));
  // The thrown text, which includes a path, must appear in neither the headers nor the body.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers.find("EXCEPTION_WHAT"), std::string::npos) << failed.headers;
  EXPECT_EQ(failed.headers.find("secret"), std::string::npos) << failed.headers;
  EXPECT_EQ(failed.body.find("secret"), std::string::npos) << failed.body;
  fail = false;
  // Once the hook stops throwing, the next changes request succeeds again.
  EXPECT_EQ(call("GET", "/api/changes", ownHost(port_)).status, 200);
}

// The view reads stores in place: no copy of a store's bytes is made outside
// the container, so a temporary folder that cannot be used changes nothing.
TEST_F(ServeTest, ReadsStoresInPlaceWithoutCopiesInTheTemporaryFolder) {
  // Points TMPDIR at a folder that does not exist, and puts back the old value, or its absence,
  // when the test ends.
  struct TemporaryFolder {
    std::string saved;
    bool had = false;
    explicit TemporaryFolder(const std::string& path) {
      if (const char* old = std::getenv("TMPDIR")) {
        saved = old;
        had = true;
      }
      ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TemporaryFolder() {
      if (had) {
        ::setenv("TMPDIR", saved.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } temporary((home_.path() / "no such folder").string());
  startServer();
  const auto overview = parseJson(call("GET", "/api/overview", ownHost(port_)).body);
  const auto stores = storesOf(overview);
  ASSERT_TRUE(stores.contains("settings"));
  EXPECT_STREQ(stores.at("settings")->operator[]("health").GetString(), "ok");
  EXPECT_EQ(stores.at("settings")->operator[]("keyCount").GetUint64(), 4u);
  const std::string vault = stores.at("vault")->operator[]("id").GetString();
  const HttpReply opened =
      call("POST", "/api/store/" + vault + "/keys", ownHost(port_), std::string(R"({"encryptionKey":")") + kVaultKey + "\"}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_NE(opened.body.find("launch codes"), std::string::npos);
  // The server never created the folder while it read and opened the stores.
  EXPECT_FALSE(fs::exists(home_.path() / "no such folder"));
}

}  // namespace
}  // namespace quorvi::tools::serve
