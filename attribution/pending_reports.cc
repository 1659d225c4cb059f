/*
 * Implements PendingReports on one shared Slots block that every callback captures, so the slots
 * outlive the PendingReports copy that made them. Each SDK callback posts its value to the main
 * thread and reports it into its slot there. listenForAttribution and listenForDeeplinks make a
 * slot direct and reinstall the callback. A process-wide instance sits behind a guarded pointer
 * that setShared fills.
 */
#include "attribution/pending_reports.h"

#include <utility>
#include <vector>

#include "util/log/log_sink.h"
#include "util/sync/guarded.h"

namespace quorvi::attribution {

struct PendingReports::Slots {
  explicit Slots(PostToMain post) : postToMain(std::move(post)) {}
  const PostToMain postToMain;
  PendingSlot<uikit::Dictionary> attribution;
  PendingSlot<std::string> deeplink;
  // Observers waiting for the first listenForDeeplinks; they are run and emptied there.
  std::vector<std::function<void()>> deeplinkObservers;
};

PendingReports::PendingReports(PostToMain postToMain)
    : slots_(std::make_shared<Slots>(std::move(postToMain))) {}

sdk::AttributionCallback PendingReports::initialAttributionCallback() const {
  return [slots = slots_](const uikit::Dictionary& attribution) {
    // The result is captured by value, so the posted task does not depend on the SDK's argument
    // after the callback returns; replacing a held attribution is not logged.
    slots->postToMain([slots, attribution] { (void)slots->attribution.report(attribution); });
  };
}

sdk::DeeplinkCallback PendingReports::initialDeeplinkCallback() const {
  return [slots = slots_](const std::string& deeplink) {
    slots->postToMain([slots, deeplink] {
      // report returns true only when a link held before listening is replaced; the log line
      // leaves the link out.
      if (slots->deeplink.report(deeplink)) {
        log::writeLine(
            "[D] <attribution> dropped a deep link that waited for the bundle: a later one replaced it (only "
            "the latest is kept until the bundle listens for deep links)");
      }
    });
  };
}

void PendingReports::listenForAttribution(sdk::AirBridge& sdk, AttributionEmit emit) {
  slots_->attribution.listen(std::move(emit));
  // The direct callback goes through the slot as well: the slot is direct now,
  // so each result is emitted as soon as it reaches the main thread, in order
  // with any reports posted before this call.
  sdk.setting().setAttributionCallback(initialAttributionCallback());
}

void PendingReports::listenForDeeplinks(sdk::AirBridge& sdk, DeeplinkEmit emit) {
  slots_->deeplink.listen(std::move(emit));
  sdk.deeplink().setDeeplinkCallback(initialDeeplinkCallback());
  // std::exchange takes the observers out and empties the list, so each one runs only once.
  for (std::function<void()>& observer : std::exchange(slots_->deeplinkObservers, {})) observer();
}

void PendingReports::whenListeningForDeeplinks(std::function<void()> observer) {
  // A direct slot means listenForDeeplinks has already run.
  if (slots_->deeplink.isDirect()) {
    observer();
  } else {
    slots_->deeplinkObservers.push_back(std::move(observer));
  }
}

const PendingSlot<uikit::Dictionary>& PendingReports::attributionSlot() const {
  return slots_->attribution;
}

const PendingSlot<std::string>& PendingReports::deeplinkSlot() const { return slots_->deeplink; }

namespace {
sync::Guarded<std::shared_ptr<PendingReports>>& sharedReports() {
  // As a function-local static it is built on first use, so it exists before any caller reads it,
  // whatever the order of static initialisation.
  static sync::Guarded<std::shared_ptr<PendingReports>> reports;
  return reports;
}
}  // namespace

// This returns null until setShared has run, which is why every caller checks the result.
std::shared_ptr<PendingReports> PendingReports::shared() { return sharedReports().get(); }

void PendingReports::setShared(std::shared_ptr<PendingReports> reports) {
  sharedReports().set(std::move(reports));
}

}  // namespace quorvi::attribution
