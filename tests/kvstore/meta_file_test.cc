// The meta file's commit: an append's commit writes only the length and the
// digest, and must leave the record, in memory and in the file, as staging the
// whole commit does, for every version a store can be found at.

#include "kvstore/meta_file.h"

#include <gtest/gtest.h>

#include <string>

#include "kvstore/env/env.h"
#include "kvstore/kvstore_format.h"
#include "tests/kvstore/test_util.h"

namespace quorvi::kvstore::testing {
namespace {

TEST(MetaFileTest, ACommitLeavesTheRecordThatStagingGives) {
  TempDir dir;
  CipherBlock iv{};
  iv.fill(0x5a);
  int files = 0;
  // Versions 0 (a new file) up to one past the latest (reset on load); plain
  // and encrypted; with and without a new vector and a new sequence.
  for (std::uint32_t version = 0; version <= format::kMetaVersionLatest + 1; ++version) {
    for (const bool encrypted : {false, true}) {
      for (const bool newVector : {false, true}) {
        for (const bool bumpSequence : {false, true}) {
          SCOPED_TRACE("version " + std::to_string(version) + (encrypted ? ", encrypted" : ", plain") +
                       (newVector ? ", new vector" : "") + (bumpSequence ? ", new sequence" : ""));
          MetaFile meta("meta", (dir.path() / ("meta" + std::to_string(files++))).string(), Env::posix());
          ASSERT_TRUE(meta.valid());
          MetaRecord before;
          before.version = version;
          before.sequence = 7;
          before.actualSize = 100;
          before.digest = 0x1234;
          before.lastConfirmedSize = 90;
          before.lastConfirmedDigest = 0x4321;
          meta.record() = before;
          meta.writeRecordOnly(before);

          MetaRecord staged = before;
          (void)meta.stage(staged, 160, 0xabcd, newVector ? &iv : nullptr, bumpSequence, encrypted, false);
          meta.commit(160, 0xabcd, newVector ? &iv : nullptr, bumpSequence, encrypted, nullptr);
          EXPECT_EQ(meta.record(), staged);
          EXPECT_EQ(meta.readRecord(), staged);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvi::kvstore::testing
