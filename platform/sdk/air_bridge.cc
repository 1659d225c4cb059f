/*
 * Keeps the process-wide SDK in one function-local Guarded shared pointer, created on first use.
 * shared() reads it and setShared() replaces it.
 */
#include "platform/sdk/air_bridge.h"

#include "util/sync/guarded.h"

namespace quorvi::sdk {

namespace {
sync::Guarded<std::shared_ptr<AirBridge>>& sharedSdk() {
  static sync::Guarded<std::shared_ptr<AirBridge>> sdk;
  return sdk;
}
}  // namespace

std::shared_ptr<AirBridge> AirBridge::shared() { return sharedSdk().get(); }

void AirBridge::setShared(std::shared_ptr<AirBridge> sdk) { sharedSdk().set(std::move(sdk)); }

}  // namespace quorvi::sdk
