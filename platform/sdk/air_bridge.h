#pragma once
// The attribution SDK as the host sees it: the `AirBridge` class with its class
// calls and the objects it hands out (deep link, setting, state, placement), and
// the in-app event `ABInAppEvent`.
//
// An implementation is installed process-wide with AirBridge::setShared(); code
// that can take the SDK as a parameter does so, so that tests can give it a
// RecordingAirBridge.
//
// Thread-safety: every call may be made from any thread; implementations lock
// as needed. Callbacks are invoked on a thread of the implementation's choosing
// (never inside the call that installs them).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/uikit/launch_options.h"
#include "platform/uikit/url.h"
#include "platform/uikit/user_activity.h"
#include "platform/uikit/value.h"

namespace quorvi::sdk {

using uikit::Dictionary;

// Receives the attribution result of the install.
using AttributionCallback = std::function<void(const Dictionary& attribution)>;
// Receives each deep link as text.
using DeeplinkCallback = std::function<void(const std::string& deeplink)>;
// Completion of a placement report; may be empty.
using PlacementCompletion = std::function<void(bool succeeded)>;

// `AirBridge`'s `deeplink` object.
class Deeplink {
 public:
  virtual ~Deeplink() = default;
  // handleURLSchemeDeeplink:. True when the SDK took the URL as a deep link.
  virtual bool handleUrlSchemeDeeplink(const uikit::Url& url) = 0;
  // handleUserActivity:. True when the SDK took the activity as a deep link.
  virtual bool handleUserActivity(const uikit::UserActivity& activity) = 0;
  // setDeeplinkCallback:. Replaces the callback; an empty one removes it.
  virtual void setDeeplinkCallback(DeeplinkCallback callback) = 0;
};

// `AirBridge`'s `setting` object.
class Setting {
 public:
  virtual ~Setting() = default;
  // setTrackingAuthorizeTimeout:, in milliseconds.
  virtual void setTrackingAuthorizeTimeout(std::uint64_t milliseconds) = 0;
  // setAttributionCallback:. Replaces the callback; an empty one removes it.
  virtual void setAttributionCallback(AttributionCallback callback) = 0;
};

// `AirBridge`'s `state` object: the SDK's notion of the user and device.
// An absent optional is "nothing".
class State {
 public:
  virtual ~State() = default;
  virtual void setSdkDevelopmentPlatform(const std::string& platform) = 0;
  virtual void setUserId(const std::optional<std::string>& id) = 0;
  virtual void setUserEmail(const std::optional<std::string>& email) = 0;
  virtual void setUserPhone(const std::optional<std::string>& phone) = 0;
  virtual void setUserAlias(const std::optional<Dictionary>& alias) = 0;
  virtual void setUserAttributes(const std::optional<Dictionary>& attributes) = 0;
  virtual void setDeviceAlias(const std::optional<std::string>& key,
                              const std::optional<std::string>& value) = 0;
  virtual void removeDeviceAlias(const std::optional<std::string>& key) = 0;
  virtual void clearDeviceAlias() = 0;
};

// `AirBridge`'s `placement` object.
class Placement {
 public:
  virtual ~Placement() = default;
  // click:completion:
  virtual void click(const uikit::Url& trackingLink, PlacementCompletion completion) = 0;
  // impression:completion:
  virtual void impression(const uikit::Url& trackingLink, PlacementCompletion completion) = 0;
};

// `ABInAppEvent`: an event that is filled in, then sent once.
class ABInAppEvent {
 public:
  virtual ~ABInAppEvent() = default;
  virtual void setCategory(const std::string& category) = 0;
  virtual void setAction(const std::optional<std::string>& action) = 0;
  virtual void setLabel(const std::optional<std::string>& label) = 0;
  virtual void setValue(const std::optional<double>& value) = 0;
  virtual void setCustoms(const std::optional<Dictionary>& customs) = 0;
  virtual void setSemantics(const std::optional<Dictionary>& semantics) = 0;
  virtual void send() = 0;
};

// Log levels of setLogLevel:.
inline constexpr int kSdkLogLevelFault = 1;
inline constexpr int kSdkLogLevelError = 2;
inline constexpr int kSdkLogLevelWarning = 3;
inline constexpr int kSdkLogLevelInfo = 4;
inline constexpr int kSdkLogLevelDebug = 5;

// `AirBridge`: the class calls. The objects it returns live as long as the SDK.
class AirBridge {
 public:
  virtual ~AirBridge() = default;

  // Configuration, to be made before getInstance().
  virtual void setSessionTimeout(std::int64_t milliseconds) = 0;
  virtual void setAutoStartTrackingEnabled(bool enabled) = 0;
  virtual void setIsUserInfoHashed(bool hashed) = 0;
  virtual void setIsTrackAirbridgeDeeplinkOnly(bool only) = 0;
  virtual void setIsFacebookDeferredAppLinkEnabled(bool enabled) = 0;
  // setSDKSignatureSecretWithID:secret:
  virtual void setSdkSignatureSecret(const std::string& secretId, const std::string& secret) = 0;
  // setLogLevel:, one of the kSdkLogLevel... values.
  virtual void setLogLevel(int level) = 0;

  // getInstance:appName:withLaunchOptions:, the start of the SDK. The launch
  // options may be null.
  virtual void getInstance(const std::optional<std::string>& appToken,
                           const std::optional<std::string>& appName,
                           const uikit::LaunchOptionsPtr& launchOptions) = 0;

  [[nodiscard]] virtual Deeplink& deeplink() = 0;
  [[nodiscard]] virtual Setting& setting() = 0;
  [[nodiscard]] virtual State& state() = 0;
  [[nodiscard]] virtual Placement& placement() = 0;

  // A new in-app event.
  [[nodiscard]] virtual std::unique_ptr<ABInAppEvent> makeInAppEvent() = 0;

  // deviceUUID: the identifier of this device at the attribution service.
  [[nodiscard]] virtual std::string deviceUuid() = 0;
  virtual void startTracking() = 0;
  // registerPushToken:
  virtual void registerPushToken(std::span<const std::uint8_t> token) = 0;

  // The process-wide SDK; null until setShared().
  [[nodiscard]] static std::shared_ptr<AirBridge> shared();
  static void setShared(std::shared_ptr<AirBridge> sdk);
};

}  // namespace quorvi::sdk
