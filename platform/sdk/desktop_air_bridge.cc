/*
 * Implements the attribution SDK for desktop without any network: most calls only write a debug
 * line, while deep links, attribution results and placement completions go through the executor
 * given in Options. Shared holds the options, log level, callbacks and queued values behind one
 * mutex. Objects serves the deeplink, setting, state and placement interfaces as a single object
 * over Shared, and each DesktopEvent keeps Shared alive as well. Incoming URLs must pass
 * LinkFilter before they are posted. A delivery that finds no callback queues its value until a
 * callback is set, and setting one reposts the queue.
 */
#include "platform/sdk/desktop_air_bridge.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>

#include "util/log/log_sink.h"

namespace quorvi::sdk {
namespace {

// Folds each byte with std::tolower; strings of different length are never equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts either one string or an array; non-string array items are skipped, and a null or other
// value gives an empty list.
std::vector<std::string> textsOf(const uikit::Value* value) {
  std::vector<std::string> texts;
  if (value == nullptr) return texts;
  if (value->isString()) {
    texts.push_back(value->string());
  } else if (value->isArray()) {
    for (const uikit::Value& item : value->array()) {
      if (item.isString()) texts.push_back(item.string());
    }
  }
  return texts;
}

// Fills 16 bytes from std::random_device, keeping only the low eight bits of each draw, then
// formats them as lowercase hex.
std::string randomUuid() {
  std::random_device device;
  std::uint8_t bytes[16];
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device() & 0xFF);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// Lets the log show whether a value was given without showing the value itself.
std::string presence(bool present) { return present ? "present" : "nil"; }

// Joins with ", ", so {"myapp", "x"} gives "myapp, x"; an empty list reads "none".
std::string listed(const std::vector<std::string>& texts) {
  if (texts.empty()) return "none";
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

}  // namespace

// Returns nullopt to accept. With no schemes and no domains configured, every URL passes.
// Otherwise a case-insensitive scheme match accepts, and an http or https URL is also accepted
// when its host equals a domain or ends with "." plus that domain. Anything else returns the
// reason that gets logged.
std::optional<std::string> LinkFilter::rejection(const uikit::Url& url) const {
  if (schemes.empty() && domains.empty()) return std::nullopt;
  for (const std::string& scheme : schemes) {
    if (equalsIgnoringCase(url.scheme(), scheme)) return std::nullopt;
  }
  if (equalsIgnoringCase(url.scheme(), "http") || equalsIgnoringCase(url.scheme(), "https")) {
    const std::string& host = url.host();
    for (const std::string& domain : domains) {
      if (equalsIgnoringCase(host, domain)) return std::nullopt;
      // For example, host "a.example.com" (13 characters) against "example.com" (11): 13 > 12,
      // host[1] is '.', and the last 11 characters match. "badexample.com" fails because host[2]
      // is 'd'.
      if (host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
          equalsIgnoringCase(std::string_view(host).substr(host.size() - domain.size()), domain)) {
        return std::nullopt;
      }
    }
  }
  return "not a link of this app (its link schemes: " + listed(schemes) +
         "; its link domains, over http or https: " + listed(domains) + ")";
}

// A key that find does not return leaves that list empty, and empty lists make rejection accept
// everything.
LinkFilter LinkFilter::fromConfiguration(const Dictionary* configuration) {
  LinkFilter filter;
  filter.schemes = textsOf(uikit::find(configuration, "linkSchemes"));
  filter.domains = textsOf(uikit::find(configuration, "linkDomains"));
  return filter;
}

// The state that posted reports keep alive.
class DesktopAirBridge::Shared : public std::enable_shared_from_this<Shared> {
 public:
  // Generates a UUID once, so deviceUuid() returns the same text for the whole life of this
  // object.
  explicit Shared(Options options) : options_(std::move(options)) {
    if (options_.deviceUuid.empty()) options_.deviceUuid = randomUuid();
  }

  void log(const std::string& call) {
    if (logLevel() < kSdkLogLevelDebug) return;
    quorvi::log::writeLine("[D] <AirBridge> " + call);
  }

  // A link that is not reported as a deep link, and why. `link` is already
  // masked for the log.
  void logDropped(const std::string& link, const std::string& reason) {
    if (logLevel() < kSdkLogLevelInfo) return;
    quorvi::log::writeLine("[I] <AirBridge> dropped " + link + ": " + reason);
  }

  [[nodiscard]] int logLevel() const {
    std::lock_guard lock(mutex_);
    // The effective level is the larger of the level set through setLogLevel and minimumLogLevel.
    // For example, setting 2 with a minimum of 4 still logs at 4.
    return std::max(level_, options_.minimumLogLevel);
  }
  void setLevel(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
  }

  // Reports a deep link through the executor.
  void postDeeplink(std::string link) {
    // The task holds a shared_ptr to Shared, so it stays valid even if the DesktopAirBridge is
    // destroyed before the executor runs it.
    auto self = shared_from_this();
    options_.executor([self, link = std::move(link)] { self->deliverDeeplink(link); });
  }
  void postAttribution(Dictionary attribution) {
    auto self = shared_from_this();
    options_.executor(
        [self, attribution = std::move(attribution)] { self->deliverAttribution(attribution); });
  }

  void setDeeplinkCallback(DeeplinkCallback callback) {
    std::deque<std::string> waiting;
    {
      std::lock_guard lock(mutex_);
      deeplinkCallback_ = std::move(callback);
      // Only a non-empty callback takes the waiting links. They are reposted outside the lock
      // because the executor may run deliverDeeplink, which locks mutex_ again.
      if (deeplinkCallback_) waiting.swap(waitingDeeplinks_);
    }
    for (std::string& link : waiting) postDeeplink(std::move(link));
  }
  void setAttributionCallback(AttributionCallback callback) {
    std::deque<Dictionary> waiting;
    {
      std::lock_guard lock(mutex_);
      attributionCallback_ = std::move(callback);
      if (attributionCallback_) waiting.swap(waitingAttributions_);
    }
    for (Dictionary& attribution : waiting) postAttribution(std::move(attribution));
  }

  const Options& options() const { return options_; }

 private:
  void deliverDeeplink(const std::string& link) {
    DeeplinkCallback callback;
    {
      std::lock_guard lock(mutex_);
      // With no callback set, the link waits in arrival order until setDeeplinkCallback reposts
      // it.
      if (!deeplinkCallback_) {
        waitingDeeplinks_.push_back(link);
        return;
      }
      callback = deeplinkCallback_;
    }
    log("deeplink callback: " + uikit::redactUrlForLog(link));
    // Calls a copy outside the lock, so the callback may replace itself or post more links without
    // deadlock.
    callback(link);
  }
  void deliverAttribution(const Dictionary& attribution) {
    AttributionCallback callback;
    {
      std::lock_guard lock(mutex_);
      // Same rule as deep links: the attribution waits until setAttributionCallback installs a
      // non-empty callback.
      if (!attributionCallback_) {
        waitingAttributions_.push_back(attribution);
        return;
      }
      callback = attributionCallback_;
    }
    log("attribution callback: " + uikit::toJson(uikit::Value(attribution)));
    callback(attribution);
  }

  Options options_;
  mutable std::mutex mutex_;
  // Applies until setLogLevel is called, and is still raised to minimumLogLevel when read.
  int level_ = kSdkLogLevelWarning;
  DeeplinkCallback deeplinkCallback_;
  AttributionCallback attributionCallback_;
  // Links delivered while no callback was set, oldest first.
  std::deque<std::string> waitingDeeplinks_;
  std::deque<Dictionary> waitingAttributions_;
};

namespace {

// Records an event's fields only to log them on send; customs and semantics are kept as presence
// flags, never as their contents.
class DesktopEvent final : public ABInAppEvent {
 public:
  explicit DesktopEvent(std::shared_ptr<DesktopAirBridge::Shared> shared)
      : shared_(std::move(shared)) {}
  void setCategory(const std::string& category) override { category_ = category; }
  void setAction(const std::optional<std::string>& action) override { action_ = action; }
  void setLabel(const std::optional<std::string>& label) override { label_ = label; }
  void setValue(const std::optional<double>& value) override { value_ = value; }
  void setCustoms(const std::optional<Dictionary>& customs) override {
    customs_ = customs.has_value();
  }
  void setSemantics(const std::optional<Dictionary>& semantics) override {
    semantics_ = semantics.has_value();
  }
  void send() override;

 private:
  // Keeps Shared alive, so send can log even after the bridge is gone.
  std::shared_ptr<DesktopAirBridge::Shared> shared_;
  std::string category_;
  std::optional<std::string> action_;
  std::optional<std::string> label_;
  std::optional<double> value_;
  bool customs_ = false;
  bool semantics_ = false;
};

}  // namespace

// A single object implements all four sub-interfaces, so deeplink(), setting(), state() and
// placement() return the same instance, each forwarding to Shared.
class DesktopAirBridge::Objects final : public Deeplink,
                                        public Setting,
                                        public State,
                                        public Placement {
 public:
  explicit Objects(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool handleUrlSchemeDeeplink(const uikit::Url& url) override {
    // Only the redacted form is logged; the full absoluteString is what gets posted.
    const std::string shown = uikit::redactUrlForLog(url.absoluteString());
    shared_->log("handleURLSchemeDeeplink: " + shown);
    if (auto reason = shared_->options().linkFilter.rejection(url)) {
      shared_->logDropped(shown, *reason);
      return false;
    }
    shared_->postDeeplink(url.absoluteString());
    return true;
  }
  bool handleUserActivity(const uikit::UserActivity& activity) override {
    const std::string shown =
        activity.webpageUrl ? uikit::redactUrlForLog(activity.webpageUrl->absoluteString())
                            : std::string("nil");
    shared_->log("handleUserActivity: " + activity.activityType + " " + shown);
    // Refuses non-web activities before the URL is looked at.
    if (activity.activityType != uikit::kActivityTypeBrowsingWeb) {
      shared_->logDropped("activity " + activity.activityType + " " + shown,
                          "only a web-browsing activity carries a link");
      return false;
    }
    if (!activity.webpageUrl) {
      shared_->logDropped("web-browsing activity", "it has no web page URL");
      return false;
    }
    if (auto reason = shared_->options().linkFilter.rejection(*activity.webpageUrl)) {
      shared_->logDropped(shown, *reason);
      return false;
    }
    shared_->postDeeplink(activity.webpageUrl->absoluteString());
    return true;
  }
  void setDeeplinkCallback(DeeplinkCallback callback) override {
    shared_->log(std::string("setDeeplinkCallback: ") + (callback ? "callback" : "nil"));
    shared_->setDeeplinkCallback(std::move(callback));
  }

  // Only logged; the timeout has no effect here.
  void setTrackingAuthorizeTimeout(std::uint64_t milliseconds) override {
    shared_->log("setTrackingAuthorizeTimeout: " + std::to_string(milliseconds));
  }
  void setAttributionCallback(AttributionCallback callback) override {
    shared_->log(std::string("setAttributionCallback: ") + (callback ? "callback" : "nil"));
    shared_->setAttributionCallback(std::move(callback));
  }

  void setSdkDevelopmentPlatform(const std::string& platform) override {
    shared_->log("setSDKDevelopmentPlatform: " + platform);
  }
  // The state setters log only whether a value was given, never the value.
  void setUserId(const std::optional<std::string>& id) override {
    shared_->log("setUserID: " + presence(id.has_value()));
  }
  void setUserEmail(const std::optional<std::string>& email) override {
    shared_->log("setUserEmail: " + presence(email.has_value()));
  }
  void setUserPhone(const std::optional<std::string>& phone) override {
    shared_->log("setUserPhone: " + presence(phone.has_value()));
  }
  void setUserAlias(const std::optional<Dictionary>& alias) override {
    shared_->log("setUserAlias: " + presence(alias.has_value()));
  }
  void setUserAttributes(const std::optional<Dictionary>& attributes) override {
    shared_->log("setUserAttributes: " + presence(attributes.has_value()));
  }
  void setDeviceAlias(const std::optional<std::string>& key,
                      const std::optional<std::string>& value) override {
    shared_->log("setDeviceAliasWithKey:value: " + presence(key.has_value()) + " " +
                 presence(value.has_value()));
  }
  void removeDeviceAlias(const std::optional<std::string>& key) override {
    shared_->log("removeDeviceAliasWithKey: " + presence(key.has_value()));
  }
  void clearDeviceAlias() override { shared_->log("clearDeviceAlias"); }

  void click(const uikit::Url& trackingLink, PlacementCompletion completion) override {
    shared_->log("click:completion: " + uikit::redactUrlForLog(trackingLink.absoluteString()));
    // Always reports success, and only through the executor, never from inside this call.
    if (completion) shared_->options().executor([completion] { completion(true); });
  }
  void impression(const uikit::Url& trackingLink, PlacementCompletion completion) override {
    shared_->log("impression:completion: " + uikit::redactUrlForLog(trackingLink.absoluteString()));
    if (completion) shared_->options().executor([completion] { completion(true); });
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Writes one debug line and transmits nothing; calling it again logs again.
void DesktopEvent::send() {
  shared_->log("ABInAppEvent send: category " + category_ + ", action " +
               presence(action_.has_value()) + ", label " + presence(label_.has_value()) +
               ", value " + (value_ ? uikit::toJson(uikit::Value(*value_)) : "nil") + ", customs " +
               presence(customs_) + ", semantics " + presence(semantics_));
}

DesktopAirBridge::DesktopAirBridge(Options options)
    : shared_(std::make_shared<Shared>(std::move(options))),
      objects_(std::make_unique<Objects>(shared_)) {
  // Required because every deep link, attribution and placement completion is handed to the
  // executor.
  if (!shared_->options().executor) {
    throw std::invalid_argument("DesktopAirBridge: an executor for its reports is required");
  }
}

DesktopAirBridge::~DesktopAirBridge() = default;

void DesktopAirBridge::setSessionTimeout(std::int64_t milliseconds) {
  shared_->log("setSessionTimeout: " + std::to_string(milliseconds));
}
void DesktopAirBridge::setAutoStartTrackingEnabled(bool enabled) {
  shared_->log(std::string("setAutoStartTrackingEnabled: ") + (enabled ? "true" : "false"));
}
void DesktopAirBridge::setIsUserInfoHashed(bool hashed) {
  shared_->log(std::string("setIsUserInfoHashed: ") + (hashed ? "true" : "false"));
}
void DesktopAirBridge::setIsTrackAirbridgeDeeplinkOnly(bool only) {
  shared_->log(std::string("setIsTrackAirbridgeDeeplinkOnly: ") + (only ? "true" : "false"));
}
void DesktopAirBridge::setIsFacebookDeferredAppLinkEnabled(bool enabled) {
  shared_->log(std::string("setIsFacebookDeferredAppLinkEnabled: ") + (enabled ? "true" : "false"));
}
void DesktopAirBridge::setSdkSignatureSecret(const std::string& secretId, const std::string&) {
  // The identifier names the secret; the secret itself is never written.
  shared_->log("setSDKSignatureSecretWithID:secret: " + secretId + " <redacted>");
}
// Stores the level before logging, so a call that raises the level to debug logs itself.
void DesktopAirBridge::setLogLevel(int level) {
  shared_->setLevel(level);
  shared_->log("setLogLevel: " + std::to_string(level));
}

void DesktopAirBridge::getInstance(const std::optional<std::string>& appToken,
                                   const std::optional<std::string>& appName,
                                   const uikit::LaunchOptionsPtr& launchOptions) {
  // Never writes the app token, only whether one was given.
  shared_->log(
      "getInstance:appName:withLaunchOptions: " + std::string(appToken ? "<redacted>" : "nil") +
      " " + appName.value_or("nil") + " " + (launchOptions ? "options" : "nil"));
  // A launch URL takes priority, and the activity is tried only when there is none. Their results
  // are ignored, and a rejected link is only logged.
  if (launchOptions) {
    if (launchOptions->url) {
      objects_->handleUrlSchemeDeeplink(*launchOptions->url);
    } else if (launchOptions->userActivityDictionary) {
      objects_->handleUserActivity(launchOptions->userActivityDictionary->activity);
    }
  }
  // Each start posts the same organic attribution with channel "desktop"; it waits in Shared if no
  // attribution callback is set yet.
  Dictionary attribution{{"attributedChannel", uikit::Value("desktop")},
                         {"attributedCampaign", uikit::Value("")},
                         {"isOrganic", uikit::Value(true)},
                         {"appName", uikit::Value(appName.value_or(""))}};
  shared_->postAttribution(std::move(attribution));
}

// All four return the same Objects, which lives as long as this bridge.
Deeplink& DesktopAirBridge::deeplink() { return *objects_; }
Setting& DesktopAirBridge::setting() { return *objects_; }
State& DesktopAirBridge::state() { return *objects_; }
Placement& DesktopAirBridge::placement() { return *objects_; }

// Each event shares Shared, so events may outlive the bridge.
std::unique_ptr<ABInAppEvent> DesktopAirBridge::makeInAppEvent() {
  return std::make_unique<DesktopEvent>(shared_);
}

// Returns the UUID from the options, or the one generated when Shared was built; the text is the
// same on every call.
std::string DesktopAirBridge::deviceUuid() {
  shared_->log("deviceUUID");
  return shared_->options().deviceUuid;
}

void DesktopAirBridge::startTracking() { shared_->log("startTracking"); }

void DesktopAirBridge::registerPushToken(std::span<const std::uint8_t> token) {
  // Logs only the token's length in bytes.
  shared_->log("registerPushToken: <redacted, " + std::to_string(token.size()) + " bytes>");
}

// Reports the effective level, which is never below minimumLogLevel.
int DesktopAirBridge::logLevel() const { return shared_->logLevel(); }

}  // namespace quorvi::sdk
