#pragma once
// The five attribution modules the bundle reaches through NativeModules:
//
//   AttributionEvents     event "airbridge.attribution"; listen()
//   DeeplinkEvents        event "airbridge.deeplink";    listen()
//   AttributionTracker    trackEvent(category, options)
//   AttributionPlacement  click(link), impression(link)
//   AttributionUser       setUser(user), updateUser(user), getDeviceUUID() (a Promise),
//                         startTracking(), setDeviceAlias(key, value),
//                         removeDeviceAlias(key), clearDeviceAlias(),
//                         registerPushToken(token)
//
// They act on the process-wide SDK (sdk::AirBridge::shared()) and pending slots
// (PendingReports::shared()), fetched anew on every call; with either missing a
// call does nothing. No operation reports an error to the bundle: absent or
// ill-typed options pass as nothing (or are skipped, for updateUser), and an
// invalid link or push token makes the call do nothing.
//
// The two event modules are set up on the main thread and run listen() on the
// main queue, where the pending slots live. The other three run on serial queues
// of their own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uiruntime/module_event_target.h"
#include "platform/uiruntime/module_registry.h"
#include "platform/uiruntime/native_module.h"

namespace quorvi::attribution {

inline constexpr std::string_view kAttributionEvent = "airbridge.attribution";
inline constexpr std::string_view kDeeplinkEvent = "airbridge.deeplink";

// What the two event modules share: one event each, set up on the main thread,
// listen() run on the main queue. Events go through a ModuleEventTarget that is
// cleared when the module is invalidated or destroyed, so that a report the SDK
// delivers later (the emit callback stays in a pending slot) is dropped.
class EventModule : public uiruntime::NativeModule {
 public:
  ~EventModule() override;
  void registerMethods(uiruntime::MethodTable& methods) override;
  [[nodiscard]] bool requiresMainQueueSetup() const override { return true; }
  [[nodiscard]] std::shared_ptr<dispatch::Queue> methodQueue() override;
  [[nodiscard]] std::vector<std::string> supportedEvents() const override {
    return {std::string(event_)};
  }
  void invalidate() override;

  // Emits the held report, if any, and from now on every report at once.
  virtual void listen() = 0;

 protected:
  explicit EventModule(std::string_view event);

  const std::string_view event_;
  const std::shared_ptr<uiruntime::ModuleEventTarget> target_;
};

// Attribution results, as event "airbridge.attribution".
class AttributionEvents final : public EventModule {
 public:
  AttributionEvents() : EventModule(kAttributionEvent) {}
  void listen() override;
};

// Deep links, as event "airbridge.deeplink".
class DeeplinkEvents final : public EventModule {
 public:
  DeeplinkEvents() : EventModule(kDeeplinkEvent) {}
  void listen() override;
};

class AttributionTracker final : public uiruntime::NativeModule {
 public:
  void registerMethods(uiruntime::MethodTable& methods) override;
  // Sends an in-app event of `category`; with options, its action ("action",
  // text), label ("label", text), value ("value", number), customs
  // ("customAttributes", object) and semantics ("semanticAttributes", object).
  void trackEvent(std::string category, std::optional<uiruntime::Dynamic::Object> options);
};

class AttributionPlacement final : public uiruntime::NativeModule {
 public:
  void registerMethods(uiruntime::MethodTable& methods) override;
  void click(std::string trackingLink);
  void impression(std::string trackingLink);
};

class AttributionUser final : public uiruntime::NativeModule {
 public:
  void registerMethods(uiruntime::MethodTable& methods) override;
  // All five user setters, each with its value or nothing.
  void setUser(std::optional<uiruntime::Dynamic::Object> user);
  // Only the setters whose value is present.
  void updateUser(std::optional<uiruntime::Dynamic::Object> user);
  void getDeviceUUID(uiruntime::Promise promise);
  void startTracking();
  void setDeviceAlias(std::optional<std::string> key, std::optional<std::string> value);
  void removeDeviceAlias(std::optional<std::string> key);
  void clearDeviceAlias();
  // Registers the bytes of a hex token; null or not hex: nothing.
  void registerPushToken(std::optional<std::string> token);
};

// Adds the five modules above to `registry` (module_registry.h).
void registerAttributionModules(uiruntime::ModuleRegistry& registry);

}  // namespace quorvi::attribution
