#pragma once
// A script object whose properties native code answers.
//
// Reading a property calls get(); listing the properties (Object.keys, for...in,
// JSON.stringify) calls propertyNames(), then get() for each name. Writing,
// defining and deleting properties are accepted and ignored. The object has no
// prototype. The native state is released when the script object is collected (or
// when the runtime is destroyed), on the script thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script/value.h"

namespace quorvi::script {

class Runtime;

class HostObject {
 public:
  virtual ~HostObject() = default;

  // The value of property `name` (UTF-8); undefined when there is none. May throw
  // ScriptError to raise a script error. Symbol-keyed reads give undefined without
  // calling this.
  virtual Value get(Runtime& runtime, std::string_view name) = 0;

  // The names listed for the object, in order.
  virtual std::vector<std::string> propertyNames(Runtime& runtime) {
    (void)runtime;
    return {};
  }
};

}  // namespace quorvi::script
