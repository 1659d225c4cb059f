#include "tools/store/serve/web_server.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <ostream>

#include "tools/store/inspected_entries.h"
#include "tools/store/serve/embedded_assets.h"
#include "tools/store/serve/host_check.h"
#include "tools/store/serve/value_readings.h"

namespace quorvi::tools::serve {
namespace {

namespace kv = quorvi::kvstore;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr std::size_t kPreviewBytes = 256;     // of a value in a page of keys
constexpr std::size_t kStringPreviewBytes = 64 * 1024;
constexpr std::size_t kMaxPageSize = 500;
constexpr std::size_t kDefaultPageSize = 50;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

void writeString(JsonWriter& w, std::string_view text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}
void writeKey(JsonWriter& w, std::string_view name) { w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())); }
void writeField(JsonWriter& w, std::string_view name, std::string_view text) {
  writeKey(w, name);
  writeString(w, text);
}
void writeField(JsonWriter& w, std::string_view name, const char* text) {
  writeKey(w, name);
  writeString(w, text);
}
void writeField(JsonWriter& w, std::string_view name, std::uint64_t value) {
  writeKey(w, name);
  w.Uint64(value);
}
void writeField(JsonWriter& w, std::string_view name, bool value) {
  writeKey(w, name);
  w.Bool(value);
}
void writeOptional(JsonWriter& w, std::string_view name, const std::optional<std::string>& text) {
  writeKey(w, name);
  if (text) {
    writeString(w, *text);
  } else {
    w.Null();
  }
}

std::string isoTime(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

void sendJson(httplib::Response& res, int status, const rapidjson::StringBuffer& buffer) {
  res.status = status;
  res.set_content(std::string(buffer.GetString(), buffer.GetSize()), "application/json; charset=utf-8");
}

// A JSON object answer being written: opened here, closed and sent by send().
struct ObjectReply {
  rapidjson::StringBuffer buffer;
  JsonWriter w{buffer};

  ObjectReply() { w.StartObject(); }
  void send(httplib::Response& res, int status = 200) {
    w.EndObject();
    sendJson(res, status, buffer);
  }
};

void sendError(httplib::Response& res, int status, std::string_view message) {
  ObjectReply reply;
  writeField(reply.w, "error", message);
  reply.send(res, status);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

// One page of a search over keys: which matching keys fall on it, and how many match.
struct KeyPage {
  std::string search;
  std::size_t offset = 0;
  std::size_t limit = kDefaultPageSize;
  std::size_t matching = 0;

  KeyPage(std::string searchText, std::size_t from, std::size_t count)
      : search(std::move(searchText)), offset(from), limit(std::clamp<std::size_t>(count, 1, kMaxPageSize)) {}

  // Counts `key` when it matches the search; true when it is on the page.
  bool take(std::string_view key) {
    if (!containsIgnoringCase(key, search)) return false;
    const bool onPage = matching >= offset && matching < offset + limit;
    ++matching;
    return onPage;
  }
  // Ends the "entries" array and adds the counts that go with it.
  void finish(JsonWriter& w) const {
    w.EndArray();
    writeField(w, "matching", static_cast<std::uint64_t>(matching));
    writeField(w, "offset", static_cast<std::uint64_t>(offset));
    writeField(w, "limit", static_cast<std::uint64_t>(limit));
  }
};

std::size_t parseCount(std::string_view text, std::size_t fallback) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// A request body: a JSON object (an empty body counts as {}); nullopt, after
// answering 400, when it is something else.
std::optional<rapidjson::Document> parseBody(const httplib::Request& req, httplib::Response& res) {
  rapidjson::Document body;
  if (req.body.empty()) {
    body.SetObject();
    return body;
  }
  body.Parse(req.body.data(), req.body.size());
  if (body.HasParseError() || !body.IsObject()) {
    sendError(res, 400, "The request body is not a JSON object.");
    return std::nullopt;
  }
  return body;
}

std::size_t bodyCount(const rapidjson::Document& body, const char* name, std::size_t fallback) {
  auto it = body.FindMember(name);
  if (it == body.MemberEnd() || !it->value.IsUint64()) return fallback;
  return static_cast<std::size_t>(it->value.GetUint64());
}

std::string bodyText(const rapidjson::Document& body, const char* name) {
  auto it = body.FindMember(name);
  if (it == body.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

void writeReadings(JsonWriter& w, const ValueReadings& r) {
  writeField(w, "size", static_cast<std::uint64_t>(r.storedSize));
  writeKey(w, "boolean");
  if (r.boolean) {
    w.Bool(*r.boolean);
  } else {
    w.Null();
  }
  writeOptional(w, "number", r.number);
  writeOptional(w, "text", r.text);
  writeField(w, "textLength", static_cast<std::uint64_t>(r.textLength));
  writeOptional(w, "bytes", r.bytesHex);
  writeField(w, "bytesLength", static_cast<std::uint64_t>(r.bytesLength));
  writeField(w, "truncated", r.truncated);
}

// The words for what a load does with the content.
std::string loadWords(const kv::StoreInspection& inspection) {
  std::string words = kv::describe(inspection.outcome);
  if (inspection.writeBackCompleted) words += "; finishes an interrupted write-back first";
  return words;
}

void writeEntry(JsonWriter& w, const kv::InspectedEntry& entry, bool expired, std::size_t previewBytes) {
  w.StartObject();
  writeField(w, "name", entry.key);
  writeField(w, "expired", expired);
  writeField(w, "expiresAt", static_cast<std::uint64_t>(entry.expiresAt));
  writeReadings(w, readAsGetters(entry.value, previewBytes));
  w.EndObject();
}

void writeStoreSummary(JsonWriter& w, const StoreState& s) {
  const ListedStore& l = s.listed;
  w.StartObject();
  writeField(w, "id", s.id);
  writeField(w, "identifier", l.identifier);
  writeField(w, "digestName", l.digestName);
  writeField(w, "dataFileSize", l.dataFileSize);
  writeField(w, "metaFileSize", l.metaFileSize);
  writeField(w, "metaFileExists", l.metaFileExists);
  writeField(w, "keyCount", static_cast<std::uint64_t>(l.keyCount));
  writeField(w, "encryption", describe(l.encryption));
  writeField(w, "health", describe(l.health));
  writeField(w, "problem", l.problem);
  writeField(w, "changedAt", isoTime(s.changedAt));
  if (s.inspection) {
    const kv::StoreInspection& i = *s.inspection;
    writeField(w, "load", loadWords(i));
    writeField(w, "sequence", static_cast<std::uint64_t>(i.meta.sequence));
    writeField(w, "expiryOn", i.expiryOn);
    writeField(w, "expiredKeys", static_cast<std::uint64_t>(i.expiredEntries.size()));
    writeField(w, "writeBackCompleted", i.writeBackCompleted);
    // The data file as one bar: records the store reads, records a trim would
    // drop, unused space. Without the key an encrypted store's records cannot
    // be told apart.
    // An inspection that counted no bytes at all (a data file is never empty
    // of them) shows the content a load decodes against the rest of the file.
    const bool counted = i.liveBytes + i.deadBytes + i.freeBytes > 0;
    const bool split = counted && !i.decodeFailed;
    const std::uint64_t records = counted ? i.liveBytes + i.deadBytes : i.loadedSize;
    const std::uint64_t free =
        counted ? i.freeBytes : l.dataFileSize - std::min<std::uint64_t>(l.dataFileSize, records + kv::format::kHeaderSize);
    writeKey(w, "bar");
    w.StartObject();
    writeField(w, "split", split);
    writeField(w, "live", i.liveBytes);
    writeField(w, "dead", i.deadBytes);
    writeField(w, "records", records);
    writeField(w, "free", free);
    w.EndObject();
    if (split) {
      writeKey(w, "deadShare");
      w.Double(i.reclaimableShare());
    }
  } else {
    writeField(w, "load", s.inspectError);
  }
  w.EndObject();
}

}  // namespace

WebServer::WebServer(ServeOptions options)
    : options_(std::move(options)), model_(options_.places), server_(std::make_unique<httplib::Server>()) {
  installRoutes();
}

WebServer::~WebServer() { stop(); }

bool WebServer::bind(std::string* error) {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    if (error != nullptr) {
      *error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + std::strerror(errno);
    }
    return false;
  }
  model_.refresh();
  return true;
}

std::string WebServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void WebServer::run() { server_->listen_after_bind(); }

void WebServer::start() {
  thread_ = std::thread([this] { run(); });
}

void WebServer::stop() {
  if (!thread_.joinable()) return;
  // stop() only takes effect once the loop runs; the socket is listening already.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

void WebServer::installRoutes() {
  httplib::Server& server = *server_;
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "frame-ancestors 'none'; form-action 'none'; base-uri 'none'"},
  });

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    std::string why;
    if (!isLoopbackHost(host, port_)) {
      why = "the Host header \"" + host + "\" is not this server's address";
    } else if (!isOwnOrigin(origin, port_)) {
      why = "the request comes from a page of another site (Origin \"" + *origin + "\")";
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (options_.log != nullptr) {
      std::lock_guard lock(logMutex_);
      *options_.log << "quorvi-store serve: refused " << req.method << " " << req.path << ": " << why << "\n";
      options_.log->flush();
    }
    res.status = 403;
    res.set_content("Forbidden: " + why + ". This view answers only requests addressed to " + url() +
                        " (or http://localhost:" + std::to_string(port_) + "/) from its own page.\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/api/overview", [this](const httplib::Request&, httplib::Response& res) {
    model_.refresh();
    ObjectReply reply;
    JsonWriter& w = reply.w;
    writeField(w, "home", model_.places().home.string());
    writeField(w, "latestChange", model_.latestChange());
    writeKey(w, "problems");
    w.StartArray();
    for (const std::string& problem : model_.problems()) writeString(w, problem);
    w.EndArray();
    const std::vector<StoreState> stores = model_.stores();
    writeKey(w, "roots");
    w.StartArray();
    for (std::size_t i = 0; i < stores.size();) {
      const std::filesystem::path root = stores[i].root;
      w.StartObject();
      writeField(w, "label", stores[i].rootLabel);
      writeField(w, "path", root.string());
      writeKey(w, "stores");
      w.StartArray();
      for (; i < stores.size() && stores[i].root == root; ++i) writeStoreSummary(w, stores[i]);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    writeKey(w, "stringStorages");
    w.StartArray();
    for (const StringStorageState& s : model_.stringStorages()) {
      const StringStorageSummary& m = s.summary;
      w.StartObject();
      writeField(w, "id", s.id);
      writeField(w, "directory", m.directory.string());
      writeField(w, "layout", m.layout);
      writeField(w, "manifestExists", m.manifestExists);
      writeField(w, "manifestDamaged", m.manifestDamaged);
      writeField(w, "manifestError", m.manifestError);
      writeField(w, "keyCount", static_cast<std::uint64_t>(m.keyCount));
      writeField(w, "longValues", static_cast<std::uint64_t>(m.longValues));
      writeField(w, "valueFiles", static_cast<std::uint64_t>(m.valueFiles));
      writeField(w, "missingValueFiles", static_cast<std::uint64_t>(m.missingValueFiles));
      writeField(w, "totalBytes", m.totalBytes);
      writeField(w, "changedAt", isoTime(s.changedAt));
      w.EndObject();
    }
    w.EndArray();
    reply.send(res);
  });

  // A store's keys, a page at a time. POST, so that the key of an encrypted
  // store travels in the body and never in a URL.
  server.Post(R"(/api/store/([A-Za-z0-9]+)/(keys|value))", [this](const httplib::Request& req, httplib::Response& res) {
    model_.refresh();
    const std::string id = req.matches[1];
    const bool wholeValue = req.matches[2] == "value";
    const std::optional<StoreState> store = model_.store(id);
    if (!store) {
      sendError(res, 404, "No store \"" + id + "\" in this container: it may have been removed. Stores are named by the ids of the overview.");
      return;
    }
    auto body = parseBody(req, res);
    if (!body) return;
    const std::string encryptionKey = bodyText(*body, "encryptionKey");

    std::shared_ptr<const kv::StoreInspection> inspection = store->inspection;
    if (!encryptionKey.empty()) {
      std::string error;
      auto keyed = kv::inspectStore(store->listed.dataPath.string(),
                                    kv::InspectOptions{.multiProcess = true, .encryptionKey = encryptionKey}, &error);
      if (!keyed) {
        sendError(res, 500, "The store cannot be read: " + error);
        return;
      }
      if (keyed->wrongKey || keyed->decodeFailed) {
        sendError(res, 403, "The key does not open this store: its content does not decode with it (wrong key?). Nothing was changed.");
        return;
      }
      inspection = std::make_shared<const kv::StoreInspection>(std::move(*keyed));
    }
    if (!inspection) {
      sendError(res, 500, "The store cannot be read: " + store->inspectError);
      return;
    }

    ObjectReply reply;
    JsonWriter& w = reply.w;
    writeField(w, "id", store->id);
    writeField(w, "identifier", store->listed.identifier);
    writeField(w, "rootLabel", store->rootLabel);
    writeField(w, "health", describe(store->listed.health));
    writeField(w, "problem", store->listed.problem);
    writeField(w, "load", loadWords(*inspection));
    writeField(w, "encryption", describe(store->listed.encryption));
    writeField(w, "deciphered", inspection->deciphered);
    if (inspection->decodeFailed) {
      // Without the key an encrypted store reads as nothing: ask for it.
      writeField(w, "locked", true);
      writeField(w, "reason", inspection->decodeError);
      reply.send(res);
      return;
    }
    writeField(w, "locked", false);
    writeField(w, "keyCount", static_cast<std::uint64_t>(inspection->entries.size()));
    writeField(w, "expiredKeys", static_cast<std::uint64_t>(inspection->expiredEntries.size()));
    writeField(w, "expiryOn", inspection->expiryOn);

    if (wholeValue) {
      const std::string name = bodyText(*body, "name");
      const kv::InspectedEntry* found = nullptr;
      bool expired = false;
      forEachEntry(*inspection, [&](const kv::InspectedEntry& entry, bool isExpired) {
        if (entry.key != name) return true;
        found = &entry;
        expired = isExpired;
        return false;
      });
      if (found == nullptr) {
        sendError(res, 404, "No key \"" + name + "\" in store " + store->listed.identifier + ".");
        return;
      }
      writeKey(w, "entry");
      writeEntry(w, *found, expired, 0);
      reply.send(res);
      return;
    }

    KeyPage page(bodyText(*body, "search"), bodyCount(*body, "offset", 0),
                 bodyCount(*body, "limit", kDefaultPageSize));
    writeKey(w, "entries");
    w.StartArray();
    forEachEntry(*inspection, [&](const kv::InspectedEntry& entry, bool expired) {
      if (page.take(entry.key)) writeEntry(w, entry, expired, kPreviewBytes);
      return true;
    });
    page.finish(w);
    reply.send(res);
  });

  server.Get(R"(/api/strings/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
    model_.refresh();
    const std::string id = req.matches[1];
    const std::optional<StringStorageState> storage = model_.stringStorage(id);
    if (!storage) {
      sendError(res, 404, "No string storage \"" + id + "\" in this container. Folders are named by the ids of the overview.");
      return;
    }
    const StringStorageRead read = readStringStorage(storage->summary.directory);
    KeyPage page(req.get_param_value("search"), parseCount(req.get_param_value("offset"), 0),
                 parseCount(req.get_param_value("limit"), kDefaultPageSize));

    ObjectReply reply;
    JsonWriter& w = reply.w;
    writeField(w, "id", storage->id);
    writeField(w, "directory", storage->summary.directory.string());
    writeField(w, "layout", storage->summary.layout);
    writeField(w, "error", read.error);
    writeField(w, "keyCount", static_cast<std::uint64_t>(read.entries.size()));
    writeKey(w, "entries");
    w.StartArray();
    for (const StringEntry& entry : read.entries) {
      if (page.take(entry.key)) {
        w.StartObject();
        writeField(w, "name", entry.key);
        writeField(w, "location", entry.inManifest ? "manifest" : "own file");
        writeField(w, "length", static_cast<std::uint64_t>(entry.value.size()));
        // Pretty-printed when the value parses as JSON.
        rapidjson::Document parsed;
        parsed.Parse(entry.value.data(), entry.value.size());
        std::string shown = entry.value;
        const bool json = !parsed.HasParseError();
        if (json) {
          rapidjson::StringBuffer pretty;
          rapidjson::PrettyWriter<rapidjson::StringBuffer> pw(pretty);
          pw.SetIndent(' ', 2);
          parsed.Accept(pw);
          shown.assign(pretty.GetString(), pretty.GetSize());
        }
        bool truncated = false;
        if (shown.size() > kStringPreviewBytes) {
          std::size_t cut = kStringPreviewBytes;
          while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
          shown.resize(cut);
          truncated = true;
        }
        writeField(w, "json", json);
        writeField(w, "value", shown);
        writeField(w, "truncated", truncated);
        w.EndObject();
      }
    }
    page.finish(w);
    reply.send(res);
  });

  server.Get("/api/changes", [this](const httplib::Request& req, httplib::Response& res) {
    model_.refresh();
    const std::uint64_t after = parseCount(req.get_param_value("after"), 0);
    ObjectReply reply;
    JsonWriter& w = reply.w;
    writeField(w, "latestChange", model_.latestChange());
    writeKey(w, "events");
    w.StartArray();
    for (const ChangeEvent& event : model_.changesAfter(after)) {
      w.StartObject();
      writeField(w, "sequence", event.sequence);
      writeField(w, "target", event.target);
      writeField(w, "text", event.text);
      writeField(w, "at", isoTime(event.at));
      w.EndObject();
    }
    w.EndArray();
    reply.send(res);
  });

  // The page's own files; anything else is not here. Paths of the file system
  // are never looked up: stores are reached only through the ids above.
  auto pageFile = [](const httplib::Request& req, httplib::Response& res) {
    const EmbeddedAsset* asset = findAsset(req.path == "/" ? "/index.html" : req.path);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("Not found: " + req.path +
                          ". This view serves its own page and the stores of its overview, by id; it serves no files by path.\n",
                      "text/plain; charset=utf-8");
      return;
    }
    res.set_content(std::string(asset->body), std::string(asset->contentType));
  };
  server.Get(".*", pageFile);
  auto refuseMethod = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 405;
    res.set_content("Method not allowed: " + req.method + " " + req.path + ". The view only reads.\n",
                    "text/plain; charset=utf-8");
  };
  server.Post(".*", refuseMethod);
  server.Put(".*", refuseMethod);
  server.Delete(".*", refuseMethod);
  server.Patch(".*", refuseMethod);
}

}  // namespace quorvi::tools::serve
