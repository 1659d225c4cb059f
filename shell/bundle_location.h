#pragma once
// Where the application bundle lies: the resource "main" of type "jsbundle" in
// the main bundle.

#include <optional>
#include <string_view>

#include "platform/uikit/bundle.h"
#include "platform/uikit/launch_options.h"
#include "platform/uikit/url.h"

namespace quorvi::shell {

inline constexpr std::string_view kBundleResourceName = "main";
inline constexpr std::string_view kBundleResourceExtension = "jsbundle";

// The file URL of main.jsbundle in `bundle`, or nullopt when there is none.
// Worked out anew on every call; nothing is cached.
[[nodiscard]] std::optional<uikit::Url> getBundleURL(const uikit::Bundle& bundle);
// The same for the main bundle.
[[nodiscard]] std::optional<uikit::Url> getBundleURL();

// The answer to the bundle's initial-link query, from the launch options: the
// launch URL's text when there is one; otherwise, for a continued web-browsing
// activity, its web page URL's text; otherwise nullopt.
[[nodiscard]] std::optional<std::string> initialLinkFrom(const uikit::LaunchOptionsPtr& options);

}  // namespace quorvi::shell
