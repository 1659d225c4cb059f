// The web view's server without a browser: what it refuses (a foreign Host or
// Origin, paths outside its roots, a wrong store key) and what it answers
// (values as each getter reads them, pages of a large store, string storage,
// changes), with the container's files compared byte for byte before and after.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kvstore/kvstore_format.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/serve/serve_fixture.h"
#include "tools/store/serve/host_check.h"
#include "tools/store/serve/web_server.h"

namespace quorvi::tools::serve {
namespace {

using namespace quorvi::tools::serve::testing;
using testing::ServeTest;

TEST(HostCheckTest, OnlyTheLoopbackNameAndBoundPortPass) {
  struct Row {
    const char* host;
    bool allowed;
  };
  const Row rows[] = {
      {"127.0.0.1:8123", true},  {"localhost:8123", true},      {"LocalHost:8123", true},
      {"127.0.0.1:8124", false}, {"127.0.0.1", false},          {"localhost", false},
      {"evil.example:8123", false}, {"127.0.0.1.evil.example:8123", false}, {"[::1]:8123", false},
      {"0.0.0.0:8123", false},   {"127.0.0.2:8123", false},    {"", false},
      {"localhost:08123", false}, {"localhost:8123:8123", false},
  };
  for (const Row& row : rows) {
    // All rows share one assertion, so the trace names the host that failed.
    SCOPED_TRACE(row.host);
    EXPECT_EQ(isLoopbackHost(row.host, 8123), row.allowed);
  }
  EXPECT_TRUE(isOwnOrigin(std::nullopt, 8123));
  EXPECT_TRUE(isOwnOrigin("http://127.0.0.1:8123", 8123));
  EXPECT_FALSE(isOwnOrigin("http://evil.example", 8123));
  EXPECT_FALSE(isOwnOrigin("https://127.0.0.1:8123", 8123));
  EXPECT_FALSE(isOwnOrigin("null", 8123));
}

// Each foreign Host or Origin is tried on four routes: the page, the overview, a store's keys and
// the change feed. Every one must get 403 with a body saying Forbidden that carries neither a
// stored value nor the store's name.
TEST_F(ServeTest, RefusesForeignHostsAndOriginsAndChangesNothing) {
  startServer();
  // The snapshot is taken after start-up and before any request, so the final comparison catches a
  // write by any request below, refused or accepted.
  const auto before = snapshotFiles(home_.path());
  // A real store id makes the POST route one that would answer 200, so the 403 comes from the
  // header check and not from a missing store.
  const std::string id = storeId("settings");
  ASSERT_FALSE(id.empty());
  struct Row {
    std::string host;
    std::string origin;
  };
  const std::string port = std::to_string(port_);
  // Every row differs from an accepted request in one header only: the name, the port, or the
  // Origin.
  const Row rows[] = {
      {"evil.example:" + port, ""},            // DNS rebinding: a foreign name resolving to 127.0.0.1
      {"evil.example", ""},
      {"127.0.0.1:1", ""},                     // another port
      {"127.0.0.1", ""},
      {ownHost(port_), "http://evil.example"},  // a page of another site posting here
      {ownHost(port_), "null"},
  };
  for (const Row& row : rows) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/"}, {"GET", "/api/overview"}, {"POST", "/api/store/" + id + "/keys"}, {"GET", "/api/changes"}}) {
      SCOPED_TRACE(method + " " + target + " Host " + row.host + " Origin " + row.origin);
      // The body "{}" and the Origin go with every method, GETs included; an empty Origin string
      // stands for a row that changes only the Host.
      const HttpReply reply = call(method, target, row.host, "{}", row.origin);
      EXPECT_EQ(reply.status, 403);
      EXPECT_NE(reply.body.find("Forbidden"), std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.find("Ada"), std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.find("settings"), std::string::npos) << reply.body;
    }
  }
  // The log records the refused method, the route and the offending Host header in quotes.
  EXPECT_NE(log_.str().find("refused GET /api/overview: the Host header \"evil.example:" + port), std::string::npos)
      << log_.str();
  // The loopback name and this server's own page still work.
  EXPECT_EQ(call("GET", "/api/overview", "localhost:" + port).status, 200);
  // With the server's own http origin, the same POST that was refused above answers 200.
  EXPECT_EQ(call("POST", "/api/store/" + id + "/keys", ownHost(port_), "{}", "http://127.0.0.1:" + port).status, 200);
  EXPECT_EQ(snapshotFiles(home_.path()), before);
}

// The targets cover plain and percent-encoded dot-dot paths, an absolute system path, and an
// outside store named by its real path. They also cover encoded slashes and an unknown id under
// strings, a home-relative path that is no route, and traversal after a static file name. Each
// must be 404 and show neither "root:" nor the outside store's value.
TEST_F(ServeTest, ServesNothingOutsideItsRoots) {
  // A store beside the container, not under any root given to the view.
  test_support::TempDir outside;
  { auto store = kvstore::testing::openStore(outside.file("kv"), "elsewhere"); ASSERT_TRUE(store->setString("hidden", "outside")); }
  startServer();
  const auto before = snapshotFiles(home_.path());
  // The test uses a real on-disk path here so that a route that resolved ids as paths would find
  // an existing store.
  const std::string outsidePath = outside.file("kv/elsewhere");
  const std::string targets[] = {
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/etc/passwd",
      "/api/store/" + outsidePath,
      "/api/strings/..%2f..%2fetc",
      "/api/strings/str99",
      "/Documents/kv/settings",
      "/app.js/../../../etc/passwd",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const HttpReply reply = call("GET", target, ownHost(port_));
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    EXPECT_EQ(reply.body.find("outside"), std::string::npos);
  }
  const std::string posts[] = {
      "/api/store/kv99/keys",
      "/api/store/..%2F..%2Fetc%2Fpasswd/keys",
      "/api/store/" + outsidePath + "/keys",
  };
  for (const std::string& target : posts) {
    SCOPED_TRACE(target);
    const HttpReply reply = call("POST", target, ownHost(port_), "{}");
    // Either not found or method not allowed counts as a refusal; what matters is that the outside
    // key "hidden" never appears.
    EXPECT_TRUE(reply.status == 404 || reply.status == 405) << reply.status << " " << reply.body;
    EXPECT_EQ(reply.body.find("hidden"), std::string::npos);
  }
  const HttpReply missing = call("POST", "/api/store/kv99/keys", ownHost(port_), "{}");
  // The error body is JSON, so the quotes around the unknown id arrive escaped.
  EXPECT_NE(missing.body.find("No store \\\"kv99\\\""), std::string::npos) << missing.body;
  // The overview lists only what is under the container's roots.
  const HttpReply overview = call("GET", "/api/overview", ownHost(port_));
  EXPECT_EQ(overview.body.find("elsewhere"), std::string::npos);
  // Writing methods are refused.
  EXPECT_EQ(call("PUT", "/api/store/kv1/keys", ownHost(port_)).status, 405);
  EXPECT_EQ(call("DELETE", "/api/store/kv1/keys", ownHost(port_)).status, 405);
  EXPECT_EQ(snapshotFiles(home_.path()), before);
}

TEST_F(ServeTest, WrongKeyIsRefusedAndTheKeyIsNeitherLoggedNorWritten) {
  startServer();
  const auto before = snapshotFiles(home_.path());
  const std::string id = storeId("vault");
  ASSERT_FALSE(id.empty());
  const std::string target = "/api/store/" + id + "/keys";

  // Without a key the encrypted store still answers 200 but is marked locked and shows no value.
  const HttpReply locked = call("POST", target, ownHost(port_), "{}");
  EXPECT_EQ(locked.status, 200);
  EXPECT_TRUE(parseJson(locked.body)["locked"].GetBool()) << locked.body;
  EXPECT_EQ(locked.body.find("launch codes"), std::string::npos);

  // A wrong key gets 403 with a message, and the reply must not echo the key sent.
  const HttpReply wrong = call("POST", target, ownHost(port_), std::string(R"({"encryptionKey":")") + kWrongKey + "\"}");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find("The key does not open this store"), std::string::npos) << wrong.body;
  EXPECT_EQ(wrong.body.find("launch codes"), std::string::npos);
  EXPECT_EQ(wrong.body.find(kWrongKey), std::string::npos);

  // The right key unlocks the store's single entry, and the key itself is not echoed back.
  const HttpReply right = call("POST", target, ownHost(port_), std::string(R"({"encryptionKey":")") + kVaultKey + "\"}");
  ASSERT_EQ(right.status, 200) << right.body;
  const rapidjson::Document page = parseJson(right.body);
  ASSERT_FALSE(page["locked"].GetBool());
  ASSERT_EQ(page["entries"].Size(), 1u);
  EXPECT_STREQ(page["entries"][0]["text"].GetString(), "launch codes");
  EXPECT_EQ(right.body.find(kVaultKey), std::string::npos);

  // Neither key may reach the log. The files must be unchanged byte for byte, and a search of
  // every file's bytes confirms the vault key was not written anywhere.
  EXPECT_EQ(log_.str().find(kVaultKey), std::string::npos);
  EXPECT_EQ(log_.str().find(kWrongKey), std::string::npos);
  const auto after = snapshotFiles(home_.path());
  EXPECT_EQ(after, before);
  for (const auto& [path, bytes] : after) {
    EXPECT_EQ(bytes.find(kVaultKey), std::string::npos) << path;
  }
}

// The settings store holds four keys of four kinds. Each row names the field its getter's reading
// appears under and the reading as text, so one table checks a Boolean, a number, text and bytes.
TEST_F(ServeTest, ShowsEachValueAsEachGetterReadsIt) {
  startServer();
  const std::string id = storeId("settings");
  const HttpReply reply = call("POST", "/api/store/" + id + "/keys", ownHost(port_), "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const rapidjson::Document page = parseJson(reply.body);
  ASSERT_EQ(page["entries"].Size(), 4u);
  struct Row {
    const char* key;
    const char* field;
    const char* shown;  // the reading as text; "true"/"false" for the Boolean
  };
  const Row rows[] = {
      {"dark mode", "boolean", "true"},
      {"volume", "number", "0.75"},
      {"user name", "text", "Ada Lovelace"},
      {"token", "bytes", "deadbeef"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const rapidjson::Value* entry = nullptr;
    // Entries are matched by name, not position, so the test does not rely on the server's
    // ordering.
    for (const auto& e : page["entries"].GetArray()) {
      if (std::string(row.key) == e["name"].GetString()) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    const rapidjson::Value& value = (*entry)[row.field];
    // Only the Boolean arrives as a JSON bool. Every other reading must be a string, so the number
    // is compared as the text "0.75" rather than as a double.
    if (value.IsBool()) {
      EXPECT_EQ(value.GetBool() ? "true" : "false", std::string(row.shown));
    } else {
      ASSERT_TRUE(value.IsString());
      EXPECT_STREQ(value.GetString(), row.shown);
    }
  }
}

TEST_F(ServeTest, ShowsLiveDeadAndFreeBytesOfEachDataFile) {
  startServer();
  const rapidjson::Document overview = parseJson(call("GET", "/api/overview", ownHost(port_)).body);
  const rapidjson::Value* settings = nullptr;
  const rapidjson::Value* vault = nullptr;
  // Only the first root's stores are searched; both test stores are expected there.
  for (const auto& store : overview["roots"][0]["stores"].GetArray()) {
    if (std::string("settings") == store["identifier"].GetString()) settings = &store;
    if (std::string("vault") == store["identifier"].GetString()) vault = &store;
  }
  ASSERT_NE(settings, nullptr);
  const auto& bar = (*settings)["bar"];
  // split being true means the server could tell live from dead records in this data file.
  EXPECT_TRUE(bar["split"].GetBool());
  EXPECT_GT(bar["live"].GetUint64(), 0u);
  // Sixty replaced volumes of 8 bytes and more each, against four live keys.
  EXPECT_GT(bar["dead"].GetUint64(), 60u * 8u);
  EXPECT_GT((*settings)["deadShare"].GetDouble(), 0.5);
  // The three parts may add up to less than the file size, but never more.
  EXPECT_LE(bar["live"].GetUint64() + bar["dead"].GetUint64() + bar["free"].GetUint64(),
            (*settings)["dataFileSize"].GetUint64());
  // Without its key an encrypted store's records cannot be told apart.
  ASSERT_NE(vault, nullptr);
  // The encrypted store reports an undivided bar and omits deadShare altogether, rather than
  // reporting zero.
  EXPECT_FALSE((*vault)["bar"]["split"].GetBool());
  EXPECT_FALSE(vault->HasMember("deadShare"));
}

// A store written with expiry on: every value ends with a little-endian u32
// expire stamp (seconds since 1970; 0 = never) and the meta file's flags say so.
TEST_F(ServeTest, MarksExpiredKeys) {
  const std::string root = (home_.path() / "Documents" / "kv").string();
  // A value is laid out as one length byte, then the text, then the stamp least significant byte
  // first. For example, 1000 (0x3E8) is written as E8 03 00 00. One length byte limits the text to
  // 255 characters.
  auto withStamp = [](std::string_view text, std::uint32_t stamp) {
    std::vector<std::uint8_t> value;
    value.push_back(static_cast<std::uint8_t>(text.size()));
    for (char c : text) value.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
    return value;
  };
  {
    auto timed = kvstore::testing::openStore(root, "timed");
    ASSERT_TRUE(timed->setRaw("gone", withStamp("yesterday's news", 1000)));
    ASSERT_TRUE(timed->setRaw("kept", withStamp("still here", 0)));
  }
  {
    // The store is closed before its meta file is patched in place. Opening with both in and out
    // keeps the file from being truncated, and the single byte written replaces the whole flags
    // byte with just the expiry flag.
    std::fstream meta(root + "/timed.crc", std::ios::in | std::ios::out | std::ios::binary);
    meta.seekp(static_cast<std::streamoff>(kvstore::format::kMetaFlagsOffset));
    meta.put(static_cast<char>(kvstore::format::kFlagExpiryEnabled));
  }
  startServer();
  const std::string id = storeId("timed");
  const HttpReply reply = call("POST", "/api/store/" + id + "/keys", ownHost(port_), "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const rapidjson::Document page = parseJson(reply.body);
  // keyCount counts only the unexpired key, while entries still list both. The one stamped 1000,
  // long past, is marked expired and keeps its text; stamp 0 never expires.
  EXPECT_EQ(page["keyCount"].GetUint64(), 1u);
  EXPECT_EQ(page["expiredKeys"].GetUint64(), 1u);
  ASSERT_EQ(page["entries"].Size(), 2u) << reply.body;
  EXPECT_STREQ(page["entries"][0]["name"].GetString(), "gone");
  EXPECT_TRUE(page["entries"][0]["expired"].GetBool());
  EXPECT_EQ(page["entries"][0]["expiresAt"].GetUint64(), 1000u);
  EXPECT_STREQ(page["entries"][0]["text"].GetString(), "yesterday's news");
  EXPECT_STREQ(page["entries"][1]["name"].GetString(), "kept");
  EXPECT_FALSE(page["entries"][1]["expired"].GetBool());
  EXPECT_STREQ(page["entries"][1]["text"].GetString(), "still here");
}

TEST_F(ServeTest, PagesALargeStoreOnTheServer) {
  const std::string root = (home_.path() / "Documents" / "kv").string();
  constexpr int kKeys = 100000;
  {
    // The keys are zero-padded to six digits, so their text order matches their numeric order from
    // key-000000 to key-099999. Each key gets a 40-byte value.
    auto big = kvstore::testing::openStore(root, "big", kvstore::StoreMode::kSingleProcess, kKeys);
    char name[32];
    for (int i = 0; i < kKeys; ++i) {
      std::snprintf(name, sizeof name, "key-%06d", i);
      ASSERT_TRUE(big->setString(name, std::string(40, 'v')));
    }
  }
  // The timestamps bracket start-up and the first page; RecordProperty puts them in the test
  // report.
  const auto started = std::chrono::steady_clock::now();
  startServer();  // lists and inspects every store once
  const auto listed = std::chrono::steady_clock::now();
  const std::string id = storeId("big");
  ASSERT_FALSE(id.empty());
  const HttpReply first = call("POST", "/api/store/" + id + "/keys", ownHost(port_), R"({"offset":0,"limit":50})");
  const auto paged = std::chrono::steady_clock::now();
  // Reported, not asserted: speed belongs to the benchmarks.
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  RecordProperty("listing_ms", static_cast<int>(duration_cast<milliseconds>(listed - started).count()));
  RecordProperty("first_page_ms", static_cast<int>(duration_cast<milliseconds>(paged - listed).count()));
  RecordProperty("first_page_bytes", static_cast<int>(first.body.size()));
  ASSERT_EQ(first.status, 200);
  const rapidjson::Document page = parseJson(first.body);
  // keyCount and matching are both the full 100,000, with no search given, while only the
  // requested 50 entries are returned.
  EXPECT_EQ(page["keyCount"].GetUint64(), static_cast<std::uint64_t>(kKeys));
  EXPECT_EQ(page["matching"].GetUint64(), static_cast<std::uint64_t>(kKeys));
  ASSERT_EQ(page["entries"].Size(), 50u);
  EXPECT_STREQ(page["entries"][0]["name"].GetString(), "key-000000");
  // One page of values, not the store: a few kilobytes for 100,000 keys.
  EXPECT_LT(first.body.size(), 64u * 1024u);

  // 100,000 keys minus offset 99,990 leaves 10, fewer than the limit of 50.
  const HttpReply last = call("POST", "/api/store/" + id + "/keys", ownHost(port_), R"({"offset":99990,"limit":50})");
  EXPECT_EQ(parseJson(last.body)["entries"].Size(), 10u);
  // An upper-case search for "KEY-09999" finds key-099990 through key-099999, which shows matching
  // ignores letter case. key-009999 does not contain that text, so exactly ten match.
  const HttpReply found = call("POST", "/api/store/" + id + "/keys", ownHost(port_), R"({"search":"KEY-09999"})");
  const rapidjson::Document search = parseJson(found.body);
  EXPECT_EQ(search["matching"].GetUint64(), 10u);
  EXPECT_STREQ(search["entries"][0]["name"].GetString(), "key-099990");
}

TEST_F(ServeTest, ShowsStringStorageWithJsonPrettyPrintedAndWhereEachValueLives) {
  startServer();
  const HttpReply overview = call("GET", "/api/overview", ownHost(port_));
  const rapidjson::Document data = parseJson(overview.body);
  // The container has exactly one string storage, which is fetched by the id the overview gives.
  ASSERT_EQ(data["stringStorages"].Size(), 1u);
  const std::string id = data["stringStorages"][0]["id"].GetString();
  const HttpReply reply = call("GET", "/api/strings/" + id, ownHost(port_));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const rapidjson::Document page = parseJson(reply.body);
  ASSERT_EQ(page["entries"].Size(), 2u);
  const auto& journal = page["entries"][0];
  EXPECT_STREQ(journal["name"].GetString(), "journal");
  // Each entry says where its value lives: the journal in its own file, the profile in the
  // manifest.
  EXPECT_STREQ(journal["location"].GetString(), "own file");
  const auto& profile = page["entries"][1];
  EXPECT_STREQ(profile["location"].GetString(), "manifest");
  EXPECT_TRUE(profile["json"].GetBool());
  // A JSON value comes back indented by two spaces, with each array element on its own line.
  EXPECT_STREQ(profile["value"].GetString(), "{\n  \"name\": \"Ada\",\n  \"langs\": [\n    \"en\",\n    \"fr\"\n  ]\n}");
}

TEST_F(ServeTest, SaysWhatChangedWhenAnotherProcessWrites) {
  startServer();
  const std::string id = storeId("settings");
  // latestChange, read before the writes, is the point after which new events are asked for.
  const std::uint64_t seen = parseJson(call("GET", "/api/changes", ownHost(port_)).body)["latestChange"].GetUint64();
  {
    // A second handle on the same store makes the writes, the way another process would: changing
    // volume, adding theme and removing token.
    auto settings = kvstore::testing::openStore((home_.path() / "Documents" / "kv").string(), "settings");
    ASSERT_TRUE(settings->setNumber("volume", 0.5));
    ASSERT_TRUE(settings->setString("theme", "dusk"));
    ASSERT_TRUE(settings->remove("token"));
  }
  // Polls until the change is reported; the minute is a watchdog for a broken
  // server, not a measure of how soon it notices.
  std::string text;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Polling every 100 ms, the loop stops at the first reply that has an event for this store.
  while (text.empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const rapidjson::Document changes =
        parseJson(call("GET", "/api/changes?after=" + std::to_string(seen), ownHost(port_)).body);
    for (const auto& event : changes["events"].GetArray()) {
      // Only events targeting the settings id count; if one reply holds several, the last one read
      // wins.
      if (id == event["target"].GetString()) text = event["text"].GetString();
    }
  }
  // rfind from position 0 checks that the text starts with the phrase. It lists added, then
  // changed, then removed, although volume was written before theme.
  EXPECT_EQ(text.rfind("settings: added theme; changed volume; removed token", 0), 0u) << text;
}

}  // namespace
}  // namespace quorvi::tools::serve
