#pragma once
// The shell's two link callbacks: every inbound URL and user activity goes,
// unchanged and unfiltered, to the attribution SDK's deep-link object, and the
// system is told the link was handled. Nothing else sees the link: it is not
// stored, logged, parsed or handed to the UI runtime's own linking module, so
// the bundle learns of it only through the SDK's deep-link event.
//
// Thread-safety: main thread, like the callbacks that call these.

#include "platform/sdk/air_bridge.h"
#include "platform/uikit/url.h"
#include "platform/uikit/user_activity.h"

namespace quorvi::shell {

// application:openURL:options: — passes `url` to handleURLSchemeDeeplink:,
// ignores its answer, returns true.
bool routeOpenUrl(sdk::AirBridge& sdk, const uikit::Url& url);

// application:continueUserActivity:restorationHandler: — passes `activity`, of
// any type, to handleUserActivity:, ignores its answer, returns true. The
// restoration handler is never called.
bool routeUserActivity(sdk::AirBridge& sdk, const uikit::UserActivity& activity);

}  // namespace quorvi::shell
