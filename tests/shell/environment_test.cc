/*
 * Checks the fixed environment table: exactly three entries, a token of 32 lowercase hex
 * characters, an equal table on every call, and lookups that match only the exact key.
 */
#include "shell/environment.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvi::shell {
namespace {

TEST(EnvironmentTest, TableHoldsExactlyTheThreeEntries) {
  const EnvironmentTable table = environmentTable();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("MODE"), "production");
  EXPECT_EQ(table.at("AIRBRIDGE_APP_NAME"), "quorvi");
  const std::string& token = table.at("AIRBRIDGE_APP_TOKEN");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << token;
  // A second call must compare equal, so the table is built the same way each time.
  EXPECT_EQ(environmentTable(), table);
}

TEST(EnvironmentTest, LookupMatchesKeysExactly) {
  // Lowercase, mixed case, unknown and empty keys all give nullopt, so matching is exact and
  // case-sensitive.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"MODE", "production"},           {"mode", std::nullopt}, {"Mode", std::nullopt},
      {"AIRBRIDGE_APP_NAME", "quorvi"}, {"HOME", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(environmentValue(key), value);
  }
  EXPECT_EQ(environmentValue("AIRBRIDGE_APP_TOKEN"), environmentTable().at("AIRBRIDGE_APP_TOKEN"));
}

}  // namespace
}  // namespace quorvi::shell
