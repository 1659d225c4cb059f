#include "tools/store/serve/host_check.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvi::tools::serve {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool isLoopbackHost(std::string_view host, int port) {
  // Splitting at the last colon makes "[::1]:8080" give the name "[::1]", which is refused; a port
  // written "08080" differs from to_string(8080) and is refused too.
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

bool isOwnOrigin(const std::optional<std::string>& origin, int port) {
  if (!origin) return true;
  constexpr std::string_view kScheme = "http://";
  if (origin->size() <= kScheme.size() || !equalsIgnoringCase(std::string_view(*origin).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return isLoopbackHost(std::string_view(*origin).substr(kScheme.size()), port);
}

}  // namespace quorvi::tools::serve
