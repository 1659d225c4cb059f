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

#include "platform/uiruntime/native_module.h"

namespace quorvi::attribution {

inline constexpr std::string_view kAttributionEvent = "airbridge.attribution";
inline constexpr std::string_view kDeeplinkEvent = "airbridge.deeplink";

namespace detail {
// The module an emit callback stored in a pending slot sends through; cleared
// when the module goes away so that a late report is dropped, not sent through a
// dangling module.
class EmitTarget;
}  // namespace detail

class AttributionEvents final : public uiruntime::NativeModule {
 public:
  AttributionEvents();
  ~AttributionEvents() override;
  void registerMethods(uiruntime::MethodTable& methods) override;
  [[nodiscard]] bool requiresMainQueueSetup() const override { return true; }
  [[nodiscard]] std::shared_ptr<dispatch::Queue> methodQueue() override;
  [[nodiscard]] std::vector<std::string> supportedEvents() const override {
    return {std::string(kAttributionEvent)};
  }
  void invalidate() override;

  // Emits the held attribution result, if any, and from now on every result at once.
  void listen();

 private:
  std::shared_ptr<detail::EmitTarget> target_;
};

class DeeplinkEvents final : public uiruntime::NativeModule {
 public:
  DeeplinkEvents();
  ~DeeplinkEvents() override;
  void registerMethods(uiruntime::MethodTable& methods) override;
  [[nodiscard]] bool requiresMainQueueSetup() const override { return true; }
  [[nodiscard]] std::shared_ptr<dispatch::Queue> methodQueue() override;
  [[nodiscard]] std::vector<std::string> supportedEvents() const override {
    return {std::string(kDeeplinkEvent)};
  }
  void invalidate() override;

  // Emits the held deep link, if any, and from now on every deep link at once.
  void listen();

 private:
  std::shared_ptr<detail::EmitTarget> target_;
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

}  // namespace quorvi::attribution
