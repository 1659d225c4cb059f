#include "shell/environment.h"

#include <gtest/gtest.h>

#include <regex>

namespace quorvi::shell {
namespace {

TEST(EnvironmentTest, TableHoldsExactlyTheThreeEntries) {
  const EnvironmentTable table = environmentTable();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("MODE"), "production");
  EXPECT_EQ(table.at("AIRBRIDGE_APP_NAME"), "quorvi");
  EXPECT_TRUE(std::regex_match(table.at("AIRBRIDGE_APP_TOKEN"), std::regex("[0-9a-f]{32}")))
      << table.at("AIRBRIDGE_APP_TOKEN");
  EXPECT_EQ(environmentTable(), table);
}

TEST(EnvironmentTest, LookupMatchesKeysExactly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"MODE", "production"},  {"mode", std::nullopt},   {"Mode", std::nullopt},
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
