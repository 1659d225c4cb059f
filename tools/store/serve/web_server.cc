/*
 * Serves a JSON API and the embedded page files for browsing a container's key-value stores and
 * string storages, behind an access-token check. WebServer::bind creates the token and an
 * HttpFront whose callbacks pass each scanned request to answer() or log its refusal. answer()
 * feeds the forwarded head to the cpp-httplib Router through a RequestStream and exposes the
 * decoded body through the thread-local tRequestBody. Every route first passes the pre-routing
 * checks (Host, Origin, Sec-Fetch-Site, then a token in the address or a cookie), refreshes the
 * model and writes JSON through ObjectReply, whose memory is wiped once it is sent. Wrong store
 * keys are slowed per store by a doubling delay kept in attempts_ under attemptsMutex_.
 */
#include "tools/store/serve/web_server.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>

#include "kvstore/record_decoder.h"
#include "kvstore/record_error.h"
#include "tools/store/inspected_entries.h"
#include "tools/store/json_text.h"
#include "tools/store/kv_values.h"
#include "tools/store/serve/embedded_assets.h"
#include "tools/store/serve/host_check.h"
#include "tools/store/serve/secret_bytes.h"
#include "tools/store/serve/value_readings.h"

namespace quorvi::tools::serve {
namespace {

namespace kv = quorvi::kvstore;
using Clock = std::chrono::steady_clock;

// Previews for pages of keys are kept short. A single value is fetched in parts of at most
// kValuePartBytes.
constexpr std::size_t kPreviewBytes = 256;     // of a value in a page of keys
constexpr std::size_t kStringPreviewBytes = 64 * 1024;
constexpr std::size_t kMaxPageSize = 500;
constexpr std::size_t kDefaultPageSize = 50;
constexpr std::size_t kValuePartBytes = 32 * 1024;  // of a value, per request for it
constexpr std::size_t kShownKeyBytes = 1024;   // of a key in a page of keys

// Memory for JSON text that may hold a store's key or a deciphered value:
// zeroed when rapidjson gives it back, so no copy is left in freed memory.
class WipingAllocator {
 public:
  // This tells rapidjson to call Free, which is where the wiping happens.
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    // A block's size is stored in a header in front of it, so that Free knows how many bytes to
    // zero.
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    return base + kHeader;
  }
  void* Realloc(void* original, std::size_t originalSize, std::size_t newSize) {
    if (newSize == 0) {
      Free(original);
      return nullptr;
    }
    // Realloc always moves to a new block and frees the old one through Free, so the old bytes are
    // zeroed rather than left behind in memory that is reused.
    void* moved = Malloc(newSize);
    if (moved != nullptr && original != nullptr) std::memcpy(moved, original, std::min(originalSize, newSize));
    Free(original);
    return moved;
  }
  static void Free(void* pointer) {
    if (pointer == nullptr) return;
    unsigned char* base = static_cast<unsigned char*>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    // Only the caller's bytes are zeroed. The size header holds no content.
    wipeBytes(pointer, size);
    std::free(base);
  }
  bool operator==(const WipingAllocator&) const { return true; }
  bool operator!=(const WipingAllocator&) const { return false; }

 private:
  static constexpr std::size_t kHeader = 16;
};

using JsonBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, WipingAllocator>;
using JsonWriter = rapidjson::Writer<JsonBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, WipingAllocator>;
using BodyDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<WipingAllocator>, WipingAllocator>;

// The decoded body of the request a worker answers (http_front.h keeps it
// apart from what the router reads, in bytes wiped after the answer).
thread_local const SecretBytes* tRequestBody = nullptr;

// Zeros a string's whole storage (bytes past its size may hold earlier text).
void wipeString(std::string& text) {
  // The string is grown to its capacity first, so bytes left past the current size are zeroed as
  // well.
  text.resize(text.capacity());
  wipeBytes(text.data(), text.size());
  text.clear();
}

// Every text goes out as the command line writes it: well-formed UTF-8 as
// is, each byte that is not as the lone surrogate escape \udcXX.
void writeString(JsonWriter& w, std::string_view text) {
  std::string json;
  json.reserve(text.size() * 6 + 2);  // every byte escaped at most as \udcXX
  appendJsonString(json, text);
  // RawValue copies the ready-escaped JSON text into the writer without escaping it again. The
  // temporary holds the same bytes, so it is wiped afterwards.
  w.RawValue(json.data(), json.size(), rapidjson::kStringType);
  wipeString(json);
}
// Keys are written as given, unescaped by appendJsonString, so they are only used for the fixed
// member names below.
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

// The bytes a JSON text of the page stands for: rapidjson reads the escape
// \udcXX as the three bytes ED B2/B3 xx; each becomes the byte XX again.
std::string bytesFromJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // Only a complete three-byte sequence of the form ED B2/B3, then a continuation byte, is
    // turned back into a byte. Any other byte is copied unchanged.
    if (i + 2 < text.size() && b(i) == 0xED && (b(i + 1) == 0xB2 || b(i + 1) == 0xB3) && (b(i + 2) & 0xC0) == 0x80) {
      const unsigned value = ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);  // low bits of U+DCxx
      out.push_back(static_cast<char>(value & 0xFF));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string isoTime(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  // The 20 characters of "YYYY-MM-DDTHH:MM:SSZ" plus the terminator fit in 32 bytes.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// A JSON object answer being written: opened here, closed and sent by send().
// The text is handed to the connection straight from its buffer, which is
// wiped when the answer is done.
struct ObjectReply {
  // The buffer is shared so that the content provider can outlive this ObjectReply. Its
  // WipingAllocator zeros the text when the last reference goes.
  std::shared_ptr<JsonBuffer> buffer = std::make_shared<JsonBuffer>();
  JsonWriter w{*buffer};

  ObjectReply() { w.StartObject(); }
  void send(httplib::Response& res, int status = 200) {
    w.EndObject();
    res.status = status;
    // The provider writes the slice the library asks for straight from the buffer. The releaser
    // drops its reference once the answer is done, which frees and wipes the buffer if nothing
    // else holds it.
    std::shared_ptr<JsonBuffer> text = buffer;
    res.set_content_provider(
        text->GetSize(), "application/json; charset=utf-8",
        [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(text->GetString() + offset, length);
        },
        [text](bool) mutable { text.reset(); });
  }
};

void sendError(httplib::Response& res, int status, std::string_view message) {
  ObjectReply reply;
  writeField(reply.w, "error", message);
  reply.send(res, status);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  // An empty search matches every key.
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

  // The limit is held between 1 and 500: 0 becomes 1, and 1,000 becomes 500.
  KeyPage(std::string searchText, std::size_t from, std::size_t count)
      : search(std::move(searchText)), offset(from), limit(std::clamp<std::size_t>(count, 1, kMaxPageSize)) {}

  // Counts `key` when it matches the search; true when it is on the page.
  bool take(std::string_view key) {
    if (!containsIgnoringCase(key, search)) return false;
    // Each match is counted even off the page, so `matching` ends as the total. With offset 50 and
    // limit 50, the matches numbered 50 to 99 (counting from 0) are on the page.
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
  // "12x" or "" gives the fallback rather than a partial number.
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// The request body: a JSON object (an empty body counts as {}); nullopt, after
// answering 400, when it is something else.
std::unique_ptr<BodyDocument> parseBody(httplib::Response& res) {
  auto body = std::make_unique<BodyDocument>();
  const std::string_view text = tRequestBody != nullptr ? tRequestBody->view() : std::string_view();
  // An empty body, or no body pointer on this thread, counts as an empty object.
  if (text.empty()) {
    body->SetObject();
    return body;
  }
  body->Parse(text.data(), text.size());
  if (body->HasParseError() || !body->IsObject()) {
    sendError(res, 400, "The request body is not a JSON object.");
    return nullptr;
  }
  return body;
}

std::size_t bodyCount(const BodyDocument& body, const char* name, std::size_t fallback) {
  auto it = body.FindMember(name);
  // Negative numbers, fractions, strings and missing members all give the fallback.
  if (it == body.MemberEnd() || !it->value.IsUint64()) return fallback;
  return static_cast<std::size_t>(it->value.GetUint64());
}

// A text member of the body as the bytes it stands for.
std::string bodyText(const BodyDocument& body, const char* name) {
  auto it = body.FindMember(name);
  if (it == body.MemberEnd() || !it->value.IsString()) return {};
  // A missing or non-string member reads as an empty string.
  return bytesFromJson(std::string_view(it->value.GetString(), it->value.GetStringLength()));
}

// The key member of the body, in wiped bytes.
SecretBytes bodySecret(const BodyDocument& body, const char* name) {
  auto it = body.FindMember(name);
  if (it == body.MemberEnd() || !it->value.IsString()) return SecretBytes();
  // The key is taken as rapidjson decoded it, without bytesFromJson, and copied straight into
  // bytes that are wiped.
  return SecretBytes(std::string_view(it->value.GetString(), it->value.GetStringLength()));
}

// The Boolean reading is not a string, so it has nothing to zero.
void wipeReadings(ValueReadings& r) {
  if (r.number) wipeString(*r.number);
  if (r.text) wipeString(*r.text);
  if (r.bytesHex) wipeString(*r.bytesHex);
}

// Zeros every key and value an inspection made with a key holds.
void wipeInspection(kv::StoreInspection& inspection) {
  for (auto* list : {&inspection.entries, &inspection.expiredEntries}) {
    for (kv::InspectedEntry& entry : *list) {
      wipeString(entry.key);
      // The value bytes are zeroed across their whole capacity, like the keys.
      entry.value.resize(entry.value.capacity());
      wipeBytes(entry.value.data(), entry.value.size());
    }
  }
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
  // The readings hold copies of the value, so they are zeroed as soon as they are written.
  ValueReadings readings = readAsGetters(entry.value, previewBytes);
  writeReadings(w, readings);
  wipeReadings(readings);
  w.EndObject();
}

// One part of a value: its Boolean and number readings, and `length` bytes
// from `offset` of what getBuffer reads (as text too when the whole is UTF-8).
void writeValuePart(JsonWriter& w, const kv::InspectedEntry& entry, bool expired, std::size_t offset, std::size_t length) {
  w.StartObject();
  writeField(w, "name", entry.key);
  writeField(w, "expired", expired);
  writeField(w, "expiresAt", static_cast<std::uint64_t>(entry.expiresAt));
  // A preview of 1 keeps the throwaway text and hex small. Both are replaced below by the
  // requested part.
  ValueReadings readings = readAsGetters(entry.value, 1);  // the small readings; text and bytes below
  readings.truncated = false;
  std::span<const std::uint8_t> wrapped;
  bool hasWrapped = false;
  try {
    wrapped = kv::decodeWrapped(entry.value);
    hasWrapped = true;
  } catch (const kv::RecordError&) {
  }
  if (hasWrapped) {
    // Both ends are clamped to the value: offset 100 on a 40-byte value gives an empty part at 40.
    std::size_t from = std::min(offset, wrapped.size());
    std::size_t to = std::min(wrapped.size(), from + length);
    const std::string_view whole(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
    if (kv::isValidUtf8(whole)) {
      // Whole characters only: both ends step back to a character start.
      auto start = [&](std::size_t at) {
        while (at > 0 && at < whole.size() && (static_cast<unsigned char>(whole[at]) & 0xC0) == 0x80) --at;
        return at;
      };
      // Example: for "a€" (61 E2 82 AC), offset 2 and length 1, both ends step back to 1. The
      // widening then takes bytes 1 to 4, so the part is "€".
      from = start(from);
      to = std::max(from, start(to));
      if (to == from && from < whole.size()) to = std::min(whole.size(), from + 4);  // at least one character
      if (readings.text) wipeString(*readings.text);
      readings.text = std::string(whole.substr(from, to - from));
    } else if (readings.text) {
      wipeString(*readings.text);
      readings.text.reset();
    }
    if (readings.bytesHex) wipeString(*readings.bytesHex);
    readings.bytesHex = toHex(wrapped.subspan(from, to - from));
    // partEnd tells the page where the next part starts. truncated stays true until a part reaches
    // the end.
    readings.truncated = to < wrapped.size();
    writeField(w, "partOffset", static_cast<std::uint64_t>(from));
    writeField(w, "partEnd", static_cast<std::uint64_t>(to));
  }
  writeReadings(w, readings);
  wipeReadings(readings);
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
  // A store whose files are not served was never read, so fixed words replace what its listing
  // would say.
  writeField(w, "encryption", s.notServed.empty() ? encryptionWords(l.encryption) : "not read");
  writeField(w, "health", s.notServed.empty() ? healthWords(l.health, l.encryption) : "not served");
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
    // A share of dead bytes is only reported when the records could be told apart.
    if (split) {
      writeKey(w, "deadShare");
      w.Double(i.reclaimableShare());
    }
  } else {
    writeField(w, "load", s.notServed.empty() ? s.inspectError : "not read: " + s.notServed);
  }
  w.EndObject();
}

// A refusal's answer: plain text saying why.
void sendForbidden(httplib::Response& res, const std::string& why, const std::string& how) {
  // Refusals answer in plain text, not JSON, and carry the same reason that is logged.
  res.status = 403;
  res.set_content("Forbidden: " + why + ". " + how + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// cpp-httplib's router, fed one request at a time from the front door.
class WebServer::Router : public httplib::Server {
 public:
  Router() {
    // The library ends answers that stream from a content provider when it
    // thinks its listening socket is closed; this router never listens
    // itself, so it is given a descriptor that stands for one.
    placeholder_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    svr_sock_ = placeholder_;
  }
  // svr_sock_ is set back before the placeholder is closed, so the base class is not left holding
  // a descriptor that no longer exists.
  ~Router() override {
    svr_sock_ = INVALID_SOCKET;
    if (placeholder_ >= 0) ::close(placeholder_);
  }
  // The connection is closed after one answer, so the close flag that process_request reports back
  // is not used.
  void serve(httplib::Stream& stream) {
    bool closed = false;
    (void)process_request(stream, true, closed, nullptr);
  }

 private:
  int placeholder_ = -1;
};

namespace {

// One request's bytes for the router to read, and its connection to write the
// answer to within the deadline.
class RequestStream final : public httplib::Stream {
 public:
  explicit RequestStream(const FrontRequest& request) : request_(request) {}
  // Only the forwarded head is read through the stream. The body reaches the routes through
  // tRequestBody, and the head says Content-Length 0.
  bool is_readable() const override { return position_ < request_.scan.forwardedHead.size(); }
  // Once the write deadline has passed, the stream reports itself unwritable, so the library stops
  // writing the answer.
  bool is_writable() const override { return Clock::now() < request_.writeDeadline; }
  ssize_t read(char* ptr, size_t size) override {
    const std::string& head = request_.scan.forwardedHead;
    // A read past the end returns 0, which the library takes as end of input.
    const std::size_t n = std::min(size, head.size() - position_);
    std::memcpy(ptr, head.data() + position_, n);
    position_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // The whole slice is sent or the write fails. A failure returns -1.
    return HttpFront::sendAll(request_.fd, std::string_view(ptr, size), request_.writeDeadline) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = request_.peerAddress;
    port = request_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = request_.localAddress;
    port = request_.localPort;
  }
  socket_t socket() const override { return request_.fd; }

 private:
  const FrontRequest& request_;
  std::size_t position_ = 0;
};

}  // namespace

// model_ and log_ read options_ after it has been moved in, so options_ must be declared before
// them in the class.
WebServer::WebServer(ServeOptions options)
    : options_(std::move(options)), model_(options_.places, options_.beforeInspect), router_(std::make_unique<Router>()), log_(options_.log) {
  installRoutes();
}

WebServer::~WebServer() {
  // stop() already flushes the log's summary. A second flush has nothing left to write unless
  // refusals came after it.
  stop();
  log_.flushSummary();
}

bool WebServer::bind(std::string* error) {
  // The order matters: a token first, then the bound front, then the port it got, then a first
  // look at the stores. On any failure front_ stays empty and run() returns at once.
  token_ = AccessToken::generate(error);
  if (!token_) return false;
  front_ = std::make_unique<HttpFront>(
      options_.front, [this](FrontRequest& request) { answer(request); },
      [this](const ScannedRequest& scan, int status, const std::string& why) {
        // Refusals made by the front are logged with their status and reason, in the same way as
        // those made by the router.
        refused(scan.method, scan.target, std::to_string(status) + ": " + why);
      });
  if (!front_->bind(options_.port, error)) {
    front_.reset();
    return false;
  }
  port_ = front_->port();
  model_.refresh(options_.refreshInterval);
  return true;
}

std::string WebServer::url() const {
  // Before a successful bind there is no token, so the address ends with an empty value.
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + (token_ ? token_->text() : std::string());
}

std::string WebServer::accessCookie() const {
  return AccessToken::cookieName(port_) + "=" + (token_ ? token_->text() : std::string());
}

void WebServer::run() {
  if (front_) front_->run();
}

void WebServer::start() {
  // This runs the same blocking loop as run(), on a thread of its own that stop() joins.
  thread_ = std::thread([this] { run(); });
}

void WebServer::stop() {
  if (front_) front_->stop();
  if (thread_.joinable()) thread_.join();
  log_.flushSummary();
}

void WebServer::answer(FrontRequest& request) {
  RequestStream stream(request);
  // The pointer is thread_local, so concurrent workers each see their own request's body. It is
  // cleared after serving, so no later call on this thread sees a body that has been wiped.
  tRequestBody = &request.scan.body;
  router_->serve(stream);
  tRequestBody = nullptr;
}

void WebServer::refused(const std::string& method, const std::string& target, const std::string& why) {
  // The query is left out: it may hold a token, right or nearly so.
  const std::size_t query = target.find('?');
  // Example: "/api/x?token=abc" is logged as "/api/x?…".
  const std::string path = query == std::string::npos ? target : target.substr(0, query) + "?…";
  if (method.empty()) {
    log_.write("refused a request that did not get as far as its request line: " + why);
    return;
  }
  log_.write("refused " + escapeForLog(method, 32) + " " + escapeForLog(path, 256) + ": " + why);
}

void WebServer::installRoutes() {
  Router& server = *router_;
  // These headers go on every answer, refusals and errors included, so nothing is cached and no
  // other site can frame the view or read its answers.
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "frame-ancestors 'none'; form-action 'none'; base-uri 'none'"},
  });
  // Whatever a handler throws, the answer says only that it failed.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("The view could not answer this request.\n", "text/plain; charset=utf-8");
  });

  // This runs before any route, page files included. Returning Unhandled lets routing go on, and
  // any refusal is answered here with 403.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    const std::string fetchSite = req.get_header_value("Sec-Fetch-Site");
    const std::string how = "This view answers only its own page, opened from the address it printed when it started.";
    std::string why;
    // The checks run in order and the first failure decides the reason: Host, then Origin (when
    // present), then Sec-Fetch-Site, then a token in the address of "/", and last a token in a
    // cookie.
    if (!isLoopbackHost(host, port_)) {
      why = "the Host header \"" + escapeForLog(host, 128) + "\" is not this server's address";
    } else if (!isOwnOrigin(origin, port_)) {
      why = "the request comes from a page of another site (Origin \"" + escapeForLog(*origin, 128) + "\")";
    } else if (!fetchSite.empty() && fetchSite != "same-origin" && fetchSite != "none") {
      why = "the browser says the request comes from another site (Sec-Fetch-Site \"" + escapeForLog(fetchSite, 32) + "\")";
    } else if (req.path == "/" && req.has_param("token")) {
      // A matching token is moved into a cookie by a 303 redirect to "/". A token that does not
      // match is refused.
      if (token_ && token_->matches(req.get_param_value("token"))) {
        // Into a cookie, and out of the address bar.
        res.status = 303;
        res.set_header("Location", "/");
        res.set_header("Set-Cookie", token_->setCookie(port_));
        res.set_content("See /\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      why = "the token in the address is not this view's";
    } else {
      std::string cookies;
      // Several Cookie headers are joined with ';' before being searched, so the token is found in
      // any of them.
      const auto range = req.headers.equal_range("Cookie");
      for (auto it = range.first; it != range.second; ++it) cookies += it->second + ";";
      if (token_ && token_->inCookies(cookies, port_)) return httplib::Server::HandlerResponse::Unhandled;
      why = "the request does not carry this view's access token";
    }
    // A refusal is logged with the raw target when the library has it, and with the path
    // otherwise.
    refused(req.method, req.target.empty() ? req.path : req.target, why);
    sendForbidden(res, why, how);
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/api/overview", [this](const httplib::Request&, httplib::Response& res) {
    model_.refresh(options_.refreshInterval);
    ObjectReply reply;
    JsonWriter& w = reply.w;
    writeField(w, "home", model_.places().home.string());
    writeField(w, "latestChange", model_.latestChange());
    writeKey(w, "problems");
    w.StartArray();
    for (const std::string& problem : model_.problems()) writeString(w, problem);
    w.EndArray();
    // Stores are grouped into one object per run of adjacent entries with the same root. A root
    // whose stores are not adjacent would appear more than once.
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
    model_.refresh(options_.refreshInterval);
    const std::string id = req.matches[1];
    // The second capture picks the route: "value" answers one key's value in parts, and "keys"
    // answers a page of keys.
    const bool wholeValue = req.matches[2] == "value";
    const std::optional<StoreState> store = model_.store(id);
    if (!store) {
      sendError(res, 404, "No store \"" + id + "\" in this container: it may have been removed. Stores are named by the ids of the overview.");
      return;
    }
    // A null result means parseBody has already answered 400.
    std::unique_ptr<BodyDocument> body = parseBody(res);
    if (!body) return;
    // An empty key means the model's own inspection, made without a key, is used.
    SecretBytes encryptionKey = bodySecret(*body, "encryptionKey");

    // Holding the shared pointer keeps this inspection alive for the whole answer.
    std::shared_ptr<const kv::StoreInspection> inspection = store->inspection;
    std::optional<kv::StoreInspection> keyed;
    // Wipes what the key deciphered however this answer ends.
    struct WipeKeyed {
      std::optional<kv::StoreInspection>& keyed;
      ~WipeKeyed() {
        if (keyed) wipeInspection(*keyed);
      }
    } wipeKeyed{keyed};
    // `listed` is a copy, so whatever summariseInspection sets from the keyed read stays in this
    // answer.
    ListedStore listed = store->listed;
    if (!encryptionKey.empty()) {
      {
        std::lock_guard lock(attemptsMutex_);
        const KeyAttempts& attempts = attempts_[id];
        const auto now = Clock::now();
        // A store still in its waiting time is answered with 429 before its files are touched.
        // Example: 1.2 s left gives Retry-After 2, and never less than 1.
        if (now < attempts.notBefore) {
          const auto wait = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(attempts.notBefore - now).count());
          res.set_header("Retry-After", std::to_string(wait));
          sendError(res, 429, "Too many wrong keys for this store: the next key can be tried in " + std::to_string(wait) + " s.");
          return;
        }
      }
      // The files are checked again as the view serves them: they may have
      // changed since the last look.
      const std::string notServed = checkStoreFiles(*store->base, store->dataRelative, nullptr);
      // A store whose files fail the check gets 403 before its key is used.
      if (!notServed.empty()) {
        sendError(res, 403, "The store's files are not served: " + notServed + ".");
        return;
      }
      std::string error;
      kv::InspectOptions options{.multiProcess = true, .encryptionKey = std::string(encryptionKey.view())};
      keyed = kv::inspectStore(store->listed.dataPath.string(), options, &error);
      // The key's copy in the options is zeroed as soon as inspectStore returns, whether or not it
      // read the store.
      wipeString(*options.encryptionKey);
      if (!keyed) {
        sendError(res, 500, "The store cannot be read: " + error);
        return;
      }
      // Both a wrong key and content that does not decode count as a failed attempt.
      if (keyed->wrongKey || keyed->decodeFailed) {
        unsigned failures;
        std::chrono::milliseconds delay;
        {
          std::lock_guard lock(attemptsMutex_);
          KeyAttempts& attempts = attempts_[id];
          failures = ++attempts.failures;
          // The delay doubles with each failure in a row and stops growing at the sixth. With a
          // keyRetryDelay of 1 s, failures 1, 2 and 3 wait 1, 2 and 4 s, and the sixth and later
          // wait 32 s.
          delay = options_.keyRetryDelay * (1u << std::min(failures - 1, 5u));
          attempts.notBefore = Clock::now() + delay;
        }
        const std::string after = std::to_string(std::chrono::ceil<std::chrono::seconds>(delay).count()) + " s";
        refused("POST", req.path,
                "a wrong key for store " + id + " (" + std::to_string(failures) + " in a row; the next key after " + after + ")");
        sendError(res, 403, "The key does not open this store: its content does not decode with it (wrong key?). Nothing was changed. The next key can be tried after " +
                                after + ".");
        return;
      }
      {
        std::lock_guard lock(attemptsMutex_);
        // A key that opens the store clears the store's count of failures.
        attempts_.erase(id);
      }
      summariseInspection(*keyed, true, listed);
    }
    // A keyed read is preferred. The model's inspection is null when the store was not inspected.
    const kv::StoreInspection* read = keyed ? &*keyed : inspection.get();
    if (read == nullptr) {
      sendError(res, 500, "The store cannot be read: " + (store->notServed.empty() ? store->inspectError : store->notServed));
      return;
    }

    ObjectReply reply;
    JsonWriter& w = reply.w;
    writeField(w, "id", store->id);
    writeField(w, "identifier", store->listed.identifier);
    writeField(w, "rootLabel", store->rootLabel);
    writeField(w, "health", healthWords(listed.health, listed.encryption));
    writeField(w, "problem", listed.problem);
    writeField(w, "load", loadWords(*read));
    writeField(w, "encryption", encryptionWords(listed.encryption));
    writeField(w, "deciphered", read->deciphered);
    // An encrypted store read without its key is answered as locked, with the decode error and no
    // entries.
    if (read->decodeFailed) {
      // Without the key an encrypted store reads as nothing: ask for it.
      writeField(w, "locked", true);
      writeField(w, "reason", read->decodeError);
      reply.send(res);
      return;
    }
    writeField(w, "locked", false);
    writeField(w, "keyCount", static_cast<std::uint64_t>(read->entries.size()));
    writeField(w, "expiredKeys", static_cast<std::uint64_t>(read->expiredEntries.size()));
    writeField(w, "expiryOn", read->expiryOn);

    if (wholeValue) {
      const std::string name = bodyText(*body, "name");
      const kv::InspectedEntry* found = nullptr;
      bool expired = false;
      forEachEntry(*read, [&](const kv::InspectedEntry& entry, bool isExpired) {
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
      // The offset is clamped to the value inside writeValuePart. The limit is held between 1 and
      // 32 KiB, so 0 becomes 1 and 100,000 becomes 32,768.
      writeValuePart(w, *found, expired, bodyCount(*body, "offset", 0),
                     std::clamp<std::size_t>(bodyCount(*body, "limit", kValuePartBytes), 1, kValuePartBytes));
      reply.send(res);
      return;
    }

    KeyPage page(bodyText(*body, "search"), bodyCount(*body, "offset", 0), bodyCount(*body, "limit", kDefaultPageSize));
    writeKey(w, "entries");
    w.StartArray();
    forEachEntry(*read, [&](const kv::InspectedEntry& entry, bool expired) {
      // Every entry passes through take(), even once the page is full, so that `matching` counts
      // all matches.
      if (page.take(entry.key)) writeEntry(w, entry, expired, kPreviewBytes);
      return true;
    });
    page.finish(w);
    reply.send(res);
  });

  server.Get(R"(/api/strings/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
    model_.refresh(options_.refreshInterval);
    const std::string id = req.matches[1];
    const std::optional<StringStorageState> storage = model_.stringStorage(id);
    if (!storage) {
      sendError(res, 404, "No string storage \"" + id + "\" in this container. Folders are named by the ids of the overview.");
      return;
    }
    KeyPage page(bytesFromJson(req.get_param_value("search")), parseCount(req.get_param_value("offset"), 0),
                 parseCount(req.get_param_value("limit"), kDefaultPageSize));
    // Values are read only for the keys on the page.
    KeyPage selection = page;
    // The copy counts matches while values are read, which leaves `page` fresh for the counting
    // pass over the entries below.
    const StringStorageRead read =
        readStringStorage(*storage->base, storage->relative, [&](const std::string& key) { return selection.take(key); });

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
      if (!page.take(entry.key)) continue;
      w.StartObject();
      writeField(w, "name", entry.key);
      writeField(w, "location", entry.inManifest ? "manifest" : "own file");
      writeField(w, "length", static_cast<std::uint64_t>(entry.value.size()));
      if (!entry.notServed.empty()) writeField(w, "notServed", entry.notServed);
      // Pretty-printed when the value parses as JSON.
      rapidjson::Document parsed;
      parsed.Parse(entry.value.data(), entry.value.size());
      std::string shown = entry.value;
      // A value that was not read is never shown as JSON, whatever it parses as.
      const bool json = entry.valueRead && !parsed.HasParseError();
      if (json) {
        rapidjson::StringBuffer pretty;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> pw(pretty);
        pw.SetIndent(' ', 2);
        parsed.Accept(pw);
        shown.assign(pretty.GetString(), pretty.GetSize());
      }
      bool truncated = false;
      // The cut steps back to a character start: if the byte at 65,536 continues a character, the
      // cut lands on that character's first byte.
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
    page.finish(w);
    reply.send(res);
  });

  server.Get("/api/changes", [this](const httplib::Request& req, httplib::Response& res) {
    model_.refresh(options_.refreshInterval);
    // A missing or unparsable `after` reads as 0, which asks for every change the model keeps
    // after 0.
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
  auto notFound = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not found. This view serves its own page and the stores of its overview, by id; it serves no files by path.\n",
                    "text/plain; charset=utf-8");
  };
  server.Get(".*", [notFound](const httplib::Request& req, httplib::Response& res) {
    // "/" serves the embedded index page. Any path without an embedded file gets the plain 404.
    const EmbeddedAsset* asset = findAsset(req.path == "/" ? "/index.html" : req.path);
    if (asset == nullptr) {
      notFound(req, res);
      return;
    }
    res.set_content(std::string(asset->body), std::string(asset->contentType));
  });
  // A POST to any path other than the store routes gets the same 404.
  server.Post(".*", notFound);
}

}  // namespace quorvi::tools::serve
