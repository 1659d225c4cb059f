#pragma once
// Shared by the web view's suites: a container with a few stores, raw HTTP
// requests (so that every header, the Host header included, is exactly what the
// test wrote), and a byte-for-byte picture of a folder for "nothing changed".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "kvstore/store_registry.h"
#include "stringstore/string_storage.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::tools::serve::testing {

namespace fs = std::filesystem;

inline constexpr const char* kVaultKey = "correct horse 16";
inline constexpr const char* kWrongKey = "not the vault key";

// Every regular file under `dir` with its bytes.
inline std::map<std::string, std::string> snapshotFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Adds to the container `home`: Documents/kv/settings (one value of each kind,
// "volume" written 61 times),
// Documents/kv/vault (encrypted with kVaultKey), and a string storage folder
// with a short JSON value in the manifest and a long value in its own file.
inline void makeContainer(const fs::path& home) {
  const std::string root = (home / "Documents" / "kv").string();
  {
    auto settings = kvstore::testing::openStore(root, "settings");
    EXPECT_TRUE(settings->setBoolean("dark mode", true));
    // Sixty older volumes: dead records a trim would drop.
    for (int step = 0; step < 60; ++step) EXPECT_TRUE(settings->setNumber("volume", step / 60.0));
    EXPECT_TRUE(settings->setNumber("volume", 0.75));
    EXPECT_TRUE(settings->setString("user name", "Ada Lovelace"));
    const std::vector<std::uint8_t> token = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_TRUE(settings->setBuffer("token", token));
  }
  {
    auto vault = kvstore::testing::openStore(root, "vault", kvstore::StoreMode::kSingleProcess, 0,
                                             std::string(kVaultKey));
    EXPECT_TRUE(vault->setString("secret", "launch codes"));
  }
  stringstore::StorageOptions options;
  options.directory = home / "Library" / "Application Support" / "com.example.quorvi" / "QRVStringStorage_V1";
  options.backupExclusion = stringstore::BackupExclusion::kLeaveAlone;
  options.shared = std::make_shared<stringstore::SharedState>();
  stringstore::StringStorage storage(std::move(options));
  rapidjson::Document pairs;
  const std::string longValue(3000, 'x');
  const std::string text = R"([["profile","{\"name\":\"Ada\",\"langs\":[\"en\",\"fr\"]}"],["journal",")" + longValue + R"("]])";
  pairs.Parse(text.c_str());
  const rapidjson::Document result = storage.multiSet(pairs);
  EXPECT_TRUE(result[0].IsNull());
}

struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// Sends `request` (the whole request text) to 127.0.0.1:`port` and reads the
// reply until the server closes the connection.
inline HttpReply sendRaw(int port, const std::string& request) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t split = raw.find("\r\n\r\n");
  reply.headers = raw.substr(0, split);
  if (split != std::string::npos) reply.body = raw.substr(split + 4);
  if (raw.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

// A request with the given Host header (and an Origin and a Cookie header when not empty).
inline HttpReply request(int port, const std::string& method, const std::string& target, const std::string& host,
                         const std::string& body = {}, const std::string& origin = {}, const std::string& cookie = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!origin.empty()) text += "Origin: " + origin + "\r\n";
  if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
  if (method != "GET") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  return sendRaw(port, text);
}

inline std::string ownHost(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace quorvi::tools::serve::testing
