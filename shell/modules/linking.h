#pragma once
// Linking: the UI runtime's linking module as the bundle sees it.
//
//   NativeModules.Linking.getInitialURL()  a Promise of the launch link's text, or null
//   event "url"                            {url}: a link handed to the module's handlers
//
// The initial link comes from the launch options the runtime instance was created
// with (setLaunchOptions()): the launch URL, else the web page URL of a continued
// web-browsing activity, else null.
//
// The handlers handleOpenUrl() and handleContinueUserActivity() would post the
// open-URL notification that makes every Linking module emit "url". The shell
// never calls them: links that arrive while the app runs reach the bundle only as
// attribution deep-link events, so "url" does not fire for them.
//
// Thread-safety: the static functions may be called from any thread.

#include <memory>
#include <mutex>

#include "platform/uikit/launch_options.h"
#include "platform/uikit/url.h"
#include "platform/uikit/user_activity.h"
#include "platform/uiruntime/module_event_target.h"
#include "platform/uiruntime/native_module.h"

namespace quorvi::shell {

inline constexpr std::string_view kUrlEvent = "url";

class URTLinking final : public uiruntime::NativeModule {
 public:
  URTLinking();
  ~URTLinking() override;
  void registerMethods(uiruntime::MethodTable& methods) override;
  [[nodiscard]] std::vector<std::string> supportedEvents() const override {
    return {std::string(kUrlEvent)};
  }
  void invalidate() override;

  void getInitialURL(uiruntime::Promise promise);

  // The launch options of the runtime instance; set when it is created.
  static void setLaunchOptions(uikit::LaunchOptionsPtr options);
  [[nodiscard]] static uikit::LaunchOptionsPtr launchOptions();

  // Posts the open-URL notification for `url`.
  static void handleOpenUrl(const uikit::Url& url);
  // Posts it for the web page URL of a web-browsing `activity`; false otherwise.
  static bool handleContinueUserActivity(const uikit::UserActivity& activity);

 private:
  // How the open-URL notification reaches this module while it is live.
  std::shared_ptr<uiruntime::ModuleEventTarget> observer_;
};

}  // namespace quorvi::shell
