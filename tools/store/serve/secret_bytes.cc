#include "tools/store/serve/secret_bytes.h"

namespace quorvi::tools::serve {

void wipeBytes(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  // Through a volatile pointer, so that the stores are not dropped as dead.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace quorvi::tools::serve
