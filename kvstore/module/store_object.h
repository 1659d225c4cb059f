#pragma once
// StoreObject: the script object through which the bundle uses one open store.
//
// Reading one of its ten properties yields a new function bound to the store,
// named "KV." + the property name, whose `length` is the declared parameter
// count; any other name reads as undefined. Listing the object yields the ten
// names in this order:
//
//   set(key, value)      undefined    getBoolean(key)  Boolean or undefined
//   getBuffer(key)       new Uint8Array or undefined
//   getString(key)       string or undefined
//   getNumber(key)       number or undefined
//   contains(key)        Boolean      delete(key)      undefined
//   getAllKeys()         array of strings, in no particular order
//   clearAll()           undefined    recrypt(key?)    undefined
//
// Writes to the object are ignored. Arguments are checked before the store is
// touched; a bad one raises a script error with a fixed message (see
// store_object.cc). Missing arguments read as undefined. Besides the checks, one
// failure reaches the bundle: `set` with a key too long for the store's index
// raises an error instead of dropping the value. Everything else the store
// refuses is only logged, as for every store operation.
//
// Several StoreObjects may share one StoreInstance (the registry hands out the
// same instance for the same identifier and directory).
//
// Thread-safety: used on the script runtime's thread; the store itself may be
// used from other threads at the same time.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/store_instance.h"
#include "platform/script/host_object.h"
#include "platform/script/runtime.h"

namespace quorvi::kvstore::module {

// The instance object's properties, in listing order, with their parameter counts.
struct StoreFunction {
  std::string_view name;
  unsigned parameterCount;
};
inline constexpr std::array<StoreFunction, 10> kStoreFunctions{{
    {"set", 2},
    {"getBoolean", 1},
    {"getBuffer", 1},
    {"getString", 1},
    {"getNumber", 1},
    {"contains", 1},
    {"delete", 1},
    {"getAllKeys", 0},
    {"clearAll", 0},
    {"recrypt", 1},
}};

class StoreObject final : public script::HostObject {
 public:
  // `store` must not be null.
  explicit StoreObject(std::shared_ptr<StoreInstance> store);

  script::Value get(script::Runtime& runtime, std::string_view name) override;
  std::vector<std::string> propertyNames(script::Runtime& runtime) override;

  [[nodiscard]] const std::shared_ptr<StoreInstance>& store() const { return store_; }

 private:
  const std::shared_ptr<StoreInstance> store_;
};

}  // namespace quorvi::kvstore::module
