/*
 * Builds the error that crosses between script and native code. Both constructors fill the fields
 * that describe() later joins, using headline() for the first line.
 */
#include "platform/script/script_error.h"

namespace quorvi::script {
namespace {

// An empty name (a thrown non-Error value) leaves the message alone; "TypeError" with "x is null"
// gives "TypeError: x is null".
std::string headline(const std::string& name, const std::string& message) {
  return name.empty() ? message : name + ": " + message;
}

}  // namespace

// what() is the bare message here, not "Error: message"; exceptionSerial_ keeps its default 0.
ScriptError::ScriptError(const std::string& message)
    : std::runtime_error(message), name_("Error"), message_(message) {}

ScriptError::ScriptError(std::string name, std::string message, std::string location,
                         std::string stack, std::uint64_t exceptionSerial)
    : std::runtime_error(headline(name, message)),
      name_(std::move(name)),
      message_(std::move(message)),
      location_(std::move(location)),
      stack_(std::move(stack)),
      exceptionSerial_(exceptionSerial) {}

// Empty location or stack parts are left out.
std::string ScriptError::describe() const {
  std::string text = headline(name_, message_);
  if (!location_.empty()) text += "\n    at " + location_;
  if (!stack_.empty()) text += "\n" + stack_;
  return text;
}

}  // namespace quorvi::script
