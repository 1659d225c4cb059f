#pragma once
// A test double of the attribution SDK that records every call, in order, as
// one line of text, and lets a test play the SDK's part by invoking the
// callbacks it was given.
//
// Line format: "<receiver>.<call>" followed by ": " and the arguments, where
// receiver is AirBridge, deeplink, setting, state, placement or ABInAppEvent and
// call is the SDK's selector, e.g.
//   AirBridge.setSessionTimeout: 300000
//   state.setUserEmail: "a@b.c"       (texts and dictionaries as JSON)
//   state.setUserPhone: nil           (nothing)
//   setting.setAttributionCallback:   (a callback has no text)
//
// Thread-safety: all calls are guarded by one mutex; callbacks are invoked with
// the mutex released.

#include <mutex>
#include <string>
#include <vector>

#include "platform/sdk/air_bridge.h"

namespace quorvi::sdk {

// An ordered, thread-safe list of call lines that several doubles may share so
// that a test sees one timeline.
class CallLog {
 public:
  void add(std::string line);
  [[nodiscard]] std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingAirBridge final : public AirBridge {
 public:
  // Records into `log`, or into a log of its own when null.
  explicit RecordingAirBridge(std::shared_ptr<CallLog> log = nullptr);
  ~RecordingAirBridge() override;

  [[nodiscard]] std::vector<std::string> calls() const { return log_->lines(); }
  [[nodiscard]] const std::shared_ptr<CallLog>& log() const { return log_; }

  // The launch options given to getInstance(), identity preserved.
  [[nodiscard]] uikit::LaunchOptionsPtr startLaunchOptions() const;
  // Whether getInstance() was called.
  [[nodiscard]] bool started() const;

  // Plays the SDK reporting an attribution result / a deep link: invokes the
  // callback installed at this moment. False when none is installed.
  bool reportAttribution(const Dictionary& attribution);
  bool reportDeeplink(const std::string& deeplink);

  // What handleUrlSchemeDeeplink()/handleUserActivity() answer; false by default.
  void setAcceptsLinks(bool accepts);
  // What deviceUuid() answers.
  void setDeviceUuid(std::string uuid);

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

 private:
  class Objects;
  friend class Objects;

  void record(std::string line);

  std::shared_ptr<CallLog> log_;
  std::unique_ptr<Objects> objects_;
  mutable std::mutex mutex_;
  uikit::LaunchOptionsPtr startOptions_;
  bool started_ = false;
  bool acceptsLinks_ = false;
  std::string deviceUuid_ = "00000000-0000-4000-8000-000000000000";
  AttributionCallback attributionCallback_;
  DeeplinkCallback deeplinkCallback_;
};

// Renders an optional text or dictionary the way the call lines do.
[[nodiscard]] std::string describe(const std::optional<std::string>& text);
[[nodiscard]] std::string describe(const std::optional<Dictionary>& dictionary);

}  // namespace quorvi::sdk
