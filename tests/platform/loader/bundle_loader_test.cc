/*
 * Tests the bundle loader, the indexed bundle reader and the fatal-error text helpers against
 * files written into a temporary folder. The `load` helper drives `loadBundle` with a background
 * executor that runs each task inline and counts it, and with a completion callback that stores
 * the error or source. Each test can therefore tell whether a load finished synchronously or
 * needed one background task. Failures are listed in tables with their expected domain, code,
 * message and detail. Indexed bundles are built by hand from 32-bit words with `bytesOf`, or with
 * the packer tool's writer, and then read back through `IndexedBundleReader`.
 */
#include "platform/uiruntime/loader/bundle_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/uiruntime/loader/bundle_format.h"
#include "platform/uiruntime/loader/fatal_error.h"
#include "platform/uiruntime/loader/indexed_bundle_reader.h"
#include "tests/support/temp_dir.h"
#include "tools/bundle_packer/indexed_bundle_writer.h"

namespace quorvi::uiruntime {
namespace {

using uikit::Url;

// Each word goes through appendWord and then the raw tail is added. So {kIndexedBundleMagic, 0}
// makes the 8-byte file of the "8-byte indexed header" case below, and three words make a full
// 12-byte header.
std::string bytesOf(std::initializer_list<std::uint32_t> words, std::string_view tail = {}) {
  std::string out;
  for (std::uint32_t word : words) appendWord(out, word);
  out.append(tail);
  return out;
}

// Filled in by the completion callback; the counters let a test prove the callback ran exactly
// once and whether loading used the background executor at all.
struct Outcome {
  std::optional<LoaderError> error;
  std::optional<BundleSource> source;
  int completions = 0;
  int backgroundTasks = 0;
};

// Loads with a background executor that runs its task at once, counting it.
Outcome load(const std::optional<Url>& location) {
  Outcome outcome;
  loadBundle(
      location,
      [&outcome](std::function<void()> task) {
        ++outcome.backgroundTasks;
        // Running the task inline means the completion has already happened when loadBundle
        // returns, so the caller can read the outcome straight away.
        task();
      },
      [&outcome](std::optional<LoaderError> error, std::optional<BundleSource> source) {
        ++outcome.completions;
        // A second completion would silently overwrite these, which is why tests check completions
        // as well.
        outcome.error = std::move(error);
        outcome.source = std::move(source);
      });
  return outcome;
}

// Every failure must complete once, with no source and no background task, whichever stage it
// fails at.
TEST(BundleLoaderTest, FailuresCarryTheirDomainCodeAndMessage) {
  test_support::TempDir dir;
  const auto empty = dir.write("empty.jsbundle", "");
  const auto eleven = dir.write("eleven.jsbundle", std::string(11, 'x'));
  // Starts with the indexed magic yet is still reported as too short, with the same code and
  // wording as a plain file.
  const auto shortIndexed = dir.write("short.jsbundle", bytesOf({kIndexedBundleMagic, 0}));
  const std::string missing = (dir.path() / "missing.jsbundle").string();
  const std::string folder = (dir.path() / "folder.jsbundle").string();
  std::filesystem::create_directory(folder);
  struct Case {
    const char* name;
    std::optional<Url> location;
    ErrorDomain domain;
    int code;
    std::string message;
    std::string detail;  // what the system said
  };
  // The https case shows that a URL which is not a file is refused with code 1000 and no detail,
  // not handed to the background.
  const Case cases[] = {
      {"no bundle", std::nullopt, ErrorDomain::kGeneral, 0,
       "No bundle URL present.\n\nMake sure you're running a packager server or have included a "
       ".jsbundle file in your application bundle.",
       ""},
      {"empty file", Url::fileUrl(empty.string()), ErrorDomain::kLoader, 3,
       "Error reading bundle " + empty.string(),
       empty.string() + " holds 0 bytes, fewer than the 12 of a bundle's header"},
      {"11 bytes", Url::fileUrl(eleven.string()), ErrorDomain::kLoader, 3,
       "Error reading bundle " + eleven.string(),
       eleven.string() + " holds 11 bytes, fewer than the 12 of a bundle's header"},
      {"8-byte indexed header", Url::fileUrl(shortIndexed.string()), ErrorDomain::kLoader, 3,
       "Error reading bundle " + shortIndexed.string(),
       shortIndexed.string() + " holds 8 bytes, fewer than the 12 of a bundle's header"},
      {"missing file", Url::fileUrl(missing), ErrorDomain::kLoader, 2,
       "Error opening bundle " + missing, missing + ": cannot open it: No such file or directory"},
      // A folder opens for reading; reading it is what fails.
      {"a folder", Url::fileUrl(folder), ErrorDomain::kLoader, 3, "Error reading bundle " + folder,
       folder + " is a folder, not a file"},
      {"not a file URL", Url::parse("https://example.com/main.jsbundle"), ErrorDomain::kLoader,
       1000, "Cannot load https URLs synchronously", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = load(c.location);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.backgroundTasks, 0);
    EXPECT_FALSE(outcome.source);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, c.domain);
    EXPECT_EQ(outcome.error->code, c.code);
    EXPECT_EQ(outcome.error->message, c.message);
    EXPECT_EQ(outcome.error->detail, c.detail);
  }
}

TEST(BundleLoaderTest, IndexedBundleIsRecognisedSynchronouslyFromItsHeader) {
  test_support::TempDir dir;
  // Going by the damaged-file cases further down, the three words are the magic, a module count of
  // 0 and a start-up code size of 1, followed by that one zero byte: 13 bytes in all.
  const auto path = dir.write("main.jsbundle", bytesOf({kIndexedBundleMagic, 0, 1}, {"\0", 1}));
  Outcome outcome = load(Url::fileUrl(path.string()));
  EXPECT_EQ(outcome.backgroundTasks, 0);
  ASSERT_TRUE(outcome.source);
  EXPECT_FALSE(outcome.error);
  // The source holds only the 12 header bytes, while length still reports the whole 13-byte file.
  EXPECT_EQ(outcome.source->bytes().size(), kBundleHeaderSize);
  EXPECT_EQ(outcome.source->length, 13);
  EXPECT_TRUE(isIndexedBundle(outcome.source->bytes()));
}

TEST(BundleLoaderTest, PlainBundleIsReadWholeInTheBackground) {
  test_support::TempDir dir;
  const std::string text = "console.log('hello');";
  const auto path = dir.write("main.jsbundle", text);
  // Asked on its own, the synchronous path refuses a plain text bundle with code 1000; loadBundle
  // must then read the whole file in exactly one background task.
  std::variant<BundleSource, LoaderError> attempt =
      attemptSynchronousLoad(Url::fileUrl(path.string()));
  ASSERT_TRUE(std::holds_alternative<LoaderError>(attempt));
  EXPECT_EQ(std::get<LoaderError>(attempt).code, 1000);
  EXPECT_EQ(std::get<LoaderError>(attempt).message,
            "Cannot load text/javascript files synchronously");

  Outcome outcome = load(Url::fileUrl(path.string()));
  EXPECT_EQ(outcome.backgroundTasks, 1);
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.source);
  EXPECT_EQ(outcome.source->length, static_cast<std::int64_t>(text.size()));
  const auto bytes = outcome.source->bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  // sourceNameFor turns the file URL back into the plain path the file was written to.
  EXPECT_EQ(sourceNameFor(outcome.source->url), path.string());
}

// A buffer whose last byte is 0 is used where it lies, and its length counts that zero (3 here).
// Otherwise the bytes are copied with a zero appended: the length stays 2 and buffer() reads as
// the C string "ab".
TEST(BundleLoaderTest, ProgramTextIsCopiedOnlyWhenItDoesNotEndInZero) {
  const std::vector<std::uint8_t> terminated = {'a', 'b', 0};
  ZeroTerminatedProgram inPlace(terminated);
  EXPECT_FALSE(inPlace.copied());
  EXPECT_EQ(inPlace.buffer(), reinterpret_cast<const char*>(terminated.data()));
  EXPECT_EQ(inPlace.length(), 3u);

  const std::vector<std::uint8_t> open = {'a', 'b'};
  ZeroTerminatedProgram copy(open);
  EXPECT_TRUE(copy.copied());
  EXPECT_EQ(copy.length(), 2u);
  EXPECT_STREQ(copy.buffer(), "ab");
}

TEST(IndexedBundleReaderTest, ReadsStartupCodeOnceAndModulesOnDemand) {
  test_support::TempDir dir;
  // Modules 0 and 2 give a count of 3, the highest id plus one, which leaves id 1 as a gap that
  // must still fail.
  const auto bytes = tools::packIndexedBundle("start();", {{0, "zero();"}, {2, "two();"}});
  const auto path = dir.write("main.jsbundle", std::string(bytes.begin(), bytes.end()));
  IndexedBundleReader reader(path.string());
  EXPECT_EQ(reader.moduleCount(), 3u);
  EXPECT_EQ(reader.module(2), "two();");
  // Start-up code comes out once and a second take gives an empty string; module reads before and
  // after are unaffected.
  EXPECT_EQ(reader.takeStartupCode(), "start();");
  EXPECT_EQ(reader.takeStartupCode(), "");
  EXPECT_EQ(reader.module(0), "zero();");
  EXPECT_EQ(IndexedBundleReader::moduleName(7), "7.js");
  // Covers the gap, the first id past the count and an id far beyond it; each must throw
  // IndexedBundleError rather than return.
  for (std::uint32_t missing : {1u, 3u, 4000000000u}) {
    SCOPED_TRACE(missing);
    try {
      (void)reader.module(missing);
      ADD_FAILURE() << "no error";
    } catch (const IndexedBundleError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Error loading module" + std::to_string(missing) + "from RAM Bundle");
    }
  }
}

TEST(IndexedBundleReaderTest, DamagedFilesGiveTheirMessages) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // "%" stands for the file's path
  };
  // A module count of 0xFFFFFFFF must be reported as an unexpected end, like a truncated table.
  // Start-up size 0 is the only case whose message names the file.
  const Case cases[] = {
      {"header only, module requested", bytesOf({kIndexedBundleMagic, 0, 1}),
       "Error loading module0from RAM Bundle"},
      {"truncated module table", bytesOf({kIndexedBundleMagic, 5, 1, 0, 4}),
       "Unexpected end of RAM Bundle file"},
      {"table larger than memory", bytesOf({kIndexedBundleMagic, 0xFFFFFFFF, 1}),
       "Unexpected end of RAM Bundle file"},
      {"start-up code past the end", bytesOf({kIndexedBundleMagic, 0, 100}, "abc"),
       "Unexpected end of RAM Bundle file"},
      {"module past the end", bytesOf({kIndexedBundleMagic, 1, 1, 1, 50}, {"\0x", 2}),
       "Unexpected end of RAM Bundle file"},
      {"start-up size 0", bytesOf({kIndexedBundleMagic, 0, 0}),
       "Invalid RAM Bundle %: start-up code size is 0"},
      {"shorter than a header", bytesOf({kIndexedBundleMagic}),
       "Unexpected end of RAM Bundle file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("b.jsbundle", c.content);
    std::string expected = c.message;
    // The path is known only after writing, so the "%" placeholder is swapped for it here.
    if (auto at = expected.find('%'); at != std::string::npos) {
      expected.replace(at, 1, path.string());
    }
    // Construction, start-up code and module 0 run in turn, so a case may fail at any of the
    // three; what matters is that some step throws the expected message.
    try {
      IndexedBundleReader reader(path.string());
      EXPECT_EQ(reader.takeStartupCode(), "");
      (void)reader.module(0);
      ADD_FAILURE() << "no error";
    } catch (const IndexedBundleError& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
  }
  const std::string missing = (dir.path() / "none").string();
  try {
    // A file that does not exist fails in the constructor itself, before any read.
    IndexedBundleReader reader(missing);
    ADD_FAILURE() << "no error";
  } catch (const IndexedBundleError& error) {
    EXPECT_EQ(std::string(error.what()), "Bundle " + missing + "cannot be opened: 4");
  }
}

TEST(FatalErrorTest, ReasonIsCutAt175Characters) {
  // Input of exactly 175 characters comes back unchanged; 180 characters keep the first 175 and
  // gain "...".
  const std::string exact(175, 'x');
  EXPECT_EQ(fatalExceptionReason(exact), exact);
  const std::string longer = std::string(175, 'a') + "bcdef";
  EXPECT_EQ(fatalExceptionReason(longer), std::string(175, 'a') + "...");
  // Characters, not bytes: a two-byte character is never split.
  std::string accented;
  // 176 two-byte characters make 352 bytes; the result keeps 175 of them, 350 bytes, plus the
  // dots.
  for (int i = 0; i < 176; ++i) accented += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 175; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(fatalExceptionReason(accented), cut + "...");
  // With a stack, reason and stack are joined by ", stack:" and a newline.
  EXPECT_EQ(fatalExceptionReason("boom", std::string("at main.jsbundle:1")),
            "boom, stack:\nat main.jsbundle:1");
  // The name is the message behind a fixed prefix.
  EXPECT_EQ(fatalExceptionName("No bundle URL present."),
            "URTFatalException: No bundle URL present.");
}

}  // namespace
}  // namespace quorvi::uiruntime
