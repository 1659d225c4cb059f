/*
 * Keeps one process-wide CloudApp in a guarded shared slot, built from a property-list resource
 * found in a bundle and read through defaultApp(). configure() finds the resource, reads it and
 * requires a dictionary at its root. It then builds the app and, unless the bundle's Info
 * dictionary switches interception off, attaches a LinkInterception and hands it to the
 * application. Only then is the app published into the slot. Every failure goes through the
 * termination handler, and resetForTesting() empties the slot so configure() can run again.
 */
#include "platform/cloud/cloud_app.h"

#include <cstdio>
#include <cstdlib>

#include "util/sync/guarded.h"
#include "platform/uikit/property_list.h"

namespace quorvi::cloud {
namespace {

sync::Guarded<std::shared_ptr<const CloudApp>>& defaultAppSlot() {
  static sync::Guarded<std::shared_ptr<const CloudApp>> app;
  return app;
}

// A key counts as switched off only when it is present, numeric and false; a missing key or a
// string value such as "NO" leaves interception on.
bool switchedOff(const uikit::Value* value) {
  return value != nullptr && value->isNumber() && !value->boolValue();
}

}  // namespace

void terminateProcess(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

bool LinkInterception::openUrl(uikit::Application&, const uikit::Url&, const uikit::Dictionary&) {
  // The desktop suite has no sign-in flows to complete; it only takes note.
  ++intercepted_;
  return false;
}

bool LinkInterception::continueUserActivity(uikit::Application&, const uikit::UserActivity&) {
  ++intercepted_;
  return false;
}

bool linkInterceptionEnabled(const uikit::Dictionary& info) {
  return !switchedOff(uikit::find(&info, kProxyEnabledKey)) &&
         !switchedOff(uikit::find(&info, kUtilitiesProxyEnabledKey));
}

std::optional<std::string> CloudApp::option(std::string_view key) const {
  const uikit::Value* value = uikit::find(&options_, key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return value->string();
}

void CloudApp::configure(const uikit::Bundle& bundle, uikit::Application* application,
                         const TerminationHandler& terminate) {
  // A slot that already holds an app makes this call a no-op, so the first configuration wins.
  if (defaultAppSlot().get()) return;
  // Because fail never returns, the code after each check may dereference path and take the Value
  // out of result.
  auto fail = [&terminate](const std::string& message) {
    terminate(message);
    std::abort();  // a termination handler must not return
  };
  std::optional<std::filesystem::path> path =
      bundle.pathForResource(kConfigurationResourceName, kConfigurationResourceType);
  if (!path) {
    fail("cloud configuration: no " + std::string(kConfigurationResourceName) + "." +
         std::string(kConfigurationResourceType) + " in the main bundle " +
         bundle.resourcesDirectory().string() + "; the app cannot be configured");
  }
  uikit::PropertyListResult result = uikit::readPropertyList(*path);
  // A reader message such as "x.plist: bad syntax" becomes "cannot read x.plist: bad syntax",
  // while "cannot open x.plist" is kept as it is.
  if (auto* error = std::get_if<uikit::PropertyListError>(&result)) {
    // The reader's message names the file already.
    fail("cloud configuration: " +
         (error->message.starts_with("cannot ") ? error->message : "cannot read " + error->message));
  }
  uikit::Value& root = std::get<uikit::Value>(result);
  if (!root.isDictionary()) {
    fail("cloud configuration: " + path->string() + " does not hold a dictionary");
  }

  auto app = std::make_shared<CloudApp>();
  app->options_ = std::move(root.dictionary());
  // The interceptor is created even when application is null, so linkInterception() still reports
  // it.
  if (linkInterceptionEnabled(bundle.infoDictionary())) {
    app->interception_ = std::make_shared<LinkInterception>();
    if (application != nullptr) application->addLinkInterceptor(app->interception_);
  }
  // The app is published only once fully built, so defaultApp() never returns a partly filled one.
  defaultAppSlot().set(std::move(app));
}

void CloudApp::configure() {
  configure(*uikit::Bundle::main(), uikit::Application::shared(), terminateProcess);
}

std::shared_ptr<const CloudApp> CloudApp::defaultApp() {
  return defaultAppSlot().get();
}

void CloudApp::resetForTesting() {
  defaultAppSlot().set(nullptr);
}

}  // namespace quorvi::cloud
