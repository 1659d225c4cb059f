// The bundle file as the loader meets it: the fuzz input is the whole content of
// main.jsbundle. Three stages run on it, each checked against the file layout
// worked out here from the bytes:
//   1. loading (synchronous attempt, then the background read through an
//      executor that runs the task at once): fewer than 12 bytes is "Error
//      reading bundle <path>" code 3; the indexed magic gives the 12 header bytes
//      with the file's length; anything else is read whole, byte for byte;
//   2. the zero-terminated program text of a plain bundle;
//   3. the indexed reader (which does not look at the magic itself): the start-up
//      code and every module either come out exactly as the table places them or
//      fail with one of the reader's messages; nothing reads past the file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/uikit/url.h"
#include "platform/uiruntime/loader/bundle_format.h"
#include "platform/uiruntime/loader/bundle_loader.h"
#include "platform/uiruntime/loader/indexed_bundle_reader.h"

namespace quorvi::fuzz {
namespace {

using uiruntime::IndexedBundleError;
using uiruntime::IndexedBundleReader;

std::uint32_t wordAt(std::string_view bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return word;
}

std::string asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void checkLoading(std::string_view content, const std::string& path) {
  const uikit::Url location = uikit::Url::fileUrl(path);
  const bool indexed = content.size() >= 12 && wordAt(content, 0) == uiruntime::kIndexedBundleMagic;

  int completions = 0;
  std::optional<uiruntime::LoaderError> error;
  std::optional<uiruntime::BundleSource> source;
  uiruntime::loadBundle(
      location, [](std::function<void()> task) { task(); },
      [&](std::optional<uiruntime::LoaderError> e, std::optional<uiruntime::BundleSource> s) {
        ++completions;
        error = std::move(e);
        source = std::move(s);
      });
  QUORVI_FUZZ_CHECK(completions == 1, "completion called " + std::to_string(completions) + " times");

  if (content.size() < 12) {
    QUORVI_FUZZ_CHECK(error && !source, "a short file loaded: " + printable(content));
    QUORVI_FUZZ_CHECK(error->domain == uiruntime::ErrorDomain::kLoader && error->code == 3 &&
                          error->message == "Error reading bundle " + path,
                      "short file: " + error->message);
    return;
  }
  QUORVI_FUZZ_CHECK(!error && source, "loading failed: " + (error ? error->message : std::string()));
  QUORVI_FUZZ_CHECK(source->url && *source->url == location, "source location changed");
  QUORVI_FUZZ_CHECK(source->length == static_cast<std::int64_t>(content.size()),
                    "length " + std::to_string(source->length) + " for a file of " +
                        std::to_string(content.size()));
  const std::string bytes = asText(source->bytes());
  if (indexed) {
    QUORVI_FUZZ_CHECK(bytes == content.substr(0, 12), "indexed source is not the header");
    return;
  }
  QUORVI_FUZZ_CHECK(bytes == content, "plain source differs from the file");

  const uiruntime::ZeroTerminatedProgram program(source->bytes());
  QUORVI_FUZZ_CHECK(program.length() == content.size(), "program length");
  QUORVI_FUZZ_CHECK(std::memcmp(program.buffer(), content.data(), content.size()) == 0, "program text");
  QUORVI_FUZZ_CHECK(program.copied() == (content.back() != '\0'), "copied without need, or not when needed");
  const char last = program.copied() ? program.buffer()[program.length()] : program.buffer()[program.length() - 1];
  QUORVI_FUZZ_CHECK(last == '\0', "program text not zero-terminated");
}

// The messages the indexed reader may fail with.
constexpr std::string_view kUnexpectedEnd = "Unexpected end of RAM Bundle file";

void checkIndexedReader(std::string_view content, const std::string& path) {
  std::optional<IndexedBundleReader> reader;
  std::string failure;
  try {
    reader.emplace(path);
  } catch (const IndexedBundleError& e) {
    failure = e.what();
  }
  if (content.size() < 12) {
    QUORVI_FUZZ_CHECK(!reader && failure == kUnexpectedEnd, "short file opened: " + failure);
    return;
  }
  const std::uint64_t count = wordAt(content, 4);
  const std::uint64_t startupSize = wordAt(content, 8);
  const std::uint64_t tableEnd = 12 + 8 * count;
  if (startupSize == 0) {
    QUORVI_FUZZ_CHECK(!reader && failure == "Invalid RAM Bundle " + path + ": start-up code size is 0",
                      "S = 0: " + failure);
    return;
  }
  if (tableEnd > content.size()) {
    QUORVI_FUZZ_CHECK(!reader && failure == kUnexpectedEnd, "table past the end: " + failure);
    return;
  }
  QUORVI_FUZZ_CHECK(reader, "reader failed to open: " + failure);
  QUORVI_FUZZ_CHECK(reader->moduleCount() == count, "module count");

  // The text of `size` bytes at `offset`, or nullopt when it is not all in the file.
  auto slice = [&](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
    if (offset > content.size() || size > content.size() - offset) return std::nullopt;
    return std::string(content.substr(offset, size));
  };

  const std::optional<std::string> startup = slice(tableEnd, startupSize - 1);
  try {
    const std::string code = reader->takeStartupCode();
    QUORVI_FUZZ_CHECK(startup && code == *startup, "start-up code differs");
    QUORVI_FUZZ_CHECK(reader->takeStartupCode().empty(), "start-up code taken twice");
  } catch (const IndexedBundleError& e) {
    QUORVI_FUZZ_CHECK(!startup && e.what() == kUnexpectedEnd, std::string("start-up code: ") + e.what());
  }

  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 0; id < count && id < 64; ++id) ids.push_back(id);
  ids.push_back(static_cast<std::uint32_t>(count));
  ids.push_back(0xFFFFFFFFu);
  for (std::uint32_t id : ids) {
    std::optional<std::string> expected;
    bool exists = false;
    if (id < count) {
      const std::uint64_t offset = wordAt(content, 12 + 8 * std::size_t{id});
      const std::uint64_t length = wordAt(content, 12 + 8 * std::size_t{id} + 4);
      exists = length != 0;
      if (exists) expected = slice(tableEnd + offset, length - 1);
    }
    try {
      const std::string text = reader->module(id);
      QUORVI_FUZZ_CHECK(expected && text == *expected, "module " + std::to_string(id) + " differs");
    } catch (const IndexedBundleError& e) {
      const std::string message = e.what();
      if (!exists) {
        QUORVI_FUZZ_CHECK(message == "Error loading module" + std::to_string(id) + "from RAM Bundle",
                          message);
      } else {
        QUORVI_FUZZ_CHECK(!expected && message == kUnexpectedEnd, "module " + std::to_string(id) + ": " + message);
      }
    }
  }
}

int bundleLoaderTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string path = (scratchDirectory() / "main.jsbundle").string();
  writeFile(path, content);
  checkLoading(content, path);
  checkIndexedReader(content, path);
  return 0;
}

}  // namespace
}  // namespace quorvi::fuzz

QUORVI_FUZZ_TARGET(bundle_loader, quorvi::fuzz::bundleLoaderTarget)
