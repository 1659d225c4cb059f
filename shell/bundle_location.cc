/*
 * Resolves the bundle's resource URL and picks the initial link out of launch options, preferring
 * the launch URL over a web-browsing activity's page URL.
 */
#include "shell/bundle_location.h"

namespace quorvi::shell {

std::optional<uikit::Url> getBundleURL(const uikit::Bundle& bundle) {
  return bundle.urlForResource(kBundleResourceName, kBundleResourceExtension);
}

std::optional<uikit::Url> getBundleURL() { return getBundleURL(*uikit::Bundle::main()); }

std::optional<std::string> initialLinkFrom(const uikit::LaunchOptionsPtr& options) {
  if (!options) return std::nullopt;
  if (options->url) return options->url->absoluteString();
  if (const auto& entry = options->userActivityDictionary) {
    // Any other activity type, or a browsing activity without a page URL, falls through to
    // nullopt.
    if (entry->activityType == uikit::kActivityTypeBrowsingWeb && entry->activity.webpageUrl) {
      return entry->activity.webpageUrl->absoluteString();
    }
  }
  return std::nullopt;
}

}  // namespace quorvi::shell
