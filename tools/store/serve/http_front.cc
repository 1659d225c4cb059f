/*
 * Accepts loopback HTTP connections, buffers each on a single polling thread until request_reader
 * reports a complete or refused request, and passes complete ones to worker threads through a
 * mutex-guarded queue. run() starts the workers, then loops: it polls the wake eventfd, the
 * listeners and every waiting connection, reads readable connections, accepts new ones, and
 * refuses with 408 those past their deadline. dispatch() moves the socket into a FrontRequest, so
 * the Connection later erased from waiting_ no longer owns it; the worker closes it after the
 * handler. stop() sets stopping_ and writes the eventfd so a waiting poll returns.
 */
#include "tools/store/serve/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvi::tools::serve {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked of each recv call, also given to each connection's buffer when it is constructed.
constexpr std::size_t kReadStep = 8192;
// Chunked framing may take more bytes than the body it carries; past this the
// request is refused whatever its framing.
constexpr std::size_t kFramingAllowance = 64 * 1024;
// A body ending in CRLF triggers at most 64 such scans; after that, a rescan waits until
// kRescanStep more bytes have arrived since the last scan.
constexpr std::size_t kRescansAtLineEnds = 64;
constexpr std::size_t kRescanStep = 4096;

std::string errnoText(int error) { return std::strerror(error); }

// Resetting to -1 makes a second call harmless and lets other code test fd >= 0 for "still open".
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A listening socket on `address`; -1 and errno on failure.
int listenOn(const sockaddr* address, socklen_t length, int family) {
  // Non-blocking so that accept and recv never stall the polling thread; close-on-exec keeps the
  // socket out of child processes.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  // SO_REUSEADDR lets a restarted view take its port while old connections
  // linger; unlike SO_REUSEPORT it never lets two listeners share a port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
      ::bind(fd, address, length) != 0 || ::listen(fd, 64) != 0) {
    // close() may change errno, so the cause of the failure is saved and restored for the caller's
    // message.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The port the kernel actually bound, needed when port 0 was asked for; -1 when getsockname fails.
int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// For a family other than IPv4 or IPv6, text becomes empty and port is left as it was.
void describeAddress(const sockaddr_storage& address, std::string& text, int& port) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer);
    port = ntohs(in6->sin6_port);
  }
  text = buffer;
}

// Reason phrases for the statuses the front sends itself; any other status gets "Error".
const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

}  // namespace

// One accepted connection whose request is not complete yet; received holds its raw bytes, and
// headSeen, scans, scannedSize and neededBytes decide when readFrom scans them again.
struct HttpFront::Connection {
  int fd = -1;
  Clock::time_point deadline;
  SecretBytes received{kReadStep};
  bool headSeen = false;
  std::size_t scans = 0;
  // Before the head is found, how many bytes have been searched for the blank line; afterwards,
  // the buffer size at the last scan.
  std::size_t scannedSize = 0;
  // The size the last incomplete scan said the buffer must reach; at 0 readFrom rescans at line
  // ends and at byte steps instead.
  std::size_t neededBytes = 0;
  bool continueSent = false;
  std::string peerAddress, localAddress;
  int peerPort = 0, localPort = 0;

  ~Connection() { closeFd(fd); }
};

// Shared by the polling thread and the workers: mutex guards requests and ending, and ready wakes
// one worker per dispatch and all of them at shutdown.
struct HttpFront::WorkQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::unique_ptr<FrontRequest>> requests;
  bool ending = false;
  std::vector<std::thread> workers;
};

HttpFront::HttpFront(FrontOptions options, Handler handler, RefusalHandler refused)
    : options_(options), handler_(std::move(handler)), refused_(std::move(refused)), queue_(std::make_unique<WorkQueue>()) {
  // When eventfd fails, wake_ stays negative and bind() then fails.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpFront::~HttpFront() {
  stop();
  closeFd(listen4_);
  closeFd(listen6_);
  closeFd(wake_);
}

bool HttpFront::bind(int port, std::string* error) {
  // Closes both listeners as well, so a failed bind leaves neither open.
  auto fail = [&](const std::string& address, int chosen, int errorNumber) {
    if (error != nullptr) *error = "cannot listen on " + address + ":" + std::to_string(chosen) + ": " + errnoText(errorNumber);
    closeFd(listen4_);
    closeFd(listen6_);
    return false;
  };
  if (wake_ < 0) return fail("127.0.0.1", port, errno);
  // With port 0 the kernel picks a port free on 127.0.0.1; another user may
  // hold it on [::1], so a few picks are tried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listen4_ = listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET);
    if (listen4_ < 0) return fail("127.0.0.1", port, errno);
    // Example: asking for port 0 may yield 41234; [::1] is then tried at 41234 and, if another
    // user holds it there, this IPv4 socket is closed and a new pick made, up to 20 times.
    const int chosen = boundPort(listen4_);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(chosen));
    v6.sin6_addr = in6addr_loopback;
    listen6_ = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, AF_INET6);
    if (listen6_ >= 0) {
      port_ = chosen;
      return true;
    }
    const int v6Error = errno;
    if (v6Error == EAFNOSUPPORT || v6Error == EADDRNOTAVAIL) {
      // No IPv6 loopback on this machine: nobody can take [::1] either.
      port_ = chosen;
      return true;
    }
    // An explicit port, or any error other than the port being taken, ends the attempt; only a
    // port the kernel picked is retried.
    if (port != 0 || v6Error != EADDRINUSE) return fail("[::1]", chosen, v6Error);
    // Closed before the next attempt opens a new IPv4 socket, so no descriptor is left behind.
    closeFd(listen4_);
  }
  return fail("[::1]", port, EADDRINUSE);
}

// Partial writes advance through bytes, and EAGAIN waits for POLLOUT only for the time left, so
// the whole answer is bounded by one deadline; MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE, and a zero return or any other error gives false.
bool HttpFront::sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // A poll timeout loops back; the next EAGAIN then finds no time left and returns false.
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

void HttpFront::stop() {
  // run() tests the flag after each poll; the eventfd write makes a poll that is waiting return at
  // once.
  stopping_ = true;
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void HttpFront::run() {
  WorkQueue& q = *queue_;
  {
    std::lock_guard lock(q.mutex);
    // ending must be false before the workers start, or they would return at once on an empty
    // queue.
    q.ending = false;
  }
  // At least one worker, even when options_.workers is 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.workers); ++i) {
    q.workers.emplace_back([this, &q] {
      for (;;) {
        std::unique_ptr<FrontRequest> request;
        {
          std::unique_lock lock(q.mutex);
          q.ready.wait(lock, [&] { return q.ending || !q.requests.empty(); });
          // Once ending is set, workers keep taking queued requests and return only when the queue
          // is empty.
          if (q.requests.empty()) return;
          request = std::move(q.requests.front());
          q.requests.pop_front();
        }
        // The write deadline starts when a worker picks the request up, not when it arrived.
        request->writeDeadline = Clock::now() + options_.writeTimeout;
        handler_(*request);
        // The body is wiped as soon as the handler returns; shutdown then close ends the
        // connection after the answer.
        request->scan.body.wipe();
        ::shutdown(request->fd, SHUT_WR);
        closeFd(request->fd);
      }
    });
  }

  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear();
    // The eventfd always sits at index 0, so the listeners occupy indices 1 to firstConnection -
    // 1.
    fds.push_back({wake_, POLLIN, 0});
    if (listen4_ >= 0) fds.push_back({listen4_, POLLIN, 0});
    if (listen6_ >= 0) fds.push_back({listen6_, POLLIN, 0});
    const std::size_t firstConnection = fds.size();
    // With no connection waiting, poll returns at least every 60 s; otherwise it returns by the
    // nearest connection deadline.
    Clock::time_point nearest = Clock::now() + std::chrono::seconds(60);
    for (const auto& c : waiting_) {
      fds.push_back({c->fd, POLLIN, 0});
      nearest = std::min(nearest, c->deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
    // The extra millisecond covers the truncation to whole milliseconds, so poll does not wake
    // just before a deadline it must catch.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait) + 1));
    if (ready < 0 && errno != EINTR) break;
    if (stopping_) break;

    // Reads first, over the connections polled; accepted ones join after.
    std::vector<Connection*> readable;
    for (std::size_t i = firstConnection; i < fds.size(); ++i) {
      // Entries from firstConnection on match waiting_ by index; they are collected before
      // acceptFrom runs, because accepting may append to or erase from waiting_.
      if (fds[i].revents != 0) readable.push_back(waiting_[i - firstConnection].get());
    }
    for (Connection* c : readable) readFrom(*c);
    for (std::size_t i = 1; i < firstConnection; ++i) {
      if (fds[i].revents & POLLIN) acceptFrom(fds[i].fd);
    }

    const auto now = Clock::now();
    for (auto& c : waiting_) {
      // fd < 0 skips connections closed or dispatched earlier in this round.
      if (c->fd >= 0 && now >= c->deadline) {
        // The partial bytes are scanned so that the refusal handler sees whatever arrived.
        ScannedRequest scan = scanRequest(c->received.view(), options_.limits);
        refuseConnection(*c, scan, 408,
                         "no complete request within " + std::to_string(options_.requestDeadline.count()) + " ms");
      }
    }
    // Closed and dispatched connections both have fd -1, so dropping them here closes nothing a
    // second time.
    std::erase_if(waiting_, [](const std::unique_ptr<Connection>& c) { return c->fd < 0; });
  }

  // Destroying the waiting connections closes their sockets without an answer.
  waiting_.clear();
  {
    std::lock_guard lock(q.mutex);
    q.ending = true;
  }
  q.ready.notify_all();
  for (std::thread& worker : q.workers) worker.join();
  q.workers.clear();
  // Requests still queued after the workers have ended are closed unanswered.
  for (auto& request : q.requests) closeFd(request->fd);
  q.requests.clear();
}

// Accepts until the listener has no connection pending.
void HttpFront::acceptFrom(int listenFd) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: all taken; other errors: the next poll tries again
    // Every deadline is arrival plus the same requestDeadline, so the earliest deadline marks the
    // connection that arrived first.
    if (waiting_.size() >= options_.maxWaiting) {
      // Make room by closing the connection that has waited longest.
      auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
      // Empty, since the evicted connection's bytes are not scanned.
      ScannedRequest none;
      refuseConnection(**oldest, none, 408, "too many connections without a complete request; the oldest was closed");
      waiting_.erase(oldest);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->deadline = Clock::now() + options_.requestDeadline;
    describeAddress(peer, c->peerAddress, c->peerPort);
    sockaddr_storage local{};
    length = sizeof local;
    // When getsockname fails, localAddress stays empty and localPort stays 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) describeAddress(local, c->localAddress, c->localPort);
    waiting_.push_back(std::move(c));
  }
}

void HttpFront::readFrom(Connection& c) {
  // Caps buffered bytes at the head and body limits plus the framing allowance; with limits of
  // 16384 and 1048576, the cap is 16384 + 1048576 + 65536 = 1130496.
  const std::size_t rawLimit = options_.limits.headBytes + options_.limits.bodyBytes + kFramingAllowance;
  bool closed = false;
  for (;;) {
    const std::size_t before = c.received.size();
    if (before >= rawLimit) break;
    const std::size_t step = std::min(kReadStep, rawLimit - before);
    // The buffer grows by step, recv writes into the new tail, and truncate keeps only what
    // arrived; n <= 0 adds nothing.
    c.received.reserveMore(step);
    c.received.resizeWithinReservation(before + step);
    const ssize_t n = ::recv(c.fd, c.received.data() + before, step, 0);
    c.received.truncate(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // No more data for now; the connection keeps waiting.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed = true;  // the peer ended the connection, or it failed
    break;
  }
  const std::string_view received = c.received.view();

  bool scanNow = false;
  if (!c.headSeen) {
    // The search starts 3 bytes before the end of what was already searched, so a blank line split
    // across reads is still found: after 100 bytes, the next search starts at 97.
    c.headSeen = received.find("\r\n\r\n", c.scannedSize >= 3 ? c.scannedSize - 3 : 0) != std::string_view::npos;
    // A head past the limit is scanned anyway so that the reader can refuse it.
    scanNow = c.headSeen || received.size() > options_.limits.headBytes;
    if (!c.headSeen) c.scannedSize = received.size();
  } else if (c.neededBytes > 0) {
    // With a known total size, nothing is scanned until the buffer reaches it.
    scanNow = received.size() >= c.neededBytes;
  } else {
    // A chunked body ends with an empty line; scans are spaced so that a body
    // dripped in tiny pieces costs no more than a few scans of its bytes.
    scanNow = (received.ends_with("\r\n") && c.scans < kRescansAtLineEnds) ||
              received.size() >= c.scannedSize + kRescanStep || received.size() >= rawLimit;
  }
  if (scanNow) {
    ++c.scans;
    c.scannedSize = received.size();
    ScannedRequest scan = scanRequest(received, options_.limits);
    switch (scan.outcome) {
      case ScannedRequest::Outcome::kComplete:
        // Returning here skips the closing below: the socket now belongs to a worker, or the
        // refusal has closed it.
        dispatch(c, std::move(scan));
        return;
      case ScannedRequest::Outcome::kRefused:
        refuseConnection(c, scan, scan.status, scan.why);
        return;
      case ScannedRequest::Outcome::kIncomplete:
        c.neededBytes = scan.neededBytes;
        // A request still incomplete at the byte cap can never finish, since no more bytes are
        // read.
        if (received.size() >= rawLimit) {
          refuseConnection(c, scan, 413, "the request passes " + std::to_string(rawLimit) + " bytes with its framing");
          return;
        }
        // Sent at most once; a failed send is ignored and the request deadline still applies.
        if (scan.expectsContinue && !c.continueSent) {
          c.continueSent = true;
          (void)sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + options_.writeTimeout);
        }
        break;
    }
  }
  // A peer that ends the connection before a complete request gets no answer, and the refusal
  // handler is not told.
  if (closed) {
    c.received.wipe();
    closeFd(c.fd);
  }
}

void HttpFront::refuseConnection(Connection& c, const ScannedRequest& scan, int status, const std::string& why) {
  // A connection that never sent a byte is no request: browsers open such
  // connections ahead of need and let them go.
  if (refused_ && !c.received.empty()) refused_(scan, status, why);
  // Example: status 408 with why "no data" gives the body "Request Timeout: no data.\n".
  std::string body = std::string(statusText(status)) + ": " + why + ".\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  // A 405 answer lists the methods that are allowed.
  if (status == 405) answer += "Allow: GET, HEAD, POST\r\n";
  answer += "\r\n" + body;
  // Best effort and without waiting: the connection is closed either way.
  (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.fd, SHUT_WR);
  // Leaves fd at -1, which is how run() knows to drop the connection from waiting_.
  c.received.wipe();
  closeFd(c.fd);
}

// The queue size is checked and the request pushed under one lock, so maxQueued holds while
// workers pop concurrently.
void HttpFront::dispatch(Connection& c, ScannedRequest scan) {
  WorkQueue& q = *queue_;
  auto request = std::make_unique<FrontRequest>();
  request->scan = std::move(scan);
  request->peerAddress = c.peerAddress;
  request->peerPort = c.peerPort;
  request->localAddress = c.localAddress;
  request->localPort = c.localPort;
  {
    std::lock_guard lock(q.mutex);
    if (q.requests.size() >= options_.maxQueued) {
      request->scan.body.wipe();
      refuseConnection(c, request->scan, 503, "the view is busy; try again");
      return;
    }
    request->fd = c.fd;
    // The socket now belongs to the request; with c.fd at -1, neither the Connection's destructor
    // nor run()'s cleanup closes it.
    c.fd = -1;
    q.requests.push_back(std::move(request));
  }
  c.received.wipe();
  // Called after the lock is released; one worker wakes for the new request.
  q.ready.notify_one();
}

}  // namespace quorvi::tools::serve
