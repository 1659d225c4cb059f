/*
 * Tests two classes. Bundle looks up resources by name and extension directly inside one folder
 * and reads that folder's Info.plist. Container lays out an app-style home with Documents,
 * Library/Application Support and per-group folders. Resource lookup consults the file system on
 * each call, so results follow later changes. Container::open returns either the container or an
 * error message, and a group folder is made on request for a name that is a single plain path
 * component.
 */
#include "platform/uikit/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/uikit/container.h"
#include "platform/uikit/property_list.h"
#include "tests/support/temp_dir.h"

namespace quorvi::uikit {
namespace {

TEST(BundleTest, FindsResourcesByNameAndTypeInItsFolderOnly) {
  test_support::TempDir dir;
  dir.write("res/main.jsbundle", "x");
  dir.write("res/airbridge.json", "{}");
  dir.write("res/sub/inner.json", "{}");
  dir.write("outside.json", "{}");
  // A folder named like a resource, to show that lookup does not check the entry's type.
  std::filesystem::create_directories(dir.path() / "res" / "folder.json");
  Bundle bundle(dir.path() / "res");

  ASSERT_TRUE(bundle.pathForResource("airbridge", "json"));
  EXPECT_EQ(bundle.pathForResource("airbridge", "json")->filename(), "airbridge.json");
  std::optional<Url> url = bundle.urlForResource("main", "jsbundle");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->isFileUrl());
  // The file URL decodes back to the resource's full path.
  EXPECT_EQ(std::filesystem::path(url->filePath()), dir.path() / "res" / "main.jsbundle");

  // A folder is a resource as a file is: what reads it finds that it is none.
  ASSERT_TRUE(bundle.pathForResource("folder", "json"));
  EXPECT_EQ(bundle.pathForResource("folder", "json")->filename(), "folder.json");
  // A named pipe, which lookup treats as no resource, unlike the folder above.
  ASSERT_EQ(::mkfifo((dir.path() / "res" / "pipe.json").c_str(), 0600), 0);

  // Names and types match exactly and with case. A file in a subfolder is not found, a name
  // reaching outside the folder is refused, and an empty name and type find nothing.
  for (auto [name, type] : {std::pair{"main", "js"},
                            {"Main", "jsbundle"},
                            {"inner", "json"},
                            {"../outside", "json"},
                            {"pipe", "json"},
                            {"", ""}}) {
    SCOPED_TRACE(std::string(name) + "." + type);
    EXPECT_FALSE(bundle.pathForResource(name, type));
  }
  // Nothing is cached: a resource removed later is no longer found.
  std::filesystem::remove(dir.path() / "res" / "main.jsbundle");
  EXPECT_FALSE(bundle.urlForResource("main", "jsbundle"));
}

TEST(BundleTest, ReadsInfoPlistInEitherFormat) {
  for (PropertyListFormat format : {PropertyListFormat::kXml, PropertyListFormat::kBinary}) {
    test_support::TempDir dir;
    // writePropertyList returns nullopt on success; the bundle then reads either format the same
    // way.
    ASSERT_EQ(writePropertyList(dir.path() / "Info.plist",
                                Value(Dictionary{{"AppGroup", Value("group.quorvi")}}), format),
              std::nullopt);
    Bundle bundle(dir.path());
    const Value* group = bundle.objectForInfoDictionaryKey("AppGroup");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->string(), "group.quorvi");
  }
  test_support::TempDir none;
  // A folder without Info.plist gives an empty dictionary rather than failing.
  EXPECT_TRUE(Bundle(none.path()).infoDictionary().empty());
}

TEST(ContainerTest, LaysOutTheHomeLikeAnAppContainer) {
  test_support::TempDir dir;
  auto opened = Container::open(dir.path() / "home");
  // On failure the variant holds the error message, which is printed here.
  ASSERT_TRUE(std::holds_alternative<Container>(opened)) << std::get<std::string>(opened);
  const Container& container = std::get<Container>(opened);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "home" / "Documents"));
  EXPECT_TRUE(
      std::filesystem::is_directory(dir.path() / "home" / "Library" / "Application Support"));
  EXPECT_EQ(container.documentsDirectory(), dir.path() / "home" / "Documents");

  std::optional<std::filesystem::path> group = container.groupContainer("group.quorvi");
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, dir.path() / "home" / "Groups" / "group.quorvi");
  EXPECT_TRUE(std::filesystem::is_directory(*group));
  // Empty names, dot, dot-dot and names with a slash are refused, so a group folder always sits
  // directly under Groups.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(container.groupContainer(bad));
  }

  dir.write("file", "x");
  // A plain file at the home path blocks creating the folders, and the error names the Documents
  // folder that could not be made.
  auto blocked = Container::open(dir.path() / "file");
  ASSERT_TRUE(std::holds_alternative<std::string>(blocked));
  EXPECT_NE(std::get<std::string>(blocked).find("Documents"), std::string::npos);
}

}  // namespace
}  // namespace quorvi::uikit
