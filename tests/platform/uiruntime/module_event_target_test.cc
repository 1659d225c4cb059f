#include "platform/uiruntime/module_event_target.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/log/log_sink.h"

namespace quorvi::uiruntime {
namespace {

class Emitter final : public NativeModule {
 public:
  [[nodiscard]] std::vector<std::string> supportedEvents() const override { return {"ping"}; }
};

// Work that outlives a module reaches it only until the target is cleared; a
// module without a bridge logs each event it drops, which shows the send got
// through to it.
TEST(ModuleEventTargetTest, SendsReachTheModuleOnlyUntilCleared) {
  log::ScopedCapture capture;
  auto module = std::make_unique<Emitter>();
  auto target = std::make_shared<ModuleEventTarget>(module.get());
  std::shared_ptr<ModuleEventTarget> heldByWork = target;

  EXPECT_TRUE(heldByWork->sendEvent("ping", Dynamic("one")));
  EXPECT_TRUE(capture.sink().contains("event `ping` dropped"));

  target->clear();
  module.reset();
  capture.sink().clear();
  EXPECT_FALSE(heldByWork->sendEvent("ping", Dynamic("two")));
  EXPECT_TRUE(capture.sink().lines().empty());
}

}  // namespace
}  // namespace quorvi::uiruntime
