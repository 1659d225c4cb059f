// `quorvi-store serve` as a person sees it: the example app makes a container,
// one store is damaged on purpose, the tool serves it, and headless Chromium
// (driven over the DevTools protocol on a pipe) opens the page. The test reads
// what the page shows: the stores, a key with its decoded value, the damaged
// store's health, an encrypted store opened with a key typed into the page, and
// the page updating by itself when the app runs again. Screenshots of the
// overview and of a store view are saved in the build folder
// (tests/tools/serve/screenshots/).
//
// Skipped when no Chromium is installed (scripts/install-deps --browser), unless
// QUORVI_REQUIRE_BROWSER=1 (set by .ci/run): then a missing Chromium fails it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/serve/serve_test_support.h"

namespace quorvi::tools::serve {
namespace {

using namespace quorvi::tools::serve::testing;
using Clock = std::chrono::steady_clock;

fs::path binaryDir() { return QUORVI_TEST_BINARY_DIR; }

// The Chromium binary: $QUORVI_CHROMIUM, else chromium or chromium-browser on the PATH.
std::optional<std::string> findChromium() {
  if (const char* given = std::getenv("QUORVI_CHROMIUM"); given != nullptr && *given != '\0') return given;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Starts `argv` in a process group of its own; stdout to `out` (a pipe end or
// -1 for a file), stderr to the file `errPath`.
pid_t spawn(const std::vector<std::string>& argv, int outFd, const std::string& errPath,
            const std::vector<std::pair<int, int>>& extraFds = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(devnull, STDIN_FILENO);
  ::dup2(outFd >= 0 ? outFd : err, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  for (const auto& [from, to] : extraFds) ::dup2(from, to);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void endGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // helpers of the group that outlived it
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the example app once on `home`; returns its standard output.
std::string runExampleApp(const fs::path& home, const fs::path& scratch) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn({(binaryDir() / "shell/app/quorvi").string(), "--resources",
                           (binaryDir() / "examples/app/resources").string(), "--home", home.string(),
                           "--launch-url", "quorvi://welcome"},
                          out[1], (scratch / "quorvi.err").string());
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(scratch / "quorvi.err");
  return text;
}

// quorvi-store serve on `home`, port 0; the URL is the first line it prints.
class ServeProcess {
 public:
  ServeProcess(const fs::path& home, const fs::path& scratch) : out_(scratch / "serve.out"), err_(scratch / "serve.err") {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = spawn({(binaryDir() / "tools/store/quorvi-store").string(), "serve", "--home", home.string(), "--port", "0"},
                 pipeFds[1], err_.string());
    ::close(pipeFds[1]);
    fd_ = pipeFds[0];
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c[256];
      const ssize_t n = ::read(fd_, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    printed_ = line;
    const std::size_t at = line.find("http://");
    if (at != std::string::npos) url_ = line.substr(at, line.find_first_of(" \n", at) - at);
  }
  ~ServeProcess() {
    endGroup(pid_);
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& printed() const { return printed_; }
  [[nodiscard]] std::string errors() const { return readFile(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string url_;
  std::string printed_;
};

std::string base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, buffer = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string jsonQuote(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Headless Chromium with the DevTools protocol on a pipe (fd 3 in, fd 4 out):
// JSON messages ended by a NUL byte. One page, attached in flat session mode.
class Browser {
 public:
  Browser(const std::string& chromium, const fs::path& scratch) : profile_(scratch / "chromium-profile") {
    fs::create_directories(profile_);
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    pid_ = spawn({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1280,860", "--hide-scrollbars",
                  "--user-data-dir=" + profile_.string(), "--remote-debugging-pipe", "about:blank"},
                 -1, (scratch / "chromium.log").string(), {{toBrowser[0], 3}, {fromBrowser[1], 4}});
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    in_ = toBrowser[1];
    out_ = fromBrowser[0];
  }
  ~Browser() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    endGroup(pid_);
  }

  // Sends a command and waits for its result; nullopt (and `error_`) on an error
  // reply or after 30 seconds.
  std::optional<rapidjson::Document> call(const std::string& method, const std::string& params = "{}",
                                          bool inPage = true) {
    const int id = ++lastId_;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuote(method) + ",\"params\":" + params;
    if (inPage && !session_.empty()) message += ",\"sessionId\":" + jsonQuote(session_);
    message += "}";
    message.push_back('\0');
    if (::write(in_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
      error_ = "cannot write to the browser";
      return std::nullopt;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      const std::size_t end = buffer_.find('\0');
      if (end == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) {
          error_ = "the browser closed its pipe";
          return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      rapidjson::Document reply;
      reply.Parse(buffer_.data(), end);
      buffer_.erase(0, end + 1);
      if (reply.HasParseError() || !reply.HasMember("id") || reply["id"].GetInt() != id) continue;  // an event
      if (reply.HasMember("error")) {
        error_ = method + ": " + reply["error"]["message"].GetString();
        return std::nullopt;
      }
      rapidjson::Document result;
      result.CopyFrom(reply["result"], result.GetAllocator());
      return result;
    }
    error_ = method + ": no answer within 30 s";
    return std::nullopt;
  }

  // Opens a page at `url` and attaches to it.
  bool open(const std::string& url) {
    auto target = call("Target.createTarget", "{\"url\":" + jsonQuote(url) + "}", false);
    if (!target) return false;
    auto attached = call("Target.attachToTarget",
                         "{\"targetId\":" + jsonQuote((*target)["targetId"].GetString()) + ",\"flatten\":true}", false);
    if (!attached) return false;
    session_ = (*attached)["sessionId"].GetString();
    return true;
  }

  // The value of a JavaScript expression, as text ("" when it threw or is not a string).
  std::string text(const std::string& expression) {
    auto result = call("Runtime.evaluate",
                       "{\"expression\":" + jsonQuote("String(" + expression + ")") + ",\"returnByValue\":true}");
    if (!result || !(*result)["result"].HasMember("value") || !(*result)["result"]["value"].IsString()) return {};
    return (*result)["result"]["value"].GetString();
  }

  // Runs a statement in the page.
  void run(const std::string& statement) { (void)call("Runtime.evaluate", "{\"expression\":" + jsonQuote(statement) + "}"); }

  // Waits until `expression` is true in the page; false after `timeout`.
  bool waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (text("(() => { try { return !!(" + expression + "); } catch (e) { return false; } })()") == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool screenshot(const fs::path& path) {
    auto shot = call("Page.captureScreenshot", "{\"format\":\"png\"}");
    if (!shot) return false;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string png = base64Decode((*shot)["data"].GetString());
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return out.good() && png.size() > 1000;
  }

  [[nodiscard]] bool started() const { return pid_ > 0 && in_ >= 0 && out_ >= 0; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  fs::path profile_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int lastId_ = 0;
  std::string buffer_;
  std::string session_;
  std::string error_;
};

// The text a person reads in the row of store `identifier` on the overview.
std::string storeRow(const std::string& identifier) {
  return "document.querySelector('tr[data-store=\"" + identifier + "\"]').innerText";
}
// The text of cell `column` (1-based) in the row of key `key` on a store view.
std::string keyCell(const std::string& key, int column) {
  return "document.querySelector('tr[data-key=\"" + key + "\"] td:nth-child(" + std::to_string(column) + ")').innerText";
}

TEST(ServeBrowserTest, ShowsTheAppsContainerLiveAsAPersonSeesIt) {
  const std::optional<std::string> chromium = findChromium();
  if (!chromium) {
    const char* required = std::getenv("QUORVI_REQUIRE_BROWSER");
    if (required != nullptr && std::string_view(required) == "1") {
      FAIL() << "Chromium is not installed, and QUORVI_REQUIRE_BROWSER=1 requires the browser test "
                "(scripts/install-deps --browser installs it)";
    }
    GTEST_SKIP() << "Chromium is not installed (scripts/install-deps --browser installs it); the browser test is skipped";
  }
  kvstore::setLogThreshold(3);

  test_support::TempDir scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path shots = binaryDir() / "tests/tools/serve/screenshots";

  // A container as the example app leaves it, plus stores of every kind.
  ASSERT_NE(runExampleApp(home, scratch.path()).find("launch count 1"), std::string::npos);
  makeContainer(home);
  const std::string root = (home / "Documents" / "kv").string();
  {
    // Names that would hide or reorder text, and bytes that are not UTF-8.
    auto names = kvstore::testing::openStore(root, "names");
    ASSERT_TRUE(names->setString("rlo-\xe2\x80\xae" "gnp.exe", "an executable"));
    ASSERT_TRUE(names->setString("bad-\xff", "first"));
    ASSERT_TRUE(names->setString("bad-\xfe", "second"));
  }
  {
    auto cache = kvstore::testing::openStore(root, "session.cache");
    ASSERT_TRUE(cache->setString("last screen", "settings"));
    ASSERT_TRUE(cache->setNumber("opened at", 1765843200));
  }
  // Damage: overwrite bytes inside the recorded content, so that it no longer verifies.
  {
    std::fstream data(root + "/session.cache", std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(12);
    data.write("\xff\xff\xff\xff", 4);
  }
  const auto damagedBefore = readFile(root + "/session.cache");

  ServeProcess serve(home, scratch.path());
  ASSERT_FALSE(serve.url().empty()) << "printed: " << serve.printed() << "\n" << serve.errors();
  EXPECT_EQ(serve.url().rfind("http://127.0.0.1:", 0), 0u) << serve.url();
  EXPECT_NE(serve.url().find("/?token="), std::string::npos) << serve.url();

  Browser browser(*chromium, scratch.path());
  ASSERT_TRUE(browser.started());
  ASSERT_TRUE(browser.open(serve.url())) << browser.error() << "\n" << readFile(scratch.path() / "chromium.log");

  // The overview: every store by name, the damaged one as damaged.
  ASSERT_TRUE(browser.waitFor("document.querySelector('tr[data-store=\"quorvi.example\"]')"))
      << browser.text("document.body.innerText") << "\n" << serve.errors();
  const std::string overview = browser.text("document.body.innerText");
  for (const char* name : {"quorvi.example", "settings", "vault", "session.cache", "QRVStringStorage_V1"}) {
    EXPECT_NE(overview.find(name), std::string::npos) << name << " missing from:\n" << overview;
  }
  // The damaged store as the app's load would take it: its content does not
  // verify, and only an older, shorter content would be kept.
  const std::string damaged = browser.text(storeRow("session.cache"));
  EXPECT_NE(damaged.find("recovered"), std::string::npos) << damaged;
  EXPECT_NE(damaged.find("does not verify"), std::string::npos) << damaged;
  EXPECT_NE(browser.text(storeRow("settings")).find("ok"), std::string::npos) << browser.text(storeRow("settings"));
  EXPECT_NE(browser.text(storeRow("vault")).find("encrypted"), std::string::npos) << browser.text(storeRow("vault"));
  EXPECT_TRUE(browser.screenshot(shots / "web-view-overview.png")) << browser.error();

  // A store view: each value as each getter reads it.
  browser.run("document.querySelector('tr[data-store=\"settings\"] a').click()");
  ASSERT_TRUE(browser.waitFor("document.querySelector('tr[data-key=\"volume\"]')")) << browser.text("document.body.innerText");
  EXPECT_EQ(browser.text(keyCell("volume", 3)), "0.75");
  EXPECT_EQ(browser.text(keyCell("user name", 4)), "Ada Lovelace");
  EXPECT_EQ(browser.text(keyCell("dark mode", 2)), "true");
  EXPECT_EQ(browser.text(keyCell("token", 5)), "deadbeef");
  EXPECT_TRUE(browser.screenshot(shots / "web-view-store.png")) << browser.error();

  // Hidden characters are shown as escapes, and each of two names that are
  // not UTF-8 opens its own value.
  browser.run("location.hash = '#/'");
  ASSERT_TRUE(browser.waitFor("document.querySelector('tr[data-store=\"names\"] a')"));
  browser.run("document.querySelector('tr[data-store=\"names\"] a').click()");
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('table.keys tbody tr').length === 3")) << browser.text("document.body.innerText");
  const std::string names = browser.text("document.querySelector('table.keys tbody').innerText");
  EXPECT_NE(names.find("rlo-\\u202egnp.exe"), std::string::npos) << names;
  EXPECT_NE(names.find("bad-\\xff"), std::string::npos) << names;
  EXPECT_NE(names.find("bad-\\xfe"), std::string::npos) << names;
  EXPECT_NE(names.find("second"), std::string::npos) << names;
  EXPECT_NE(names.find("first"), std::string::npos) << names;

  // The encrypted store opens with its key typed into the page; a wrong key is refused.
  browser.run("location.hash = '#/'");
  ASSERT_TRUE(browser.waitFor("document.querySelector('tr[data-store=\"vault\"] a')"));
  browser.run("document.querySelector('tr[data-store=\"vault\"] a').click()");
  ASSERT_TRUE(browser.waitFor("document.getElementById('store-key')")) << browser.text("document.body.innerText");
  EXPECT_EQ(browser.text("document.getElementById('store-key').type"), "password");
  EXPECT_NE(browser.text("document.querySelector('.facts').innerText").find("encrypted, key needed"), std::string::npos);
  browser.run(std::string("document.getElementById('store-key').value = ") + jsonQuote(kWrongKey) +
              "; document.querySelector('form.unlock button').click()");
  ASSERT_TRUE(browser.waitFor("document.getElementById('unlock-error')")) << browser.text("document.body.innerText");
  EXPECT_NE(browser.text("document.getElementById('unlock-error').innerText").find("does not open"), std::string::npos);
  // After a wrong key the server takes the next key for that store only a
  // second later: the person types it again until the view takes it.
  bool opened = false;
  for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
    browser.run(std::string("document.getElementById('store-key').value = ") + jsonQuote(kVaultKey) +
                "; document.querySelector('form.unlock button').click()");
    opened = browser.waitFor("document.querySelector('tr[data-key=\"secret\"]')", std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(opened) << browser.text("document.body.innerText");
  EXPECT_EQ(browser.text(keyCell("secret", 4)), "launch codes");
  EXPECT_EQ(browser.text("location.href").find("correct"), std::string::npos);
  EXPECT_EQ(browser.text("location.href").find("token"), std::string::npos);  // the address bar drops the token
  EXPECT_NE(browser.text("document.querySelector('.facts').innerText").find("opened with the key given"), std::string::npos)
      << browser.text("document.querySelector('.facts').innerText");

  // Live: the app runs again while the page shows its store; the launch count
  // rises on the page without a reload, and the page says what changed.
  browser.run("location.hash = '#/'");
  ASSERT_TRUE(browser.waitFor("document.querySelector('tr[data-store=\"quorvi.example\"] a')"));
  browser.run("document.querySelector('tr[data-store=\"quorvi.example\"] a').click()");
  ASSERT_TRUE(browser.waitFor("document.querySelector('tr[data-key=\"launches\"]')")) << browser.text("document.body.innerText");
  EXPECT_EQ(browser.text(keyCell("launches", 3)), "1");
  browser.run("window.loadedOnce = true");
  ASSERT_NE(runExampleApp(home, scratch.path()).find("launch count 2"), std::string::npos);
  EXPECT_TRUE(browser.waitFor(keyCell("launches", 3) + " === '2'", std::chrono::seconds(10)))
      << browser.text("document.body.innerText");
  EXPECT_EQ(browser.text("window.loadedOnce"), "true");  // the same page, not a reload
  EXPECT_TRUE(browser.waitFor("document.getElementById('change-list').innerText.includes('quorvi.example: changed launches')"))
      << browser.text("document.getElementById('changes').innerText");

  // Looking changed nothing: the damaged store is as it was; no key was written or logged.
  EXPECT_EQ(readFile(root + "/session.cache"), damagedBefore);
  for (const auto& [path, bytes] : snapshotFiles(scratch.path())) {
    if (path.find("chromium-profile") != std::string::npos) continue;
    EXPECT_EQ(bytes.find(kVaultKey), std::string::npos) << path;
    EXPECT_EQ(bytes.find(kWrongKey), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace quorvi::tools::serve
