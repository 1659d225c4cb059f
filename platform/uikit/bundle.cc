#include "platform/uikit/bundle.h"

#include <string>
#include <variant>

#include "util/log/log_sink.h"
#include "util/sync/guarded.h"
#include "platform/uikit/property_list.h"

namespace quorvi::uikit {
namespace {

sync::Guarded<std::shared_ptr<const Bundle>>& mainBundle() {
  static sync::Guarded<std::shared_ptr<const Bundle>> bundle;
  return bundle;
}

}  // namespace

Bundle::Bundle(std::filesystem::path resourcesDirectory)
    : directory_(std::move(resourcesDirectory)) {
  std::optional<std::filesystem::path> plist = pathForResource("Info", "plist");
  if (!plist) return;
  PropertyListResult result = readPropertyList(*plist);
  if (Value* root = std::get_if<Value>(&result); root != nullptr && root->isDictionary()) {
    info_ = std::move(root->dictionary());
    return;
  }
  // Without its values every setting read from Info.plist takes its default
  // (such as where the string storage lives), so the reason is said once here.
  const std::string problem = std::holds_alternative<PropertyListError>(result)
                                  ? std::get<PropertyListError>(result).message
                                  : plist->string() + " does not hold a dictionary";
  log::writeLine("[W] <uikit> " + problem + "; the app runs without its Info.plist values (defaults apply)");
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view type) const {
  std::string fileName(name);
  if (!type.empty()) {
    fileName += '.';
    fileName += type;
  }
  // A name that reaches outside the folder is no resource of this bundle.
  if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." ||
      fileName == "..") {
    return std::nullopt;
  }
  std::filesystem::path path = directory_ / fileName;
  std::error_code error;
  // A folder is a resource too, as on the device; whoever reads it finds out
  // that it is no file. Other kinds of entry (a pipe would block its reader)
  // are not resources.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) {
    return std::nullopt;
  }
  return std::filesystem::absolute(path, error);
}

std::optional<Url> Bundle::urlForResource(std::string_view name, std::string_view extension) const {
  std::optional<std::filesystem::path> path = pathForResource(name, extension);
  if (!path) return std::nullopt;
  return Url::fileUrl(path->lexically_normal().string());
}

std::shared_ptr<const Bundle> Bundle::main() {
  return mainBundle().with([](std::shared_ptr<const Bundle>& bundle) {
    if (!bundle) bundle = std::make_shared<const Bundle>("resources");
    return bundle;
  });
}

void Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
  mainBundle().set(std::move(bundle));
}

}  // namespace quorvi::uikit
