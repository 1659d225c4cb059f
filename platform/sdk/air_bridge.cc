#include "platform/sdk/air_bridge.h"

#include <mutex>

namespace quorvi::sdk {

namespace {
std::mutex& sharedSdkMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<AirBridge>& sharedSdk() {
  static std::shared_ptr<AirBridge> sdk;
  return sdk;
}
}  // namespace

std::shared_ptr<AirBridge> AirBridge::shared() {
  std::lock_guard lock(sharedSdkMutex());
  return sharedSdk();
}

void AirBridge::setShared(std::shared_ptr<AirBridge> sdk) {
  std::lock_guard lock(sharedSdkMutex());
  sharedSdk() = std::move(sdk);
}

}  // namespace quorvi::sdk
