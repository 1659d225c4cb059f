#pragma once
// The web view's HTTP server: the embedded page and a small JSON interface over
// a ContainerModel, on 127.0.0.1 only.
//
//   GET  /                         the page (and /app.js, /style.css)
//   GET  /api/overview             every store and string storage folder with its summary
//   POST /api/store/<id>/keys      one page of a store's keys with their readings;
//                                  body {"offset", "limit", "search", "encryptionKey"}
//   POST /api/store/<id>/value     one value in full; body {"name", "encryptionKey"}
//   GET  /api/strings/<id>?offset=&limit=&search=   one page of a string storage folder
//   GET  /api/changes?after=N      what changed since change N
//
// Every request whose Host header is not this server's loopback address and
// port, or whose Origin is another site, is refused with 403. A store's key
// travels only in a POST body; it is never logged, kept or written.
//
// Thread-safety: start() and stop() from one thread; requests are served on the
// library's worker threads.

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/store/serve/container_model.h"

namespace httplib {
class Server;
}

namespace quorvi::tools::serve {

struct ServeOptions {
  ContainerPlaces places;
  int port = 0;                  // 0: any free port
  std::ostream* log = nullptr;   // refused requests, one line each; nullptr: quiet
};

class WebServer {
 public:
  explicit WebServer(ServeOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds 127.0.0.1 at the port and looks at the container once. False, with
  // `error` naming the address and the reason, when the port cannot be bound.
  [[nodiscard]] bool bind(std::string* error);
  // The bound port (after bind()).
  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>/".
  [[nodiscard]] std::string url() const;

  // Serves until stop(); blocks.
  void run();
  // run() on a thread of its own; returns once the server accepts connections.
  void start();
  // Stops serving and joins the thread of start().
  void stop();

 private:
  void installRoutes();

  ServeOptions options_;
  ContainerModel model_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex logMutex_;  // one refused-request line at a time
};

}  // namespace quorvi::tools::serve
