// The read-only environment: what the store writes through a private mapping
// stays visible to the next mapping and read of the file, the file itself is
// never written, and a mapping nothing was written through is let go without
// a copy, so the file is served as it is from then on.

#include "kvstore/env/read_only_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "kvstore/mapped_file.h"
#include "tests/support/temp_dir.h"

namespace quorvi::kvstore {
namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ReadOnlyEnvTest, WritesThroughAMappingStayAndUnwrittenMappingsAreLetGo) {
  const std::size_t page = pageSize();
  struct Case {
    const char* name;
    std::optional<std::size_t> written;  // offset of a byte written through the mapping
    bool fileChangesAfter;               // another program rewrites the file after the unmap
    char expectedAtZero;                 // what the next mapping holds at offset 0
  };
  const Case cases[] = {
      {"nothing written, then the file changes: the file as it is now", std::nullopt, true, 'N'},
      {"nothing written: the file", std::nullopt, false, 'o'},
      {"a write in the file's pages", 10, false, 'o'},
      {"a write past the file's end", page + 10, false, 'o'},
      {"a write, then the file changes: the write and the file as it was", 10, true, 'o'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = dir.path().string() + "/file";
    const std::string original(page, 'o');
    writeWhole(path, original);
    ReadOnlyEnv env;
    int fd = -1;
    ASSERT_TRUE(env.open(path, false, &fd).ok());
    std::uint8_t* address = nullptr;
    ASSERT_TRUE(env.map(fd, path, 2 * page, nullptr, &address).ok());
    ASSERT_EQ(address[0], 'o');
    ASSERT_EQ(address[page + 10], 0) << "zeros past the file's end";
    if (c.written) address[*c.written] = 'W';
    ASSERT_TRUE(env.unmap(address, 2 * page, path).ok());
    if (c.fileChangesAfter) writeWhole(path, std::string(page, 'N'));
    const std::string onDisk = readWhole(path);

    ASSERT_TRUE(env.map(fd, path, 2 * page, nullptr, &address).ok());
    EXPECT_EQ(address[0], c.expectedAtZero);
    if (c.written) {
      EXPECT_EQ(address[*c.written], 'W') << "a write through the last mapping is lost";
    }
    char byte = 0;
    std::size_t read = 0;
    ASSERT_TRUE(env.readAt(fd, path, c.written.value_or(0), &byte, 1, &read).ok());
    EXPECT_EQ(byte, c.written ? 'W' : c.expectedAtZero);
    ASSERT_TRUE(env.unmap(address, 2 * page, path).ok());
    ASSERT_TRUE(env.close(fd, path).ok());
    EXPECT_EQ(readWhole(path), onDisk) << "the read-only environment wrote the file";
  }
}

TEST(ReadOnlyEnvTest, AReadSeesWhatALiveMappingHolds) {
  const std::size_t page = pageSize();
  test_support::TempDir dir;
  const std::string path = dir.path().string() + "/file";
  writeWhole(path, std::string(page, 'o'));
  ReadOnlyEnv env;
  int fd = -1;
  ASSERT_TRUE(env.open(path, false, &fd).ok());
  std::uint8_t* address = nullptr;
  ASSERT_TRUE(env.map(fd, path, page, nullptr, &address).ok());
  char byte = 0;
  std::size_t read = 0;
  ASSERT_TRUE(env.readAt(fd, path, 7, &byte, 1, &read).ok());
  EXPECT_EQ(byte, 'o');
  address[7] = 'W';
  ASSERT_TRUE(env.readAt(fd, path, 7, &byte, 1, &read).ok());
  EXPECT_EQ(byte, 'W');
  ASSERT_TRUE(env.unmap(address, page, path).ok());
  ASSERT_TRUE(env.close(fd, path).ok());
  EXPECT_EQ(readWhole(path), std::string(page, 'o'));
}

}  // namespace
}  // namespace quorvi::kvstore
