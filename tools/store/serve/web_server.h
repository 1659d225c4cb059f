#pragma once
// The web view's HTTP server: the embedded page and a small JSON interface over
// a ContainerModel, on the loopback addresses only.
//
//   GET  /?token=T                 sets the access cookie and sends the browser to /
//   GET  /                         the page (and /app.js, /style.css)
//   GET  /api/overview             every store and string storage folder with its summary
//   POST /api/store/<id>/keys      one page of a store's keys with their readings;
//                                  body {"offset", "limit", "search", "encryptionKey"}
//   POST /api/store/<id>/value     one part of one value; body {"name", "offset", "limit", "encryptionKey"}
//   GET  /api/strings/<id>?offset=&limit=&search=   one page of a string storage folder
//   GET  /api/changes?after=N      what changed since change N
//
// Every request must carry the access token (access_token.h): the address
// the server prints holds it, and the answer to that address keeps it in a
// cookie; without it the answer is 403. Requests whose Host header is not this
// server's loopback address and port, whose Origin is another site, or that a
// browser marks as sent from another site (Sec-Fetch-Site), are refused with
// 403 too. A wrong store key delays the next key tried on that store.
//
// A store's key travels only in a POST body; it is never logged, kept or
// written, and the request body, the key and the deciphered values are wiped
// when the answer is done.
//
// Requests are read and bounded by the front door (http_front.h) and routed
// by cpp-httplib.
//
// Thread-safety: bind(), start() and stop() from one thread; requests are
// served on the front's worker threads.

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/store/serve/access_token.h"
#include "tools/store/serve/container_model.h"
#include "tools/store/serve/http_front.h"
#include "tools/store/serve/log_text.h"

namespace quorvi::tools::serve {

struct ServeOptions {
  ContainerPlaces places;
  int port = 0;                  // 0: any free port
  std::ostream* log = nullptr;   // refused requests, one line each (summarised when many); nullptr: quiet
  FrontOptions front;            // bounds on requests and connections
  // After a wrong store key, the next key for that store is refused (429) for
  // this long, doubled with each wrong key in a row up to 32 times as long.
  std::chrono::milliseconds keyRetryDelay{1000};
  // How often a request may make the view look at the files again.
  std::chrono::milliseconds refreshInterval{300};
  // Called before each inspection of a store (tests).
  InspectHook beforeInspect;
};

class WebServer {
 public:
  explicit WebServer(ServeOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Makes the access token, binds 127.0.0.1 and [::1] at the port and looks at
  // the container once. False, with `error` naming the address and the reason,
  // when the port cannot be held.
  [[nodiscard]] bool bind(std::string* error);
  // The bound port (after bind()).
  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>/?token=<token>": the address to open.
  [[nodiscard]] std::string url() const;
  // "<cookie name>=<token>", as a browser sends it after opening url().
  [[nodiscard]] std::string accessCookie() const;

  // Serves until stop(); blocks.
  void run();
  // run() on a thread of its own; returns once the server accepts connections.
  void start();
  // Stops serving and joins the thread of start().
  void stop();

 private:
  class Router;
  void installRoutes();
  void answer(FrontRequest& request);
  void refused(const std::string& method, const std::string& target, const std::string& why);

  // Wrong keys in a row per store, and when the next key may be tried.
  struct KeyAttempts {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point notBefore{};
  };

  ServeOptions options_;
  ContainerModel model_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpFront> front_;
  std::optional<AccessToken> token_;
  int port_ = -1;
  std::thread thread_;
  RefusalLog log_;
  std::mutex attemptsMutex_;
  std::map<std::string, KeyAttempts> attempts_;
};

}  // namespace quorvi::tools::serve
