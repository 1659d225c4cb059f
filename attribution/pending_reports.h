#pragma once
// The two pending slots between the attribution SDK and the bundle: the latest
// attribution result and the latest deep link that the SDK reported before the
// bundle listened for them.
//
// Each slot is a tiny state machine:
//
//   waiting, empty   --report-->   waiting, holding (the value)
//   waiting, holding --report-->   waiting, holding (the new value replaces it)
//   waiting, any     --listen-->   direct (the held value, if any, is emitted first)
//   direct           --report-->   direct (the value is emitted at once)
//   direct           --listen-->   direct (nothing to flush; the new emitter is used)
//
// A slot is not a queue: only the latest report before listen survives.
//
// The SDK may call back on any thread, but a slot is touched only on the main
// thread: the callbacks given to the SDK hand each value to the main thread
// through the PostToMain function first, and listen() must run on the main
// thread. Because reports reach the slot in the order they were posted, a report
// posted before listen() but run after it is emitted rather than lost.

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/sdk/air_bridge.h"

namespace quorvi::attribution {

// Runs a task on the main thread, later, in the order tasks were posted.
using PostToMain = std::function<void(std::function<void()> task)>;

// One slot. Main thread only.
template <typename T>
class PendingSlot {
 public:
  using Emit = std::function<void(const T&)>;

  // The SDK reported `value`: emitted at once when listening, otherwise held in
  // place of anything held before. True when it replaced a held value, which is
  // then never delivered.
  bool report(T value) {
    if (emit_) {
      emit_(value);
      return false;
    }
    const bool replaced = held_.has_value();
    held_ = std::move(value);
    return replaced;
  }

  // The bundle listens: the held value, if any, is emitted through `emit` and the
  // slot is emptied; from now on every report is emitted through `emit`.
  void listen(Emit emit) {
    assert(emit && "a slot listens through an emitter");
    if (held_) {
      T value = std::move(*held_);
      held_.reset();
      emit(value);
    }
    emit_ = std::move(emit);
  }

  [[nodiscard]] bool isDirect() const { return static_cast<bool>(emit_); }
  [[nodiscard]] const std::optional<T>& held() const { return held_; }

 private:
  std::optional<T> held_;
  Emit emit_;
};

// The attribution slot and the deep-link slot, and the callbacks that feed them.
// Copies share the same slots; callbacks keep the slots alive.
class PendingReports {
 public:
  using AttributionEmit = PendingSlot<uikit::Dictionary>::Emit;
  using DeeplinkEmit = PendingSlot<std::string>::Emit;

  explicit PendingReports(PostToMain postToMain);

  // The initial callbacks the bridge start-up gives the SDK: each hands the
  // reported value to the main thread, where it goes into its slot. A deep link
  // that a later one replaces before the bundle listens is dropped with a debug
  // line saying so (without the link, which may carry the user's data).
  [[nodiscard]] sdk::AttributionCallback initialAttributionCallback() const;
  [[nodiscard]] sdk::DeeplinkCallback initialDeeplinkCallback() const;

  // The bundle listens for attribution results (main thread): the held result
  // is emitted and the slot emptied, then the SDK's attribution callback is
  // replaced by one that emits each result through `emit`.
  void listenForAttribution(sdk::AirBridge& sdk, AttributionEmit emit);
  // The same for deep links.
  void listenForDeeplinks(sdk::AirBridge& sdk, DeeplinkEmit emit);

  // Runs `observer` once the bundle listens for deep links (main thread): right
  // after the first listenForDeeplinks(), or at once when that has happened.
  // Every deep link reported after it reaches the bundle.
  void whenListeningForDeeplinks(std::function<void()> observer);

  // Inspection, main thread only.
  [[nodiscard]] const PendingSlot<uikit::Dictionary>& attributionSlot() const;
  [[nodiscard]] const PendingSlot<std::string>& deeplinkSlot() const;

  // The process-wide slots that the bridge start-up and the event modules
  // share. Null until setShared(); the host installs them before launch.
  [[nodiscard]] static std::shared_ptr<PendingReports> shared();
  static void setShared(std::shared_ptr<PendingReports> reports);

 private:
  struct Slots;
  std::shared_ptr<Slots> slots_;
};

}  // namespace quorvi::attribution
