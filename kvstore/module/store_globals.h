#pragma once
// The globals the KV module defines in a script runtime:
//
//   kvCreateNewInstance(config)    opens a store and returns its instance object
//                                  (store_object.h); `length` 1.
//   kvArrayBufferPropNameIdCache   an opaque object tied to the runtime's life;
//                                  every property reads as null, writes are ignored.
//
// kvCreateNewInstance takes exactly one argument, an object with the options
//   id             the store's identifier (required)
//   path           the directory of the store's files (default: the default root)
//   encryptionKey  the key as text; its UTF-8 bytes key the cipher
// An option counts only when it is a non-empty string. Errors, raised as script
// errors:
//   not exactly one argument  "KV.createNewInstance(..) expects one argument (object)!"
//   no usable id              "Failed to create KV instance! `id` cannot be empty!"
//   a non-object argument     the runtime's own conversion error
// When the application belongs to an app group (Info.plist "AppGroup"), stores
// are multi-process stores in the group root and `path` is ignored, with the log
// line "Warning: `path` is ignored when `appGroup` is set!".
//
// Thread-safety: call on the runtime's thread. The registry is shared by every
// runtime of the process.

#include <functional>

#include "kvstore/store_registry.h"
#include "platform/script/runtime.h"

namespace quorvi::kvstore::module {

inline constexpr const char* kCreateFunctionGlobal = "kvCreateNewInstance";
inline constexpr const char* kPropertyNameCacheGlobal = "kvArrayBufferPropNameIdCache";

// Whether the application belongs to an app group; asked at each creation.
using AppGroupQuery = std::function<bool()>;

// Defines (or redefines) both globals in `runtime`. `registry` must outlive the
// runtime.
void defineStoreGlobals(script::Runtime& runtime, StoreRegistry& registry, AppGroupQuery inAppGroup);

}  // namespace quorvi::kvstore::module
