#pragma once
// The web view's front door: the listening sockets and the reading of each
// request, before a worker thread sees it.
//
// It listens on 127.0.0.1 and on [::1] at the same port (a name such as
// "localhost" may lead a browser to either, and a port held on only one of
// them could be taken on the other by another user), without SO_REUSEPORT, so
// that a port another program or another view holds is an error.
//
// One thread reads every connection without blocking until its request is
// complete (request_reader.h bounds it) and hands only complete requests to
// the workers; a connection that has not sent a complete request within the
// deadline is closed, and when too many are waiting the oldest is closed to
// make room. So idle and slow connections cost a little memory each and never
// a worker, and the page of the person using the view stays answered.
//
// Thread-safety: bind() before run(); run() on one thread; stop() from any.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tools/store/serve/request_reader.h"

namespace quorvi::tools::serve {

struct FrontOptions {
  RequestLimits limits;
  // From the connection's arrival to its complete request.
  std::chrono::milliseconds requestDeadline{10'000};
  // For writing one answer.
  std::chrono::milliseconds writeTimeout{5'000};
  std::size_t workers = 4;
  // Connections whose request is not complete yet.
  std::size_t maxWaiting = 256;
  // Complete requests waiting for a worker; past this the answer is 503.
  std::size_t maxQueued = 64;
};

// A complete request on its way to a worker.
struct FrontRequest {
  int fd = -1;  // the connection, closed by the front after the handler
  ScannedRequest scan;
  std::string peerAddress;
  int peerPort = 0;
  std::string localAddress;
  int localPort = 0;
  std::chrono::steady_clock::time_point writeDeadline{};
};

class HttpFront {
 public:
  // Answers one complete request on a worker thread, writing to request.fd.
  using Handler = std::function<void(FrontRequest& request)>;
  // Told of each request the front refused or dropped (status 408 for a
  // deadline, 503 for a full queue), on the front's thread; not of
  // connections closed before they sent anything.
  using RefusalHandler = std::function<void(const ScannedRequest& scan, int status, const std::string& why)>;

  HttpFront(FrontOptions options, Handler handler, RefusalHandler refused);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Listens on 127.0.0.1 and [::1] at `port` (0: a free port both have). False,
  // with `error` naming the address and the reason, when a port cannot be held
  // (on [::1] only when the machine has IPv6 loopback).
  [[nodiscard]] bool bind(int port, std::string* error);
  [[nodiscard]] int port() const { return port_; }
  // Whether [::1] is held too.
  [[nodiscard]] bool holdsIpv6Loopback() const { return listen6_ >= 0; }

  // Serves until stop(); then ends the workers after their current request.
  void run();
  // Makes run() return; callable from any thread, also before run().
  void stop();

  // Writes `bytes` to the non-blocking socket `fd` until `deadline`; false
  // when the peer is gone or too slow.
  static bool sendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

 private:
  struct Connection;
  struct WorkQueue;

  void acceptFrom(int listenFd);
  void readFrom(Connection& c);
  void refuseConnection(Connection& c, const ScannedRequest& scan, int status, const std::string& why);
  void dispatch(Connection& c, ScannedRequest scan);

  FrontOptions options_;
  Handler handler_;
  RefusalHandler refused_;
  int listen4_ = -1;
  int listen6_ = -1;
  int wake_ = -1;  // an eventfd that stop() writes
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<WorkQueue> queue_;
  std::vector<std::unique_ptr<Connection>> waiting_;
};

}  // namespace quorvi::tools::serve
