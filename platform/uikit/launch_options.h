#pragma once
// The launch options: what the system tells the application about why it was
// launched. They are handed around as one shared, immutable object so that
// "passed unchanged" can be checked by identity; absent options are nullptr.

#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/url.h"
#include "platform/uikit/user_activity.h"

namespace quorvi::uikit {

// The entry for an activity that launched the application: its type and the
// activity itself.
struct UserActivityDictionary {
  std::string activityType;
  UserActivity activity;
};

struct LaunchOptions {
  // The URL the application was opened with (a custom-scheme link).
  std::optional<Url> url;
  // The activity the application was launched to continue (a universal link).
  std::optional<UserActivityDictionary> userActivityDictionary;
};

using LaunchOptionsPtr = std::shared_ptr<const LaunchOptions>;

// Launch options holding only `url`.
[[nodiscard]] inline LaunchOptionsPtr launchOptionsWithUrl(Url url) {
  auto options = std::make_shared<LaunchOptions>();
  options->url = std::move(url);
  return options;
}

// Launch options holding only the continued `activity`.
[[nodiscard]] inline LaunchOptionsPtr launchOptionsWithActivity(UserActivity activity) {
  auto options = std::make_shared<LaunchOptions>();
  std::string type = activity.activityType;
  options->userActivityDictionary = UserActivityDictionary{std::move(type), std::move(activity)};
  return options;
}

}  // namespace quorvi::uikit
