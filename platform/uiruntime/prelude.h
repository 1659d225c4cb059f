#pragma once
// The script half of the runtime host: the globals written in script (console,
// timers, AppRegistry, NativeEventEmitter, nativeRequire) over a small native object.
// Internal to platform/uiruntime.

#include <string_view>

namespace quorvi::uiruntime::detail {

// A script expression evaluating to `function (native) { ...; return internal; }`.
// `native` provides log(level, text), setTimer(ms), clearTimer(id),
// addListener(module, event), removeListener(module, event) and require(id);
// `internal` provides registerModules(NativeModules), fireTimer(id),
// emit(module, event, body) and runApplication(name, parameters).
extern const std::string_view kPreludeSource;

}  // namespace quorvi::uiruntime::detail
