/*
 * Implements the native modules the bundle calls. Each method fetches the shared SDK anew and
 * returns silently when it is absent; the event modules also need the shared PendingReports.
 * Options arrive as runtime objects, are converted by toDictionary and read field by field with
 * the typed lookups, so an ill-typed field reads as absent. The event modules feed SDK reports
 * through PendingReports into a ModuleEventTarget that invalidation and destruction clear.
 */
#include "attribution/modules/attribution_modules.h"

#include "attribution/modules/value_conversion.h"
#include "attribution/pending_reports.h"
#include "attribution/typed_lookup.h"
#include "platform/dispatch/main_queue.h"
#include "platform/sdk/air_bridge.h"
#include "platform/uiruntime/module_registry.h"

namespace quorvi::attribution {

using uiruntime::Dynamic;

namespace {

// The user's five fields as the option lookup reads them.
struct UserFields {
  // Each field is nullopt when its key is missing or holds the wrong kind.
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<Dictionary> alias;
  std::optional<Dictionary> attributes;
};

UserFields userFields(const std::optional<Dynamic::Object>& user) {
  UserFields fields;
  // Without a user object all five fields stay empty: setUser then passes nullopt to every setter
  // and updateUser calls none.
  if (!user) return fields;
  const Dictionary dictionary = toDictionary(*user);
  // Keys are matched exactly, so "id" in lower case is not read as the user ID.
  fields.id = lookupText(&dictionary, "ID");
  fields.email = lookupText(&dictionary, "email");
  fields.phone = lookupText(&dictionary, "phone");
  fields.alias = lookupDictionary(&dictionary, "alias");
  fields.attributes = lookupDictionary(&dictionary, "attributes");
  return fields;
}

}  // namespace

EventModule::EventModule(std::string_view event)
    : event_(event), target_(std::make_shared<uiruntime::ModuleEventTarget>(this)) {}

// The listen callbacks hold target_ by shared_ptr and can outlive the module, so clearing it here
// stops later reports from reaching a destroyed module.
EventModule::~EventModule() { target_->clear(); }

void EventModule::registerMethods(uiruntime::MethodTable& methods) {
  methods.add("listen", this, &EventModule::listen);
}

// The main queue is used because the pending slots may only be touched on the main thread.
std::shared_ptr<dispatch::Queue> EventModule::methodQueue() { return dispatch::MainQueue::sharedPtr(); }

void EventModule::invalidate() { target_->clear(); }

void AttributionEvents::listen() {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  std::shared_ptr<PendingReports> pending = PendingReports::shared();
  if (!sdk || !pending) return;
  // Capturing target_ rather than this keeps the emitter valid while it sits in the pending slot
  // after the module is gone.
  pending->listenForAttribution(*sdk, [target = target_](const Dictionary& attribution) {
    target->sendEvent(kAttributionEvent, Dynamic(toObject(attribution)));
  });
}

void DeeplinkEvents::listen() {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  std::shared_ptr<PendingReports> pending = PendingReports::shared();
  if (!sdk || !pending) return;
  pending->listenForDeeplinks(*sdk, [target = target_](const std::string& deeplink) {
    target->sendEvent(kDeeplinkEvent, Dynamic(deeplink));
  });
}

void AttributionTracker::registerMethods(uiruntime::MethodTable& methods) {
  methods.add("trackEvent", this, &AttributionTracker::trackEvent);
}

void AttributionTracker::trackEvent(std::string category, std::optional<Dynamic::Object> options) {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  if (!sdk) return;
  std::unique_ptr<sdk::ABInAppEvent> event = sdk->makeInAppEvent();
  event->setCategory(category);
  if (options) {
    const Dictionary dictionary = toDictionary(*options);
    // Each setter receives nullopt when its field is missing or ill typed; options holding only
    // "value" still pass nothing to the other four.
    event->setAction(lookupText(&dictionary, "action"));
    event->setLabel(lookupText(&dictionary, "label"));
    event->setValue(lookupNumber(&dictionary, "value"));
    event->setCustoms(lookupDictionary(&dictionary, "customAttributes"));
    event->setSemantics(lookupDictionary(&dictionary, "semanticAttributes"));
  }
  event->send();
}

void AttributionPlacement::registerMethods(uiruntime::MethodTable& methods) {
  methods.add("click", this, &AttributionPlacement::click);
  methods.add("impression", this, &AttributionPlacement::impression);
}

void AttributionPlacement::click(std::string trackingLink) {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  // An unparsable link makes the call do nothing, with no error returned to the bundle.
  std::optional<uikit::Url> url = uikit::Url::parse(trackingLink);
  if (!sdk || !url) return;
  sdk->placement().click(*url, nullptr);
}

void AttributionPlacement::impression(std::string trackingLink) {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  std::optional<uikit::Url> url = uikit::Url::parse(trackingLink);
  if (!sdk || !url) return;
  sdk->placement().impression(*url, nullptr);
}

void AttributionUser::registerMethods(uiruntime::MethodTable& methods) {
  methods.add("setUser", this, &AttributionUser::setUser);
  methods.add("updateUser", this, &AttributionUser::updateUser);
  methods.add("getDeviceUUID", this, &AttributionUser::getDeviceUUID);
  methods.add("startTracking", this, &AttributionUser::startTracking);
  methods.add("setDeviceAlias", this, &AttributionUser::setDeviceAlias);
  methods.add("removeDeviceAlias", this, &AttributionUser::removeDeviceAlias);
  methods.add("clearDeviceAlias", this, &AttributionUser::clearDeviceAlias);
  methods.add("registerPushToken", this, &AttributionUser::registerPushToken);
}

void AttributionUser::setUser(std::optional<Dynamic::Object> user) {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  if (!sdk) return;
  const UserFields fields = userFields(user);
  sdk::State& state = sdk->state();
  // Unlike updateUser, every setter is called, so any field missing from `user` is passed on as
  // nullopt.
  state.setUserId(fields.id);
  state.setUserEmail(fields.email);
  state.setUserPhone(fields.phone);
  state.setUserAlias(fields.alias);
  state.setUserAttributes(fields.attributes);
}

void AttributionUser::updateUser(std::optional<Dynamic::Object> user) {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  if (!sdk) return;
  const UserFields fields = userFields(user);
  sdk::State& state = sdk->state();
  // Only present fields reach their setters; absent ones leave those setters uncalled.
  if (fields.id) state.setUserId(fields.id);
  if (fields.email) state.setUserEmail(fields.email);
  if (fields.phone) state.setUserPhone(fields.phone);
  if (fields.alias) state.setUserAlias(fields.alias);
  if (fields.attributes) state.setUserAttributes(fields.attributes);
}

void AttributionUser::getDeviceUUID(uiruntime::Promise promise) {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  // The promise is never rejected: without an SDK there is no identifier.
  promise.resolve(sdk ? Dynamic(sdk->deviceUuid()) : Dynamic());
}

void AttributionUser::startTracking() {
  if (std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared()) sdk->startTracking();
}

void AttributionUser::setDeviceAlias(std::optional<std::string> key,
                                     std::optional<std::string> value) {
  if (std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared()) {
    // Both key and value are passed through as optionals, absent ones included.
    sdk->state().setDeviceAlias(key, value);
  }
}

void AttributionUser::removeDeviceAlias(std::optional<std::string> key) {
  if (std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared()) {
    sdk->state().removeDeviceAlias(key);
  }
}

void AttributionUser::clearDeviceAlias() {
  if (std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared())
    sdk->state().clearDeviceAlias();
}

void AttributionUser::registerPushToken(std::optional<std::string> token) {
  std::shared_ptr<sdk::AirBridge> sdk = sdk::AirBridge::shared();
  if (!sdk || !token) return;
  // Text that is not hex gives nullopt here, and the token is then dropped without any error.
  std::optional<std::vector<std::uint8_t>> bytes = hexToBytes(*token);
  if (!bytes) return;
  sdk->registerPushToken(*bytes);
}

void registerAttributionModules(uiruntime::ModuleRegistry& registry) {
  registry.add(QUORVI_MODULE_CLASS(AttributionEvents, ""));
  registry.add(QUORVI_MODULE_CLASS(DeeplinkEvents, ""));
  registry.add(QUORVI_MODULE_CLASS(AttributionTracker, ""));
  registry.add(QUORVI_MODULE_CLASS(AttributionPlacement, ""));
  registry.add(QUORVI_MODULE_CLASS(AttributionUser, ""));
}

}  // namespace quorvi::attribution
