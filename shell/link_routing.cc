/*
 * Hands each inbound link to the attribution SDK's deep-link object and reports it handled
 * whatever the SDK answers.
 */
#include "shell/link_routing.h"

#include "attribution/bridge.h"

namespace quorvi::shell {

bool routeOpenUrl(sdk::AirBridge& sdk, const uikit::Url& url) {
  (void)attribution::deeplinkObject(sdk).handleUrlSchemeDeeplink(url);
  return true;
}

bool routeUserActivity(sdk::AirBridge& sdk, const uikit::UserActivity& activity) {
  (void)attribution::deeplinkObject(sdk).handleUserActivity(activity);
  return true;
}

}  // namespace quorvi::shell
