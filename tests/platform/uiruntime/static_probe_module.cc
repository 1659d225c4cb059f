// A module that only its static registrar refers to.
#include "platform/uiruntime/module_registry.h"

namespace quorvi::uiruntime {
namespace {

class URTStaticProbe final : public NativeModule {
 public:
  Dynamic::Object constantsToExport() override { return {{"linked", true}}; }
};

}  // namespace

QUORVI_EXPORT_MODULE(URTStaticProbe, "")

}  // namespace quorvi::uiruntime
