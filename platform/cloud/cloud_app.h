#pragma once
// The cloud backend client suite of the desktop host: its default app,
// configured once at launch from the configuration resource "GoogleService-Info"
// (a property list) in the main bundle.
//
// A missing or unreadable resource is fatal: configure() hands a message to the
// termination handler, which by default writes it to stderr and ends the process
// with exit status 1. Tests install a handler that throws instead.
//
// When configured, the suite's authentication component intercepts the
// application's link callbacks (it sees each URL and user activity before the
// application delegate does) unless Info.plist switches the interception off
// through "FirebaseAppDelegateProxyEnabled" or
// "GoogleUtilitiesAppDelegateProxyEnabled": each counts as on unless its value
// is a boolean or number equal to false.
//
// Thread-safety: configure() runs on the main thread; the accessors may be
// called from any thread afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uikit/application.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/value.h"

namespace quorvi::cloud {

inline constexpr std::string_view kConfigurationResourceName = "GoogleService-Info";
inline constexpr std::string_view kConfigurationResourceType = "plist";
inline constexpr std::string_view kProxyEnabledKey = "FirebaseAppDelegateProxyEnabled";
inline constexpr std::string_view kUtilitiesProxyEnabledKey =
    "GoogleUtilitiesAppDelegateProxyEnabled";

// Ends the process after a fatal configuration failure. Must not return; if it
// does, configure() aborts.
using TerminationHandler = std::function<void(const std::string& message)>;

// The default handler: the message on stderr, then exit status 1.
[[noreturn]] void terminateProcess(const std::string& message);

// What the suite saw of the link callbacks it intercepted.
class LinkInterception final : public uikit::LinkInterceptor {
 public:
  bool openUrl(uikit::Application& application, const uikit::Url& url,
               const uikit::Dictionary& options) override;
  bool continueUserActivity(uikit::Application& application,
                            const uikit::UserActivity& activity) override;
  [[nodiscard]] int interceptedCount() const { return intercepted_; }

 private:
  int intercepted_ = 0;
};

// Whether Info.plist leaves the link interception on.
[[nodiscard]] bool linkInterceptionEnabled(const uikit::Dictionary& info);

class CloudApp {
 public:
  // The configured default app: the resource's entries.
  [[nodiscard]] const uikit::Dictionary& options() const { return options_; }
  // The resource's text entry `key`, if any (e.g. "PROJECT_ID").
  [[nodiscard]] std::optional<std::string> option(std::string_view key) const;
  // The interception installed at configuration, or null when switched off.
  [[nodiscard]] const std::shared_ptr<LinkInterception>& linkInterception() const {
    return interception_;
  }

  // Configures the default app from `bundle`, installing the link interception
  // into `application` (when not null and not switched off). A second call keeps
  // the first configuration. Calls `terminate` when the resource is missing,
  // unreadable or not a dictionary.
  static void configure(const uikit::Bundle& bundle, uikit::Application* application,
                        const TerminationHandler& terminate);
  // The single configuration call of the launch: the main bundle, the running
  // application and the default termination handler.
  static void configure();

  // The default app; null before configure().
  [[nodiscard]] static std::shared_ptr<const CloudApp> defaultApp();
  // Forgets the default app; for tests.
  static void resetForTesting();

 private:
  uikit::Dictionary options_;
  std::shared_ptr<LinkInterception> interception_;
};

}  // namespace quorvi::cloud
