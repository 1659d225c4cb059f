#pragma once
// The web view's server in this process for the tests that talk to it over
// real sockets: a container with a few stores (serve_test_support.h), the
// server on a free port, and requests sent as its own page sends them.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/serve/serve_test_support.h"
#include "tools/store/serve/web_server.h"

namespace quorvi::tools::serve::testing {

inline rapidjson::Document parseJson(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  return document;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvstore::setLogThreshold(3);
    makeContainer(home_.path());
  }

  void startServer(std::vector<fs::path> extraRoots = {}) {
    ServeOptions options;
    options.places.home = home_.path();
    options.places.extraRoots = std::move(extraRoots);
    options.log = &log_;
    options.keyRetryDelay = keyRetryDelay_;
    options.front = front_;
    options.refreshInterval = refreshInterval_;
    options.beforeInspect = beforeInspect_;
    server_ = std::make_unique<WebServer>(std::move(options));
    std::string error;
    ASSERT_TRUE(server_->bind(&error)) << error;
    server_->start();
    port_ = server_->port();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  // A request as the view's own page sends it: with the access cookie.
  HttpReply call(const std::string& method, const std::string& target, const std::string& host,
                 const std::string& body = {}, const std::string& origin = {}) {
    return request(port_, method, target, host, body, origin, server_->accessCookie());
  }

  // The id the overview gives the store `identifier` ("" when not listed).
  std::string storeId(const std::string& identifier) {
    const HttpReply reply = call("GET", "/api/overview", ownHost(port_));
    const rapidjson::Document overview = parseJson(reply.body);
    for (const auto& root : overview["roots"].GetArray()) {
      for (const auto& store : root["stores"].GetArray()) {
        if (identifier == store["identifier"].GetString()) return store["id"].GetString();
      }
    }
    return {};
  }

  // The server's options before startServer(); the defaults suit most tests.
  test_support::TempDir home_;
  std::ostringstream log_;
  std::chrono::milliseconds keyRetryDelay_{0};
  FrontOptions front_;
  std::chrono::milliseconds refreshInterval_{300};
  InspectHook beforeInspect_;
  std::unique_ptr<WebServer> server_;
  int port_ = 0;
};

}  // namespace quorvi::tools::serve::testing
