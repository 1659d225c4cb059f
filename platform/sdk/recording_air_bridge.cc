/*
 * Implements the recording double. Each SDK call becomes one text line appended to a CallLog. The
 * few calls that carry state (callbacks, launch options, the link answer, the device identifier)
 * also store that state under the bridge's own mutex. Objects serves the deeplink, setting, state
 * and placement facets from one instance that writes through its owner, so all facets share one
 * log and one set of stored values. RecordingEvent writes into the same log, so event calls
 * interleave with bridge calls in the order they happen.
 */
#include "platform/sdk/recording_air_bridge.h"

#include <cstdio>

namespace quorvi::sdk {

// Appends under the log's own mutex, which is separate from any bridge's mutex, so doubles that
// share one log serialise their lines into a single order.
void CallLog::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

// Returns a copy taken under the lock, so a test can inspect it while other threads keep adding
// lines.
std::vector<std::string> CallLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void CallLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// A present text is JSON-encoded and so appears quoted and escaped; absent gives the bare word
// nil. A present text "nil" therefore renders as "\"nil\"" and cannot be confused with absence.
std::string describe(const std::optional<std::string>& text) {
  return text ? uikit::toJson(uikit::Value(*text)) : "nil";
}

// Same rendering as for texts: a present dictionary becomes a JSON object through uikit::toJson,
// absent becomes nil.
std::string describe(const std::optional<Dictionary>& dictionary) {
  return dictionary ? uikit::toJson(uikit::Value(*dictionary)) : "nil";
}

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// A missing number reads nil rather than 0, so an unset value and a zero value stay
// distinguishable in the lines.
std::string numberText(const std::optional<double>& value) {
  if (!value) return "nil";
  return uikit::toJson(uikit::Value(*value));
}

// Each setter appends one ABInAppEvent line. The event holds the log through its own shared_ptr,
// so it keeps recording even after the bridge that made it is destroyed.
class RecordingEvent final : public ABInAppEvent {
 public:
  explicit RecordingEvent(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void setCategory(const std::string& category) override {
    // The category is required; wrapping it in an optional only reuses describe's quoting, so this
    // line never shows nil.
    log_->add("ABInAppEvent.setCategory: " + describe(std::optional(category)));
  }
  void setAction(const std::optional<std::string>& action) override {
    log_->add("ABInAppEvent.setAction: " + describe(action));
  }
  void setLabel(const std::optional<std::string>& label) override {
    log_->add("ABInAppEvent.setLabel: " + describe(label));
  }
  void setValue(const std::optional<double>& value) override {
    log_->add("ABInAppEvent.setValue: " + numberText(value));
  }
  void setCustoms(const std::optional<Dictionary>& customs) override {
    log_->add("ABInAppEvent.setCustoms: " + describe(customs));
  }
  void setSemantics(const std::optional<Dictionary>& semantics) override {
    log_->add("ABInAppEvent.setSemantics: " + describe(semantics));
  }
  void send() override { log_->add("ABInAppEvent.send"); }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace

// One object implements all four facet interfaces, and deeplink(), setting(), state() and
// placement() all return it. It holds only a reference to its owner; the bridge owns it through
// objects_ and destroys it with itself.
class RecordingAirBridge::Objects final : public Deeplink,
                                          public Setting,
                                          public State,
                                          public Placement {
 public:
  explicit Objects(RecordingAirBridge& owner) : owner_(owner) {}

  bool handleUrlSchemeDeeplink(const uikit::Url& url) override {
    // Records before taking the owner's mutex. record() uses only the CallLog's lock, so the two
    // locks are never held at the same time.
    owner_.record("deeplink.handleURLSchemeDeeplink: " + url.absoluteString());
    std::lock_guard lock(owner_.mutex_);
    // The answer is whatever setAcceptsLinks() last set, false until then; the URL itself never
    // affects it.
    return owner_.acceptsLinks_;
  }
  bool handleUserActivity(const uikit::UserActivity& activity) override {
    // The line shows the activity type followed by the web page URL, or nil when the activity has
    // none.
    owner_.record("deeplink.handleUserActivity: " + activity.activityType + " " +
                  (activity.webpageUrl ? activity.webpageUrl->absoluteString() : "nil"));
    std::lock_guard lock(owner_.mutex_);
    return owner_.acceptsLinks_;
  }
  void setDeeplinkCallback(DeeplinkCallback callback) override {
    owner_.record("deeplink.setDeeplinkCallback:");
    std::lock_guard lock(owner_.mutex_);
    // Replaces any earlier callback; reportDeeplink() uses whichever callback is stored at the
    // moment it runs.
    owner_.deeplinkCallback_ = std::move(callback);
  }

  void setTrackingAuthorizeTimeout(std::uint64_t milliseconds) override {
    owner_.record("setting.setTrackingAuthorizeTimeout: " + std::to_string(milliseconds));
  }
  void setAttributionCallback(AttributionCallback callback) override {
    owner_.record("setting.setAttributionCallback:");
    std::lock_guard lock(owner_.mutex_);
    owner_.attributionCallback_ = std::move(callback);
  }

  void setSdkDevelopmentPlatform(const std::string& platform) override {
    owner_.record("state.setSDKDevelopmentPlatform: " + describe(std::optional(platform)));
  }
  void setUserId(const std::optional<std::string>& id) override {
    owner_.record("state.setUserID: " + describe(id));
  }
  void setUserEmail(const std::optional<std::string>& email) override {
    owner_.record("state.setUserEmail: " + describe(email));
  }
  void setUserPhone(const std::optional<std::string>& phone) override {
    owner_.record("state.setUserPhone: " + describe(phone));
  }
  void setUserAlias(const std::optional<Dictionary>& alias) override {
    owner_.record("state.setUserAlias: " + describe(alias));
  }
  void setUserAttributes(const std::optional<Dictionary>& attributes) override {
    owner_.record("state.setUserAttributes: " + describe(attributes));
  }
  void setDeviceAlias(const std::optional<std::string>& key,
                      const std::optional<std::string>& value) override {
    owner_.record("state.setDeviceAliasWithKey:value: " + describe(key) + " " + describe(value));
  }
  void removeDeviceAlias(const std::optional<std::string>& key) override {
    owner_.record("state.removeDeviceAliasWithKey: " + describe(key));
  }
  void clearDeviceAlias() override { owner_.record("state.clearDeviceAlias"); }

  void click(const uikit::Url& trackingLink, PlacementCompletion completion) override {
    // A completion has no text, so the line says only handler or nil; the completion is never
    // invoked here.
    owner_.record("placement.click:completion: " + trackingLink.absoluteString() +
                  (completion ? " handler" : " nil"));
  }
  void impression(const uikit::Url& trackingLink, PlacementCompletion completion) override {
    owner_.record("placement.impression:completion: " + trackingLink.absoluteString() +
                  (completion ? " handler" : " nil"));
  }

 private:
  RecordingAirBridge& owner_;
};

// A null log is replaced by a private one, so record() can always dereference log_.
RecordingAirBridge::RecordingAirBridge(std::shared_ptr<CallLog> log)
    : log_(log ? std::move(log) : std::make_shared<CallLog>()),
      objects_(std::make_unique<Objects>(*this)) {}

RecordingAirBridge::~RecordingAirBridge() = default;

// Writes straight to the log without the bridge's mutex, so it may be called whether or not that
// mutex is held.
void RecordingAirBridge::record(std::string line) { log_->add(std::move(line)); }

uikit::LaunchOptionsPtr RecordingAirBridge::startLaunchOptions() const {
  std::lock_guard lock(mutex_);
  return startOptions_;
}

bool RecordingAirBridge::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// Copies the callback under the mutex and calls it after releasing the lock. A callback that
// re-enters the bridge, for instance to install another callback, therefore does not deadlock.
bool RecordingAirBridge::reportAttribution(const Dictionary& attribution) {
  AttributionCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = attributionCallback_;
  }
  // With no callback installed nothing is kept for later: the report is lost, and false tells the
  // test so.
  if (!callback) return false;
  callback(attribution);
  return true;
}

bool RecordingAirBridge::reportDeeplink(const std::string& deeplink) {
  DeeplinkCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = deeplinkCallback_;
  }
  if (!callback) return false;
  // Runs synchronously on the calling thread before returning true.
  callback(deeplink);
  return true;
}

void RecordingAirBridge::setAcceptsLinks(bool accepts) {
  std::lock_guard lock(mutex_);
  acceptsLinks_ = accepts;
}

void RecordingAirBridge::setDeviceUuid(std::string uuid) {
  std::lock_guard lock(mutex_);
  deviceUuid_ = std::move(uuid);
}

void RecordingAirBridge::setSessionTimeout(std::int64_t milliseconds) {
  record("AirBridge.setSessionTimeout: " + std::to_string(milliseconds));
}
void RecordingAirBridge::setAutoStartTrackingEnabled(bool enabled) {
  record("AirBridge.setAutoStartTrackingEnabled: " + boolText(enabled));
}
void RecordingAirBridge::setIsUserInfoHashed(bool hashed) {
  record("AirBridge.setIsUserInfoHashed: " + boolText(hashed));
}
void RecordingAirBridge::setIsTrackAirbridgeDeeplinkOnly(bool only) {
  record("AirBridge.setIsTrackAirbridgeDeeplinkOnly: " + boolText(only));
}
void RecordingAirBridge::setIsFacebookDeferredAppLinkEnabled(bool enabled) {
  record("AirBridge.setIsFacebookDeferredAppLinkEnabled: " + boolText(enabled));
}
void RecordingAirBridge::setSdkSignatureSecret(const std::string& secretId,
                                               const std::string& secret) {
  // Both the identifier and the secret are written in full as quoted JSON, so a test can check
  // exactly what was passed.
  record("AirBridge.setSDKSignatureSecretWithID:secret: " + describe(std::optional(secretId)) +
         " " + describe(std::optional(secret)));
}
void RecordingAirBridge::setLogLevel(int level) {
  record("AirBridge.setLogLevel: " + std::to_string(level));
}
void RecordingAirBridge::getInstance(const std::optional<std::string>& appToken,
                                     const std::optional<std::string>& appName,
                                     const uikit::LaunchOptionsPtr& launchOptions) {
  // Records first, then stores the launch-options pointer itself and sets started_, so
  // startLaunchOptions() can be compared by identity with what the host passed.
  record("AirBridge.getInstance:appName:withLaunchOptions: " + describe(appToken) + " " +
         describe(appName) + (launchOptions ? " options" : " nil"));
  std::lock_guard lock(mutex_);
  startOptions_ = launchOptions;
  started_ = true;
}
Deeplink& RecordingAirBridge::deeplink() { return *objects_; }
Setting& RecordingAirBridge::setting() { return *objects_; }
State& RecordingAirBridge::state() { return *objects_; }
Placement& RecordingAirBridge::placement() { return *objects_; }
// The creation line precedes any line the new event writes, since the event shares log_.
std::unique_ptr<ABInAppEvent> RecordingAirBridge::makeInAppEvent() {
  record("ABInAppEvent.new");
  return std::make_unique<RecordingEvent>(log_);
}
// Records the query itself, then answers the stored identifier: the header's default unless
// setDeviceUuid() changed it.
std::string RecordingAirBridge::deviceUuid() {
  record("AirBridge.deviceUUID");
  std::lock_guard lock(mutex_);
  return deviceUuid_;
}
void RecordingAirBridge::startTracking() { record("AirBridge.startTracking"); }
void RecordingAirBridge::registerPushToken(std::span<const std::uint8_t> token) {
  // Copies the span into a uikit::Bytes value so the token renders through the same toJson as
  // every other argument.
  uikit::Bytes bytes(token.begin(), token.end());
  record("AirBridge.registerPushToken: " + uikit::toJson(uikit::Value(std::move(bytes))));
}

}  // namespace quorvi::sdk
