// Runs every fuzz target over its seeds (fuzz/corpus/<target>/) and over the
// inputs that once found a fault (tests/fuzz_regressions/inputs/<target>/). A
// target checks its own invariants and aborts with a message when one fails,
// which fails the test; sanitizer builds also catch memory and undefined-
// behaviour faults on these inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace quorvi::fuzz {
namespace {

namespace fs = std::filesystem;

// The files of `directory` in name order; none when it does not exist.
std::vector<fs::path> filesIn(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  if (!fs::is_directory(directory, error)) return files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CorpusReplayTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusReplayTest, EveryKeptInputPassesTheTargetsChecks) {
  const std::string name = GetParam();
  const TargetFunction target = findTarget(name);
  ASSERT_NE(target, nullptr) << "target " << name
                             << " is not linked into this suite (tests/fuzz_regressions/CMakeLists.txt)";

  const fs::path source = QUORVI_FUZZ_SOURCE_DIR;
  std::vector<fs::path> inputs = filesIn(source / "fuzz" / "corpus" / name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << name;
  for (const fs::path& found : filesIn(source / "tests" / "fuzz_regressions" / "inputs" / name)) {
    inputs.push_back(found);
  }
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    const std::vector<std::uint8_t> bytes = contentOf(input);
    // A failed check aborts with the input's name printed just before.
    std::fprintf(stderr, "replaying %s\n", input.c_str());
    EXPECT_EQ(target(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplayTest,
                         ::testing::Values("attribution_configuration", "bundle_loader", "hex_to_bytes",
                                           "kv_record_reader", "kv_store_load", "stringstore_manifest",
                                           "stringstore_operations"),
                         [](const ::testing::TestParamInfo<const char*>& target) { return std::string(target.param); });

}  // namespace
}  // namespace quorvi::fuzz
