#include "util/digest/md5.h"

#include <gtest/gtest.h>

namespace quorvi::digest {
namespace {

// Known answers from RFC 1321, appendix A.5, plus one input with a NUL byte
// (computed with `printf 'a\0b' | md5sum`).
TEST(Md5Test, KnownAnswers) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(md5Hex(c.input), c.hex);
  }
}

}  // namespace
}  // namespace quorvi::digest
