#pragma once
// The attribution SDK of the desktop host. It has no attribution service to talk
// to; it keeps the contract the host relies on:
//
// - Deep links. Every URL given to handleUrlSchemeDeeplink() and the web page URL
//   of every web-browsing activity given to handleUserActivity() is reported, as
//   its text unchanged, to the deep-link callback, provided it is a link of this
//   application (see LinkFilter). After getInstance() a URL among the launch
//   options, or the web page URL of a web-browsing activity among them, is
//   reported the same way.
// - Attribution. After getInstance() one attribution result is reported to the
//   attribution callback:
//     {"attributedChannel": "desktop", "attributedCampaign": "", "isOrganic": true,
//      "appName": <the app name given to getInstance, or "">}
// - Reports are never made inside the call that causes them: they are handed to
//   the executor given at construction (the host gives its main queue). A report
//   that finds no callback installed waits until one is installed, then goes out
//   through the executor again.
// - Dropped links. A URL or activity that is not reported as a deep link is
//   logged at info level (4) with the reason, as
//   "[I] <AirBridge> dropped <link>: <reason>" (the link masked as below).
// - Logging. Every call is logged at debug level (5) through quorvi::log, as
//   "[D] <AirBridge> <call>". A line is written when its level is at most the
//   SDK's log level (setLogLevel(), floored by Options::minimumLogLevel). The app
//   token, the signature secret and the push token are never written; links are
//   written with user information, query and fragment masked; user data is
//   written only as present or nil.
//
// Thread-safety: all calls may come from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sdk/air_bridge.h"

namespace quorvi::sdk {

// Runs a task later, on some thread; the SDK's reports go through it.
using Executor = std::function<void(std::function<void()> task)>;

// Which links are this application's. With both lists empty every link is.
// Otherwise a link is when its scheme is one of `schemes` (compared without regard
// to case), or when it is an http or https link whose host is one of `domains`
// or a subdomain of one.
struct LinkFilter {
  std::vector<std::string> schemes;
  std::vector<std::string> domains;

  [[nodiscard]] bool accepts(const uikit::Url& url) const { return !rejection(url); }
  // Why `url` is not a link of this application, or nullopt when it is.
  [[nodiscard]] std::optional<std::string> rejection(const uikit::Url& url) const;
  // The filter named by the attribution configuration's desktop keys
  // "linkSchemes" and "linkDomains" (each a text or an array of texts); keys the
  // bridge itself ignores. A null configuration gives the accept-all filter.
  [[nodiscard]] static LinkFilter fromConfiguration(const Dictionary* configuration);
};

class DesktopAirBridge final : public AirBridge {
 public:
  struct Options {
    // Required: where reports are delivered.
    Executor executor;
    LinkFilter linkFilter;
    // The device identifier; a random version-4 UUID when empty.
    std::string deviceUuid;
    // A floor under the log level set by setLogLevel(), for debugging the host.
    int minimumLogLevel = 0;
  };

  // Throws std::invalid_argument when `options.executor` is empty.
  explicit DesktopAirBridge(Options options);
  ~DesktopAirBridge() override;

  void setSessionTimeout(std::int64_t milliseconds) override;
  void setAutoStartTrackingEnabled(bool enabled) override;
  void setIsUserInfoHashed(bool hashed) override;
  void setIsTrackAirbridgeDeeplinkOnly(bool only) override;
  void setIsFacebookDeferredAppLinkEnabled(bool enabled) override;
  void setSdkSignatureSecret(const std::string& secretId, const std::string& secret) override;
  void setLogLevel(int level) override;
  void getInstance(const std::optional<std::string>& appToken,
                   const std::optional<std::string>& appName,
                   const uikit::LaunchOptionsPtr& launchOptions) override;
  Deeplink& deeplink() override;
  Setting& setting() override;
  State& state() override;
  Placement& placement() override;
  std::unique_ptr<ABInAppEvent> makeInAppEvent() override;
  std::string deviceUuid() override;
  void startTracking() override;
  void registerPushToken(std::span<const std::uint8_t> token) override;

  // The SDK's current log level.
  [[nodiscard]] int logLevel() const;

  class Shared;

 private:
  class Objects;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Objects> objects_;
};

}  // namespace quorvi::sdk
