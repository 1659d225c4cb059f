// The key-value store against a model: seeded random sequences of the ten
// store functions (set with each value type, the four typed reads, contains,
// delete, getAllKeys, clearAll, recrypt) plus trim and reopening, run through
// StoreInstance and through a plain map of value bytes whose typed reads decode
// those bytes by the store's documented rules. Every result and what a freshly
// opened store reads back must agree.
//
// Store kinds: single-process, encrypted (re-keyed at random), multi-process
// with a second real process (a forked child running its share of the
// operations on its own instance), and files with key expiry on, holding keys
// due in 1970, in 2106 and never. There is no clock to move, so the model knows
// which keys are due: an expired key reads as missing and goes away on sight,
// and until then getAllKeys may still list it.
//
// Short form in the normal suite; QUORVI_MODEL_OPS and QUORVI_MODEL_SEED make
// a long run (model_support.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvstore/kvstore_format.h"
#include "kvstore/store_registry.h"
#include "tests/kvstore/crafted_store.h"
#include "tests/model/model_support.h"
#include "tests/support/temp_dir.h"

namespace quorvi::model {
namespace {

namespace kv = quorvi::kvstore;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Operations

enum class Kind : std::uint8_t {
  // The order of Kind matters: describe and Generator::next compare kinds with <= and >. The four
  // setters come first, then the four reads, contains and delete; every kind after kDelete carries
  // no key. encodeOp sends a kind as one byte.
  kSetBoolean, kSetNumber, kSetString, kSetBuffer,
  kGetBoolean, kGetNumber, kGetString, kGetBuffer,
  kContains, kDelete, kAllKeys, kClearAll, kRecrypt, kTrim, kReopen
};

// Indexes names by the enumerator's integer value, so the array must keep one name per Kind, in
// the same order as the enum.
const char* kindName(Kind kind) {
  static const char* const names[] = {"setBoolean", "setNumber", "setString", "setBuffer", "getBoolean",
                                      "getNumber",  "getString", "getBuffer", "contains",  "delete",
                                      "getAllKeys", "clearAll",  "recrypt",   "trim",      "reopen"};
  return names[static_cast<int>(kind)];
}

struct Op {
  Kind kind = Kind::kGetBoolean;
  std::uint8_t process = 0;  // 0: this process, 1: the second one (multi-process stores)
  std::string key;
  Bytes payload;  // Boolean: 1 byte; number: 8 bytes little-endian; text or bytes
  // Set only for kRecrypt. An empty or absent key both mean no encryption afterwards (see
  // Model::expect).
  std::optional<std::string> newKey;  // recrypt
};

// Shows the key only for kinds up to kDelete and the payload only for the four setters. Failure
// reports and shrunk sequences print ops this way.
std::string describe(const Op& op) {
  std::string out = std::string(op.process ? "[other] " : "") + kindName(op.kind);
  if (op.kind <= Kind::kDelete) out += " " + printable(op.key, 24);
  if (op.kind <= Kind::kSetBuffer) {
    out += " = " + printable(std::string_view(reinterpret_cast<const char*>(op.payload.data()), op.payload.size()));
  }
  if (op.kind == Kind::kRecrypt) out += op.newKey ? " " + printable(*op.newKey) : " none";
  return out;
}

enum class StoreKind { kSingle, kEncrypted, kMulti, kExpiry, kExpiryMulti };

const char* storeKindName(StoreKind kind) {
  switch (kind) {
    case StoreKind::kSingle: return "single-process";
    case StoreKind::kEncrypted: return "encrypted";
    case StoreKind::kMulti: return "multi-process, two processes";
    case StoreKind::kExpiry: return "key expiry on";
    case StoreKind::kExpiryMulti: return "key expiry on, multi-process, two processes";
  }
  return "?";
}

// kExpiryMulti counts as both multi and expiry, so it gets the crafted expiry file and a second
// process.
bool multi(StoreKind kind) { return kind == StoreKind::kMulti || kind == StoreKind::kExpiryMulti; }
bool expiry(StoreKind kind) { return kind == StoreKind::kExpiry || kind == StoreKind::kExpiryMulti; }

// The keys of an expiry store before expiry is switched on: name, stamp.
struct StampedKey {
  const char* key;
  std::uint32_t stamp;
};
// prepareExpiryStore puts the keys stamped 0 and 0xffffffff into the model as live, and those
// stamped 1 and 2 as due. The generator's key pool contains these same names, so random operations
// touch them.
constexpr StampedKey kStampedKeys[] = {{"due", 1}, {"due.too", 2}, {"later", 0xffffffffu}, {"never", 0}};

// ---------------------------------------------------------------------------
// Value encodings and decodings, as the store documents them

void appendVarint(Bytes& out, std::uint32_t value) {
  // Base-128 with the low seven bits first; a set high bit means another byte follows. For
  // example, 300 becomes 0xac 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Boolean and number payloads are stored as they are. Strings and buffers get a varint length
// first, so "hi" becomes 02 68 69. The model keeps these bytes, and checkContent compares getRaw
// against them.
Bytes valueBytes(const Op& op) {
  if (op.kind == Kind::kSetBoolean || op.kind == Kind::kSetNumber) return op.payload;
  Bytes out;
  appendVarint(out, static_cast<std::uint32_t>(op.payload.size()));
  out.insert(out.end(), op.payload.begin(), op.payload.end());
  return out;
}

// A varint32: up to five bytes; a sixth to tenth byte of a 64-bit varint is
// skipped; more is malformed. Nothing when malformed or cut off.
std::optional<std::uint32_t> readVarint32(const Bytes& b, std::size_t& at) {
  // The first loop takes at most five bytes (shifts 0 to 28). In the fifth byte, bits above the
  // 32nd shift out. On success `at` points just past the varint.
  std::uint32_t result = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t byte = b[at++];
    result |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return result;
  }
  // Up to five more bytes are skipped only while each has its high bit set. A tenth byte that
  // still continues gives nothing.
  for (int i = 0; i < 5; ++i) {
    if (at >= b.size()) return std::nullopt;
    if ((b[at++] & 0x80) == 0) return result;
  }
  return std::nullopt;
}

std::optional<Bytes> readLengthWrapped(const Bytes& b) {
  std::size_t at = 0;
  const auto length = readVarint32(b, at);
  // Rejects a length above 0x7fffffff or a length longer than the bytes that remain. `at` never
  // exceeds b.size() after a successful read, so the subtraction cannot wrap. Example:
  // {0x03,'v','a','l'} gives length 3 at offset 1, and the result is "val". Bytes past the length
  // are ignored.
  if (!length || *length > 0x7fffffffu || *length > b.size() - at) return std::nullopt;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + *length));
}

// Accepts one- to four-byte sequences. It rejects a bad lead or continuation byte, a truncated
// sequence, an overlong form, a code point above 0x10ffff and a surrogate.
bool validUtf8(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // i + k reaching the end means the lead byte promised more continuation bytes than remain.
      if (i + k >= b.size() || (b[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;  // overlong
    // For example, ed a0 80 decodes to 0xd800, a surrogate. The decoding test checks that this
    // reads as undefined.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Lowercase, two digits per byte. Results become comparable text that stays readable for any byte,
// including NUL.
std::string hexOf(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The result of a read, as text: "undefined", or the type letter and the value.
std::string decodeAs(Kind kind, const std::optional<Bytes>& stored) {
  if (!stored) return "undefined";
  const Bytes& b = *stored;
  switch (kind) {
    case Kind::kGetBoolean: {
      std::size_t at = 0;
      // A Boolean read takes the leading varint, not just the first byte. Non-zero is true, so the
      // length prefix of "hi" (02) reads true and an empty string (00) reads false.
      const auto v = readVarint32(b, at);
      return v ? (*v != 0 ? "true" : "false") : "undefined";
    }
    case Kind::kGetNumber:
      // Takes the first eight bytes whatever follows. A seven-byte string stored as 07 plus seven
      // bytes is exactly eight bytes and so reads as a number.
      return b.size() >= 8 ? "number " + hexOf(Bytes(b.begin(), b.begin() + 8)) : "undefined";
    case Kind::kGetString: {
      // Boolean true stored as {01} claims one byte but none follow, so it reads as no string.
      // {00} reads as the empty string.
      const auto text = readLengthWrapped(b);
      return text && validUtf8(*text) ? "string " + hexOf(*text) : "undefined";
    }
    case Kind::kGetBuffer: {
      const auto bytes = readLengthWrapped(b);
      return bytes ? "buffer " + hexOf(*bytes) : "undefined";
    }
    // Only the four read kinds reach decodeAs from the model.
    default: return "?";
  }
}

// ---------------------------------------------------------------------------
// Running one operation on a store

std::string runOn(kv::StoreInstance& store, const Op& op) {
  // Setters, delete and recrypt report only whether the Status was ok.
  auto flag = [](const kv::Status& status) { return std::string(status.ok() ? "ok" : "refused"); };
  const std::string_view text(reinterpret_cast<const char*>(op.payload.data()), op.payload.size());
  switch (op.kind) {
    case Kind::kSetBoolean: return flag(store.setBoolean(op.key, op.payload[0] != 0));
    case Kind::kSetNumber: {
      std::uint64_t bits = 0;
      // Rebuilds the double from its little-endian payload bits; bit_cast keeps -0 and infinity
      // bit for bit.
      for (int i = 0; i < 8; ++i) bits |= std::uint64_t{op.payload[static_cast<std::size_t>(i)]} << (8 * i);
      return flag(store.setNumber(op.key, std::bit_cast<double>(bits)));
    }
    case Kind::kSetString: return flag(store.setString(op.key, text));
    case Kind::kSetBuffer: return flag(store.setBuffer(op.key, op.payload));
    case Kind::kGetBoolean: {
      const auto v = store.getBoolean(op.key);
      return v ? (*v ? "true" : "false") : "undefined";
    }
    case Kind::kGetNumber: {
      const auto v = store.getNumber(op.key);
      if (!v) return "undefined";
      // The bits go back out little-endian, matching the hex decodeAs makes from the stored first
      // eight bytes.
      const auto bits = std::bit_cast<std::uint64_t>(*v);
      Bytes b;
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      return "number " + hexOf(b);
    }
    case Kind::kGetString: {
      const auto v = store.getString(op.key);
      return v ? "string " + hexOf(Bytes(v->begin(), v->end())) : "undefined";
    }
    case Kind::kGetBuffer: {
      const auto v = store.getBuffer(op.key);
      return v ? "buffer " + hexOf(*v) : "undefined";
    }
    case Kind::kContains: return store.contains(op.key) ? "true" : "false";
    case Kind::kDelete: return flag(store.remove(op.key));
    case Kind::kAllKeys: {
      std::vector<std::string> keys = store.allKeys();
      // std::string compares bytes as unsigned char, the same order as their lowercase hex. The
      // sorted list therefore matches the order of expectKeys' map of hex keys.
      std::sort(keys.begin(), keys.end());
      std::string out = "keys";
      for (const std::string& k : keys) out += " " + hexOf(Bytes(k.begin(), k.end()));
      return out;
    }
    // clearAll and trim return no status, so success is assumed and only later reads can show a
    // divergence.
    case Kind::kClearAll: store.clearAll(); return "ok";
    case Kind::kRecrypt:
      return flag(store.recrypt(op.newKey ? std::optional<std::string_view>(*op.newKey) : std::nullopt));
    case Kind::kTrim: store.trim(); return "ok";
    // runSequence handles kReopen itself before calling runOn or the other process. This case only
    // keeps the switch complete.
    case Kind::kReopen: return "ok";
  }
  return "?";
}

// Also the file name under the root that prepareExpiryStore and the concurrency test write crafted
// stores to.
constexpr const char* kIdentifier = "model.store";

// Members are destroyed in reverse order, so the store is released before the registry that opened
// it.
struct Opened {
  std::unique_ptr<kv::StoreRegistry> registry;
  std::shared_ptr<kv::StoreInstance> store;
};

// Each call builds a fresh registry, so a reopen goes through the open path again instead of
// reusing an instance. A nullopt key opens the store unencrypted.
Opened openStore(const std::string& root, StoreKind kind, const std::optional<std::string>& key) {
  Opened opened;
  opened.registry = std::make_unique<kv::StoreRegistry>();
  opened.registry->initialize(root, 4);  // decode failures are logged by design; keep the run quiet
  kv::OpenOptions options;
  options.identifier = kIdentifier;
  options.rootDirectory = root;
  options.mode = multi(kind) ? kv::StoreMode::kMultiProcess : kv::StoreMode::kSingleProcess;
  options.encryptionKey = key;
  opened.store = opened.registry->open(options);
  return opened;
}

// ---------------------------------------------------------------------------
// The second process of a multi-process store: a forked child that runs the
// operations it is sent on its own instance and sends back the results.

bool writeFull(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns false on end of file as well as on error. This is how a closed pipe ends the child's
// request loop.
bool readFull(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Frames text as a four-byte length in host byte order, then the bytes. Both ends are the same
// machine after fork.
bool sendText(int fd, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  return writeFull(fd, &size, sizeof size) && writeFull(fd, text.data(), text.size());
}

// Nothing when the pipe closes or breaks partway through a frame.
std::optional<std::string> receiveText(int fd) {
  std::uint32_t size = 0;
  if (!readFull(fd, &size, sizeof size)) return std::nullopt;
  std::string text(size, '\0');
  if (!readFull(fd, text.data(), size)) return std::nullopt;
  return text;
}

// One kind byte, the key length as four host-order bytes, the key, then the payload to the end.
// newKey and process are not sent. Recrypt is generated only for encrypted stores, which are never
// multi-process.
std::string encodeOp(const Op& op) {
  std::string out(1, static_cast<char>(op.kind));
  const auto key = static_cast<std::uint32_t>(op.key.size());
  out.append(reinterpret_cast<const char*>(&key), 4);
  out += op.key;
  out.append(reinterpret_cast<const char*>(op.payload.data()), op.payload.size());
  return out;
}

// Inverse of encodeOp: the payload is whatever follows the key.
Op decodeOp(const std::string& text) {
  Op op;
  op.kind = static_cast<Kind>(text[0]);
  std::uint32_t key = 0;
  std::memcpy(&key, text.data() + 1, 4);
  op.key = text.substr(5, key);
  op.payload.assign(text.begin() + 5 + key, text.end());
  return op;
}

// The parent sends one request and blocks for its answer, so the two processes' operations
// strictly alternate. The model can then apply them in one order.
class OtherProcess {
 public:
  OtherProcess(const std::string& root, StoreKind kind) {
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these pipe ends from leaking into anything a child later executes.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child opens its own registry and store with no encryption key; multi-process kinds are
    // never encrypted.
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      // Any exception in the child ends it with status 3 through _exit. The child never returns
      // into the test framework, and no exit handlers run in it.
      try {
        Opened opened = openStore(root, kind, std::nullopt);
        // The loop ends when the parent closes its write end, or when an answer cannot be sent.
        while (auto request = receiveText(toChild[0])) {
          if (!sendText(fromChild[1], runOn(*opened.store, decodeOp(*request)))) break;
        }
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent keeps only the write end toward the child and the read end from it. Closing the
    // other ends lets each side see end of file when its peer closes.
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  // Closing to_ first makes the child's receiveText fail so it exits. Waiting before closing would
  // block forever.
  ~OtherProcess() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    // waitpid is retried after EINTR so the child is always reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Copies would close the same descriptors and wait on the same child twice.
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // A broken pipe becomes an answer text that matches no expected result, so it shows up as a
  // divergence.
  std::string run(const Op& op) {
    if (!sendText(to_, encodeOp(op))) return "the other process is gone";
    auto answer = receiveText(from_);
    return answer ? *answer : "the other process died";
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// ---------------------------------------------------------------------------
// The model

class Model {
 public:
  std::map<std::string, Bytes> values;         // live keys: their value bytes, without a stamp
  // Erased whenever an operation touches the key; the store deletes an expired key on sight.
  std::set<std::string> dueKeys;              // expired keys the store may still list
  // After recrypt, runSequence reopens with this key, so it must track the store's current key.
  std::optional<std::string> encryptionKey;

  // Checks `actual` as the result of `op` and applies `op`. "" when they agree.
  std::string check(const Op& op, const std::string& actual) {
    // expect applies the op to the model even when the results differ. runSequence stops at the
    // first difference, so the changed model is never used after that.
    const std::string expected = expect(op, actual);
    if (actual == expected) return "";
    return "gave " + clip(actual) + ", expected " + clip(expected);
  }

 private:
  static std::string clip(const std::string& text) { return text.size() > 120 ? text.substr(0, 120) + "..." : text; }

  // `actual` is consulted only for getAllKeys, which may legitimately list due keys.
  std::string expect(const Op& op, const std::string& actual) {
    switch (op.kind) {
      case Kind::kSetBoolean:
      case Kind::kSetNumber:
      case Kind::kSetString:
      case Kind::kSetBuffer:
        // An empty key is refused and the model stays unchanged.
        if (op.key.empty()) return "refused";  // an empty key stores nothing
        values[op.key] = valueBytes(op);
        // Setting a due key makes it live again with the new value.
        dueKeys.erase(op.key);
        return "ok";
      case Kind::kGetBoolean:
      case Kind::kGetNumber:
      case Kind::kGetString:
      case Kind::kGetBuffer: {
        // Due keys are never in values, so reading one gives undefined.
        dueKeys.erase(op.key);  // an expired key is deleted on sight
        auto found = values.find(op.key);
        return decodeAs(op.kind, found == values.end() ? std::nullopt : std::optional<Bytes>(found->second));
      }
      case Kind::kContains:
        dueKeys.erase(op.key);
        return values.contains(op.key) ? "true" : "false";
      case Kind::kDelete:
        // Delete answers ok whether or not the key existed.
        dueKeys.erase(op.key);
        values.erase(op.key);
        return "ok";
      case Kind::kAllKeys: return expectKeys(actual);
      case Kind::kClearAll:
        values.clear();
        dueKeys.clear();
        return "ok";
      case Kind::kRecrypt:
        // An empty new key counts the same as none.
        encryptionKey = op.newKey && !op.newKey->empty() ? op.newKey : std::nullopt;
        return "ok";
      case Kind::kTrim:
      case Kind::kReopen: return "ok";
    }
    return "?";
  }

  // Every live key; expired keys only as far as the store still lists them
  // (a write-back may drop them, and the model then forgets them too).
  std::string expectKeys(const std::string& actual) {
    std::set<std::string> listed;
    std::size_t at = 4;
    while (at < actual.size()) {
      const std::size_t end = std::min(actual.find(' ', at + 1), actual.size());
      listed.insert(actual.substr(at + 1, end - at - 1));
      at = end;
    }
    // A map of hex keys gives a sorted, duplicate-free listing in the same order that runOn sorts
    // the store's keys.
    std::map<std::string, int> keys;
    for (const auto& [key, value] : values) keys[hexOf(Bytes(key.begin(), key.end()))] = 1;
    // A due key the store did not list is dropped from dueKeys. Any later listing that shows it
    // again is a divergence.
    for (auto it = dueKeys.begin(); it != dueKeys.end();) {
      const std::string hex = hexOf(Bytes(it->begin(), it->end()));
      if (listed.contains(hex)) {
        keys[hex] = 1;
        ++it;
      } else {
        it = dueKeys.erase(it);
      }
    }
    std::string out = "keys";
    for (const auto& [hex, one] : keys) out += " " + hex;
    return out;
  }
};

// ---------------------------------------------------------------------------
// Generation

class Generator {
 public:
  // The same seed always yields the same store kind and sequence, so shrinking and reruns
  // reproduce a failure.
  explicit Generator(std::uint64_t seed) : random_(mixSeed(seed)) {}

  // Single-process appears twice, so it takes two of the six equally likely slots.
  StoreKind storeKind() {
    static const StoreKind kinds[] = {StoreKind::kSingle, StoreKind::kSingle, StoreKind::kEncrypted,
                                      StoreKind::kMulti, StoreKind::kExpiry, StoreKind::kExpiryMulti};
    return kinds[below(std::size(kinds))];
  }

  std::vector<Op> sequence(StoreKind kind) {
    // Between 30 and 299 operations.
    std::vector<Op> ops(30 + below(270));
    for (Op& op : ops) op = next(kind);
    return ops;
  }

 private:
  // A value in [0, n); n must be non-zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

  // About 90% of keys come from the pool, 3% are empty, 3% hold a NUL byte and 4% are 200 to 499
  // bytes of 'L'. The pool includes the stamped expiry keys and two keys differing only in case.
  std::string key() {
    static const char* const pool[] = {"a", "b", "c", "k1", "K1", "user.name", "caf\xc3\xa9", "due", "due.too",
                                       "later", "never"};
    const std::size_t roll = below(100);
    if (roll < 90) return pool[below(std::size(pool))];
    if (roll < 93) return "";
    // The explicit length of 10 keeps the NUL and the text after it; the literal alone would stop
    // at the NUL.
    if (roll < 96) return std::string("nul\0inside", 10);
    return std::string(200 + below(300), 'L');
  }

  // The pattern comes from one random byte. In text mode each byte maps into 0x20 to 0x7e, which
  // is always valid UTF-8. For example, fill 0 and i 1 give b 7, hence 0x27.
  Bytes payload(std::size_t length, bool text) {
    Bytes out(length);
    const auto fill = static_cast<std::uint8_t>(random_());
    for (std::size_t i = 0; i < length; ++i) {
      const auto b = static_cast<std::uint8_t>(fill + i * 7 + (i >> 8));
      out[i] = text ? static_cast<std::uint8_t>(0x20 + b % 95) : b;
    }
    return out;
  }

  // 60% under 40 bytes, 30% 100 to 499, 9% 2000 to 9999, and 1% 70000 to 139999.
  std::size_t length() {
    const std::size_t roll = below(100);
    if (roll < 60) return below(40);
    if (roll < 90) return 100 + below(400);
    if (roll < 99) return 2000 + below(8000);
    return 70000 + below(70000);  // past the first growth of the file
  }

  Op next(StoreKind kind) {
    Op op;
    // In multi-process stores about half of all operations go to the second process.
    op.process = multi(kind) && below(2) == 1 ? 1 : 0;
    // Out of 1000 rolls: 10% setBoolean, 10% setNumber, 13% setString, 9% setBuffer, 26% reads, 8%
    // contains, 11% delete, 5% getAllKeys and 1.5% clearAll. On encrypted stores 2.5% recrypt and
    // 1.5% trim; elsewhere that recrypt range falls through, making trim 4%. The last 2.5% are
    // reopen.
    const std::size_t roll = below(1000);
    op.key = key();
    if (roll < 100) {
      op.kind = Kind::kSetBoolean;
      op.payload = {static_cast<std::uint8_t>(below(2))};
    } else if (roll < 200) {
      op.kind = Kind::kSetNumber;
      std::uint64_t bits = random_();
      // Three in ten numbers are fixed special values: 1.5, -0 and infinity. The rest are random
      // bit patterns.
      const std::size_t special = below(10);
      if (special == 0) bits = std::bit_cast<std::uint64_t>(1.5);
      if (special == 1) bits = 0x8000000000000000ull;  // -0
      if (special == 2) bits = 0x7ff0000000000000ull;  // infinity
      for (int i = 0; i < 8; ++i) op.payload.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    } else if (roll < 330) {
      op.kind = Kind::kSetString;
      op.payload = payload(length(), true);
      if (below(10) == 0) {
        // A fixed multibyte UTF-8 prefix, added to one string in ten, so string reads cover
        // non-ASCII text.
        const std::string multibyte = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
        op.payload.insert(op.payload.begin(), multibyte.begin(), multibyte.end());
      }
    } else if (roll < 420) {
      op.kind = Kind::kSetBuffer;
      op.payload = payload(length(), false);
    } else if (roll < 680) {
      static const Kind reads[] = {Kind::kGetBoolean, Kind::kGetNumber, Kind::kGetString, Kind::kGetBuffer};
      op.kind = reads[below(4)];
    } else if (roll < 760) {
      op.kind = Kind::kContains;
    } else if (roll < 870) {
      op.kind = Kind::kDelete;
    } else if (roll < 920) {
      op.kind = Kind::kAllKeys;
    } else if (roll < 935) {
      op.kind = Kind::kClearAll;
    } else if (roll < 960 && kind == StoreKind::kEncrypted) {
      op.kind = Kind::kRecrypt;
      static const char* const keys[] = {"first-key-16byte", "second", "a key longer than sixteen bytes", ""};
      // A roll of 4 leaves newKey unset, recrypting to no key. The "" entry does the same through
      // the model's empty-key rule.
      const std::size_t choice = below(5);
      if (choice < 4) op.newKey = keys[choice];
    } else if (roll < 975) {
      op.kind = Kind::kTrim;
    } else {
      op.kind = Kind::kReopen;
    }
    // Kinds after kDelete carry no key, so describe and the model never see a stray one.
    if (op.kind > Kind::kDelete) op.key.clear();
    return op;
  }

  std::mt19937_64 random_;
};

// ---------------------------------------------------------------------------
// Running a sequence

// Writes the stamped keys, then switches expiry on in the meta file, as a file
// written by a store with expiry on would come.
void prepareExpiryStore(const std::string& root, Model& model) {
  // {0x03,'v','a','l'} is the string "val" as valueBytes encodes it. withStamp attaches the stamp
  // for the file, while the model keeps the bytes without it.
  std::vector<kv::testing::CraftedRecord> records;
  for (const StampedKey& k : kStampedKeys) {
    const Bytes value = {0x03, 'v', 'a', 'l'};
    records.push_back({k.key, kv::testing::withStamp(value, k.stamp)});
    // Stamp 0 and stamp 0xffffffff are live; the other two are already due.
    if (k.stamp == 0 || k.stamp == 0xffffffffu) {
      model.values[k.key] = value;
    } else {
      model.dueKeys.insert(k.key);
    }
  }
  std::filesystem::create_directories(root);
  kv::testing::writeCraftedStore(root + "/" + kIdentifier, records, kv::format::kFlagExpiryEnabled);
}

// Compares everything a freshly opened store holds with the model.
std::string checkContent(kv::StoreInstance& store, Model& model) {
  // getAllKeys goes first: it checks the listing and drops due keys the store no longer lists from
  // the model.
  Op all;
  all.kind = Kind::kAllKeys;
  if (std::string why = model.check(all, runOn(store, all)); !why.empty()) return "getAllKeys " + why;
  for (const auto& [key, value] : model.values) {
    // Only live keys are read, so due keys are not deleted by the check. The model's bytes carry
    // no stamp, so getRaw must give the value without one to pass.
    const auto raw = store.getRaw(key);
    if (!raw) return "key " + printable(key) + " missing";
    if (*raw != value) return "key " + printable(key) + " holds " + hexOf(*raw) + ", expected " + hexOf(value);
  }
  return "";
}

std::optional<std::string> runSequence(StoreKind kind, const std::vector<Op>& ops) {
  // Each run gets its own directory, so shrinking reruns start from an empty store.
  test_support::TempDir temp;
  const std::string root = temp.path().string();
  Model model;
  // The same key as the first entry the generator offers for recrypt.
  if (kind == StoreKind::kEncrypted) model.encryptionKey = "first-key-16byte";
  if (expiry(kind)) prepareExpiryStore(root, model);
  Opened mine = openStore(root, kind, model.encryptionKey);
  std::optional<OtherProcess> other;
  // The second process opens after this process already has the store open.
  if (multi(kind)) other.emplace(root, kind);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    std::string why;
    if (op.kind == Kind::kReopen) {
      // Clearing mine first releases the old store and registry before the new open.
      mine = Opened{};
      mine = openStore(root, kind, model.encryptionKey);
      why = checkContent(*mine.store, model);
    } else {
      // process is 1 only in multi-process sequences, so `other` exists whenever it is used.
      const std::string actual = op.process == 1 && other ? other->run(op) : runOn(*mine.store, op);
      why = model.check(op, actual);
    }
    if (!why.empty()) return "op " + std::to_string(i) + " (" + describe(op) + "): " + why;
  }
  // Ending the child first makes all of its writes complete before the final read-back.
  other.reset();
  mine = Opened{};
  mine = openStore(root, kind, model.encryptionKey);
  // Returns nothing when everything agreed, otherwise the first divergence with its operation
  // index.
  if (std::string why = checkContent(*mine.store, model); !why.empty()) return "read back by a new process: " + why;
  return std::nullopt;
}

TEST(KvStoreModelTest, RandomSequencesAgreeWithTheModel) {
  preferMemoryTemporaryFolder();
  // Whole sequences run until the operation count reaches the budget, so the last sequence may
  // pass it.
  const std::size_t budget = operationBudget(6000);
  const std::uint64_t seed0 = firstSeed();
  std::size_t sequences = 0;
  std::size_t operations = 0;
  std::size_t divergences = 0;
  std::map<StoreKind, std::size_t> perKind;
  std::vector<std::string> reports;
  for (std::uint64_t seed = seed0; operations < budget; ++seed) {
    Generator generator(seed);
    const StoreKind kind = generator.storeKind();
    const std::vector<Op> ops = generator.sequence(kind);
    ++sequences;
    operations += ops.size();
    perKind[kind] += ops.size();
    auto why = runSequence(kind, ops);
    if (!why) continue;
    ++divergences;
    // Only the first three divergences are shrunk, since shrinking reruns many sequences. Up to
    // seventeen more are listed as they were found.
    if (reports.size() >= 3) {
      if (reports.size() < 20) reports.push_back("seed " + std::to_string(seed) + " (not shrunk): " + *why + "\n");
      continue;
    }
    // Each shrinking candidate is run in a fresh directory with the same store kind.
    auto [minimal, divergence] = shrinkSequence<Op>(
        ops, *why, [kind](const std::vector<Op>& candidate) { return runSequence(kind, candidate); });
    std::string report = "seed " + std::to_string(seed) + ", " + storeKindName(kind) + " store: " + divergence +
                         "\n  minimal sequence (" + std::to_string(minimal.size()) + " of " +
                         std::to_string(ops.size()) + " ops):\n";
    for (const Op& op : minimal) report += "    " + describe(op) + "\n";
    reports.push_back(report);
  }
  std::printf("key-value store model: %zu sequences, %zu operations, %zu divergences (seeds from %llu)\n", sequences,
              operations, divergences, static_cast<unsigned long long>(seed0));
  for (const auto& [kind, n] : perKind) std::printf("  %s: %zu operations\n", storeKindName(kind), n);
  std::string all;
  for (const auto& r : reports) all += r;
  EXPECT_EQ(divergences, 0u) << all;
}

// Two processes at once on a multi-process store with key expiry on: one reads
// keys that are due (each read deletes one), the other appends its own keys at
// the same time. Nothing the writer stored may be lost to a deletion record
// written where the reader wrongly thinks the content ends.
TEST(KvStoreModelTest, ExpiredKeyDeletionsDoNotOverwriteAnotherProcessWrites) {
  preferMemoryTemporaryFolder();
  constexpr int kDue = 3000;
  constexpr int kWrites = 3000;
  // Eight rounds, since the two children interleave differently each time.
  for (std::uint64_t round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::TempDir temp;
    const std::string root = temp.path().string();
    {
      std::vector<kv::testing::CraftedRecord> due;
      for (int i = 0; i < kDue; ++i) {
        // {0x01,'x'} is the one-byte string "x", with stamp 1 so every key is already due.
        due.push_back({"due" + std::to_string(i), kv::testing::withStamp({0x01, 'x'}, 1)});  // due in 1970
      }
      std::filesystem::create_directories(root);
      kv::testing::writeCraftedStore(root + "/" + kIdentifier, due, kv::format::kFlagExpiryEnabled);
    }
    // Both children block reading this pipe, and the parent's two bytes release one child each, so
    // they start together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
      children[c] = ::fork();
      if (children[c] == 0) {
        char start = 0;
        if (::read(go[0], &start, 1) != 1) ::_exit(5);
        Opened opened = openStore(root, StoreKind::kExpiryMulti, std::nullopt);
        // Child 0 reads every due key, alternating contains and getString, and exits 2 if one is
        // still present. Child 1 writes the w keys and exits 3 if a set fails.
        for (int i = 0; i < (c == 0 ? kDue : kWrites); ++i) {
          if (c == 0) {
            const std::string key = "due" + std::to_string(i);
            if (i % 2 == 0 ? opened.store->contains(key) : opened.store->getString(key).has_value()) ::_exit(2);
          } else if (!opened.store->setString("w" + std::to_string(i), "value " + std::to_string(i))) {
            ::_exit(3);
          }
        }
        ::_exit(0);
      }
    }
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    ::close(go[0]);
    ::close(go[1]);
    // Opened after both children have exited; every w key must read back with its own value.
    Opened check = openStore(root, StoreKind::kExpiryMulti, std::nullopt);
    int lost = 0;
    std::string first;
    for (int i = 0; i < kWrites; ++i) {
      const std::string key = "w" + std::to_string(i);
      if (check.store->getString(key) != "value " + std::to_string(i)) {
        if (lost++ == 0) first = key;
      }
    }
    EXPECT_EQ(lost, 0) << "first lost key: " << first;
  }
}

// The model's decodings on the cases the store documents, so that agreement
// with the store means the documented behaviour.
TEST(KvStoreModelTest, TheModelDecodesAsDocumented) {
  // Builds stored bytes through valueBytes, the same path the model uses for sets.
  auto stored = [](Kind kind, Bytes payload) {
    Op op;
    op.kind = kind;
    op.payload = std::move(payload);
    return valueBytes(op);
  };
  // The IEEE bits of 1.5 in little-endian order, the same bits the generator uses for its 1.5
  // special case.
  const Bytes one5 = {0, 0, 0, 0, 0, 0, 0xf8, 0x3f};
  struct Case {
    const char* name;
    Bytes value;
    Kind read;
    const char* expected;
  };
  // For example, seven 'a' are stored as 07 then seven 0x61, exactly eight bytes, which read as
  // the number 0761616161616161. Boolean {1} is one byte, too short for a number.
  const Case cases[] = {
      {"true as Boolean", stored(Kind::kSetBoolean, {1}), Kind::kGetBoolean, "true"},
      {"true as string", stored(Kind::kSetBoolean, {1}), Kind::kGetString, "undefined"},
      {"true as buffer", stored(Kind::kSetBoolean, {1}), Kind::kGetBuffer, "undefined"},
      {"true as number", stored(Kind::kSetBoolean, {1}), Kind::kGetNumber, "undefined"},
      {"false as string", stored(Kind::kSetBoolean, {0}), Kind::kGetString, "string "},
      {"1.5", stored(Kind::kSetNumber, one5), Kind::kGetNumber, "number 000000000000f83f"},
      {"empty string", stored(Kind::kSetString, {}), Kind::kGetString, "string "},
      {"empty string as Boolean", stored(Kind::kSetString, {}), Kind::kGetBoolean, "false"},
      {"text as Boolean", stored(Kind::kSetString, {'h', 'i'}), Kind::kGetBoolean, "true"},
      {"7 bytes of text as number", stored(Kind::kSetString, Bytes(7, 'a')), Kind::kGetNumber,
       "number 0761616161616161"},
      {"bytes that are not UTF-8", stored(Kind::kSetBuffer, {0xff}), Kind::kGetString, "undefined"},
      {"encoded surrogate", stored(Kind::kSetBuffer, {0xed, 0xa0, 0x80}), Kind::kGetString, "undefined"},
      {"bytes", stored(Kind::kSetBuffer, {0xff}), Kind::kGetBuffer, "buffer ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeAs(c.read, c.value), c.expected);
  }
}

}  // namespace
}  // namespace quorvi::model
