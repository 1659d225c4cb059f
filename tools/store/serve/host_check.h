#pragma once
// Which requests the web view answers. The server listens on 127.0.0.1 only,
// but a page on another site can still make the browser send requests there:
// through a host name that resolves to 127.0.0.1 (the Host header then names
// that site) or through a form posted across sites (the Origin header names it).
// Both are refused, so only a page the view served itself can read a container.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace quorvi::tools::serve {

// True when `host` (a Host header) is "127.0.0.1:<port>" or "localhost:<port>"
// (the name in any case) for the port the server is bound to. A missing port,
// another port, an IPv6 or other address, or any other name is refused.
[[nodiscard]] bool isLoopbackHost(std::string_view host, int port);

// True when `origin` (an Origin header, absent when the browser sent none) is
// absent, or is "http://127.0.0.1:<port>" or "http://localhost:<port>".
[[nodiscard]] bool isOwnOrigin(const std::optional<std::string>& origin, int port);

}  // namespace quorvi::tools::serve
