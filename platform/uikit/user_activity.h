#pragma once
// A user activity that the system continues in the application, such as a web
// link opened in the application (a universal link).

#include <optional>
#include <string>

#include "platform/uikit/url.h"

namespace quorvi::uikit {

// The activity type of a web page opened in the application.
inline constexpr std::string_view kActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

struct UserActivity {
  std::string activityType;
  // The web page, for activities of type kActivityTypeBrowsingWeb.
  std::optional<Url> webpageUrl;

  // A web-browsing activity for `url`.
  [[nodiscard]] static UserActivity browsingWeb(Url url) {
    return UserActivity{std::string(kActivityTypeBrowsingWeb), std::move(url)};
  }
};

}  // namespace quorvi::uikit
