/*
 * Two kill loops run against the string storage. The writer loop forks a child that runs a seeded
 * stream of set, merge, remove and clear operations, and after each one sends over a pipe what the
 * touched keys now hold. The parent replays the same stream so each acknowledgement names its
 * operation, and it keeps a model of the acknowledged content. It kills the child at a random
 * moment, then reads every key back in another process; only the keys of the operation in flight
 * may differ from the model. The migration loop lays out the folder layouts an earlier version may
 * have left, kills application starts mid-migration one to three times, and checks that a complete
 * start reads the expected data set. Both loops count into a CrashLoopReport and pass each failure
 * line to onFailure.
 */
#include "tools/crashloop/string_crash_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/posix/file_io.h"
#include "util/posix/unique_fd.h"
#include "stringstore/storage_format.h"
#include "stringstore/storage_log.h"
#include "stringstore/storage_locations.h"
#include "stringstore/string_storage.h"
#include "tools/crashloop/child_process.h"

namespace quorvi::tools {

namespace {

namespace fs = std::filesystem;
namespace ss = quorvi::stringstore;
using posix::UniqueFd;
using rapidjson::Document;
using rapidjson::Value;

// Caps the failure lines kept in the report; failures past this still reach onFailure and the
// counters.
constexpr std::size_t kFailuresKept = 20;
// The key pool is s0 to s23. The workload draws only from it, and readAllSlots fails on any other
// listed key.
constexpr std::size_t kKeyCount = 24;

// A value that is absent or a text.
using Slot = std::optional<std::string>;
using Content = std::map<std::string, std::string>;

std::string clip(const Slot& slot) {
  if (!slot) return "nothing";
  // Cuts at 40 bytes at most, then backs up while the cut falls on a UTF-8 continuation byte
  // (10xxxxxx), so no multi-byte character is split. For example, a four-byte character starting
  // at byte 38 of a 50-byte text moves the cut from 40 to 38. The size suffix is added whenever
  // the text is longer than 40 bytes.
  std::size_t cut = std::min<std::size_t>(40, slot->size());
  while (cut > 0 && cut < slot->size() && (static_cast<unsigned char>((*slot)[cut]) & 0xc0) == 0x80) --cut;
  std::string out = "\"" + slot->substr(0, cut) + "\"";
  if (slot->size() > 40) out += "...(" + std::to_string(slot->size()) + " bytes)";
  return out;
}

// Serialises without whitespace, for failure lines.
std::string compact(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

Value textValue(std::string_view text, Document::AllocatorType& allocator) {
  return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Frames on the acknowledgement pipe: u32 length, then the bytes.
void appendU32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
// Reads in host byte order, as appendU32 writes it; writer and parent are the same machine.
// Expects at least four bytes in `in` and advances past them.
std::uint32_t takeU32(std::string_view& in) {
  std::uint32_t value = 0;
  std::memcpy(&value, in.data(), 4);
  in.remove_prefix(4);
  return value;
}
void appendText(std::string& out, std::string_view text) {
  appendU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}
// Reads a length-prefixed text and advances `in` past it.
std::string takeText(std::string_view& in) {
  const std::uint32_t size = takeU32(in);
  std::string text(in.substr(0, size));
  in.remove_prefix(size);
  return text;
}

// A key's slots: what the content holds for each key of the pool.
std::string encodeSlots(const std::vector<std::pair<std::string, Slot>>& slots) {
  // The layout is a u32 count, then for each key its text, one presence byte (1 present, 0 absent)
  // and the value text only when present. An empty list encodes as four zero bytes.
  std::string out;
  appendU32(out, static_cast<std::uint32_t>(slots.size()));
  for (const auto& [key, slot] : slots) {
    appendText(out, key);
    out.push_back(slot ? 1 : 0);
    if (slot) appendText(out, *slot);
  }
  return out;
}

// The inverse of encodeSlots; `in` must be exactly one complete encoding it produced.
std::vector<std::pair<std::string, Slot>> decodeSlots(std::string_view in) {
  std::vector<std::pair<std::string, Slot>> slots;
  const std::uint32_t count = takeU32(in);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string key = takeText(in);
    const bool present = in.front() != 0;
    in.remove_prefix(1);
    slots.emplace_back(std::move(key), present ? Slot(takeText(in)) : std::nullopt);
  }
  return slots;
}

// keyName(7) is "s7".
std::string keyName(std::size_t i) { return "s" + std::to_string(i); }

// Reads every key of the pool (and every listed key) through `storage`; "FAIL
// ..." when an answer carries an error or a key outside the pool.
std::string readAllSlots(ss::StringStorage& storage) {
  const Document all = storage.getAllKeys();
  // Storage answers are arrays: [0] is null on success or carries the error, and [1] holds the
  // result.
  if (!all[0].IsNull()) return "FAIL getAllKeys answered " + compact(all);
  std::set<std::string> pool;
  for (std::size_t i = 0; i < kKeyCount; ++i) pool.insert(keyName(i));
  for (const auto& key : all[1].GetArray()) {
    const std::string name(key.GetString(), key.GetStringLength());
    if (!pool.contains(name)) return "FAIL getAllKeys lists " + name + ", never written";
  }
  // Asks for every pool key in the set's lexicographic order (s0, s1, s10, s11, ...), so keys the
  // storage lacks come back too, with a null value.
  Document keys(rapidjson::kArrayType);
  for (const std::string& key : pool) keys.PushBack(textValue(key, keys.GetAllocator()), keys.GetAllocator());
  const Document got = storage.multiGet(keys);
  if (!got[0].IsNull()) return "FAIL multiGet answered errors " + compact(got[0]);
  std::vector<std::pair<std::string, Slot>> slots;
  for (const auto& row : got[1].GetArray()) {
    slots.emplace_back(std::string(row[0].GetString(), row[0].GetStringLength()),
                       row[1].IsNull() ? std::nullopt : Slot(std::string(row[1].GetString(), row[1].GetStringLength())));
  }
  // Results start with the two bytes "OK", which callers strip before decodeSlots. Failures start
  // with "FAIL ", whose five characters callers drop.
  return "OK" + encodeSlots(slots);
}

ss::StringStorage openStorage(const fs::path& directory) {
  ss::StorageOptions options;
  options.directory = directory;
  options.backupExclusion = ss::BackupExclusion::kLeaveAlone;
  // Each open gets a fresh SharedState.
  options.shared = std::make_shared<ss::SharedState>();
  return ss::StringStorage(std::move(options));
}

// ---------------------------------------------------------------------------
// The writer's operation stream

enum class StringOpKind { kSet, kMerge, kRemove, kClear };

// One storage call: entries hold key-value pairs for set and merge, keys holds the keys for
// remove, and clear uses neither.
struct StringOp {
  StringOpKind kind = StringOpKind::kSet;
  std::vector<std::pair<std::string, std::string>> entries;  // set, merge
  std::vector<std::string> keys;                             // remove
};

// A deterministic stream: two workloads built from the same seed and maxValue yield the same
// operations. This lets the parent replay the writer's stream to match acknowledgements and to
// find the operation in flight.
class StringWorkload {
 public:
  StringWorkload(std::uint64_t seed, std::size_t maxValue) : random_(seed), maxValue_(maxValue) {}

  StringOp next() {
    StringOp op;
    // Rolls 0-44 set, 45-74 merge, 75-96 remove and 97-99 clear. Keys are drawn before the kind is
    // chosen, even for clear, so writer and parent consume random numbers identically.
    const std::size_t roll = below(100);
    const std::size_t n = 1 + below(3);
    std::vector<std::string> keys = distinctKeys(n);
    if (roll < 45) {
      op.kind = StringOpKind::kSet;
      // One set in three stores a JSON object, and the rest a plain text, onto which a later merge
      // may be refused.
      for (const std::string& key : keys) op.entries.emplace_back(key, below(3) == 0 ? object(true) : text());
    } else if (roll < 75) {
      op.kind = StringOpKind::kMerge;
      for (const std::string& key : keys) op.entries.emplace_back(key, object(false));
    } else if (roll < 97) {
      op.kind = StringOpKind::kRemove;
      op.keys = std::move(keys);
    } else {
      op.kind = StringOpKind::kClear;
    }
    return op;
  }

 private:
  // n must be non-zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

  // Returns one to three distinct keys in sorted order; the loop ends because n never exceeds the
  // 24 pool keys.
  std::vector<std::string> distinctKeys(std::size_t n) {
    std::set<std::string> keys;
    while (keys.size() < n) keys.insert(keyName(below(kKeyCount)));
    return {keys.begin(), keys.end()};
  }

  // A text of `units` UTF-16 units with a running pattern, some characters
  // taking two or four bytes.
  std::string pattern(std::size_t units) {
    std::string out;
    const auto fill = static_cast<unsigned>(random_());
    std::size_t have = 0;
    for (std::size_t i = 0; have < units; ++i) {
      // The character at step i follows c = (fill + 7i) % 97. c == 3 appends the four-byte
      // sequence, counted as two UTF-16 units; c == 5 appends the two-byte one, counted as one;
      // any other c appends the letter 'a' + c % 26. No quotes or backslashes ever appear, so
      // object() embeds these texts in JSON unescaped.
      const unsigned c = (fill + static_cast<unsigned>(i) * 7) % 97;
      // With one unit left, c == 3 falls through to the letter 'd', so the count never passes
      // `units`.
      if (c == 3 && have + 2 <= units) {
        out += "\xf0\x9f\x98\x80";
        have += 2;
      } else if (c == 5) {
        out += "\xc3\xa9";
        ++have;
      } else {
        out.push_back(static_cast<char>('a' + c % 26));
        ++have;
      }
    }
    return out;
  }

  // Lengths are in UTF-16 units, not bytes.
  std::size_t length() {
    const std::size_t roll = below(10);
    if (roll < 4) return below(100);
    if (roll < 7) return 1020 + below(10);  // both sides of the inline limit
    // With maxValue 4096 the draw is 1025 to 4095. With maxValue below 1026, below(1) is 0 and the
    // result is maxValue itself, e.g. 500.
    return std::min(maxValue_, 1025 + below(std::max<std::size_t>(maxValue_, 1026) - 1025));
  }

  std::string text() { return pattern(length()); }

  // A JSON object; `padded` objects may pass the inline limit.
  std::string object(bool padded) {
    // Each of the four members is kept with probability one half, so "{}" can come out. A value is
    // a number, a short or long pattern text, a nested {"x":d} for merges to recurse into, or true
    // / [1,2].
    static const char* const names[] = {"a", "b", "c", "d"};
    std::string out = "{";
    for (const char* name : names) {
      if (below(2) == 0) continue;
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(name) + "\":";
      const std::size_t kind = below(4);
      if (kind == 0) out += std::to_string(below(1000));
      else if (kind == 1) out += "\"" + pattern(below(3) == 0 ? 1030 + below(500) : below(20)) + "\"";
      else if (kind == 2) out += "{\"x\":" + std::to_string(below(9)) + "}";
      else out += below(2) ? "true" : "[1,2]";
    }
    // Half of the padded objects get a pad member of length() units, which may pass the inline
    // limit. The comma is added only when a member was already written.
    if (padded && below(2) == 0) out += std::string(out.size() > 1 ? "," : "") + "\"pad\":\"" + pattern(length()) + "\"";
    return out + "}";
  }

  std::mt19937_64 random_;
  std::size_t maxValue_;
};

// The keys an operation touches (clear: every key of the pool).
std::vector<std::string> touchedKeys(const StringOp& op) {
  // Clear yields all 24 pool keys in numeric order; set and merge keep their entry order.
  std::vector<std::string> keys;
  if (op.kind == StringOpKind::kClear) {
    for (std::size_t i = 0; i < kKeyCount; ++i) keys.push_back(keyName(i));
  } else if (op.kind == StringOpKind::kRemove) {
    keys = op.keys;
  } else {
    for (const auto& entry : op.entries) keys.push_back(entry.first);
  }
  return keys;
}

// Set and merge become an array of [key, value] pairs, and remove an array of keys. Clear gets an
// empty array, which runWriter never passes.
Document operationArguments(const StringOp& op) {
  Document args(rapidjson::kArrayType);
  auto& allocator = args.GetAllocator();
  for (const auto& [key, value] : op.entries) {
    Value pair(rapidjson::kArrayType);
    pair.PushBack(textValue(key, allocator), allocator);
    pair.PushBack(textValue(value, allocator), allocator);
    args.PushBack(pair, allocator);
  }
  for (const std::string& key : op.keys) args.PushBack(textValue(key, allocator), allocator);
  return args;
}

// Answers that report a failure of the disk (not of the data given) end the writer.
bool answerIsSound(const StringOp& op, const Document& answer) {
  // Clear takes no data that could be refused, so any error it reports counts as a disk failure.
  if (op.kind == StringOpKind::kClear) return answer[0].IsNull();
  if (answer[0].IsNull()) return true;
  // Any error from set or remove ends the writer.
  if (op.kind != StringOpKind::kMerge) return false;
  // A merge onto a stored text that is not a JSON object is refused; that is
  // an answer about the data, not a failure.
  for (const auto& error : answer[0].GetArray()) {
    if (!error.IsObject() || !error.HasMember("message")) return false;
    const std::string message = error["message"].GetString();
    if (error.HasMember("code")) continue;  // a parse error
    // rfind at position 0 is a prefix test.
    if (message.rfind(std::string(ss::kMergeNotObjectMessage), 0) == 0) continue;
    return false;
  }
  return true;
}

// Never returns: it runs operations until the parent's SIGKILL. Its exit codes mark a writer that
// ended by itself: 6 for an unsound answer, 3 for a failed acknowledgement and 4 for any
// exception.
[[noreturn]] void runWriter(const fs::path& directory, StringWorkload workload, int ackFd) {
  try {
    ss::StringStorage storage = openStorage(directory);
    for (;;) {
      const StringOp op = workload.next();
      const Document args = operationArguments(op);
      Document answer;
      switch (op.kind) {
        case StringOpKind::kSet: answer = storage.multiSet(args); break;
        case StringOpKind::kMerge: answer = storage.multiMerge(args); break;
        case StringOpKind::kRemove: answer = storage.multiRemove(args); break;
        case StringOpKind::kClear: answer = storage.clear(); break;
      }
      if (!answerIsSound(op, answer)) {
        std::fprintf(stderr, "string writer: %s\n", compact(answer).c_str());
        ::_exit(6);
      }
      // The acknowledgement: what the storage now says the touched keys hold.
      Document keys(rapidjson::kArrayType);
      for (const std::string& key : touchedKeys(op)) keys.PushBack(textValue(key, keys.GetAllocator()), keys.GetAllocator());
      const Document got = storage.multiGet(keys);
      std::vector<std::pair<std::string, Slot>> slots;
      for (const auto& row : got[1].GetArray()) {
        slots.emplace_back(row[0].GetString(),
                           row[1].IsNull() ? std::nullopt : Slot(std::string(row[1].GetString(), row[1].GetStringLength())));
      }
      std::string frame;
      appendText(frame, encodeSlots(slots));
      // A frame is written only after the call returned. So every frame the parent decodes is a
      // result that must survive the kill.
      if (!posix::writeFully(ackFd, frame)) ::_exit(3);
    }
  } catch (...) {
    ::_exit(4);
  }
}

// The values a key may hold after `op` was cut off by the kill: its value
// before, or the value the operation gives it.
bool mayHold(const StringOp& op, const std::string& key, const Slot& before, const Slot& seen) {
  // Equality covers both an operation that never reached the key and one that left it unchanged.
  if (seen == before) return true;
  switch (op.kind) {
    case StringOpKind::kRemove:
    case StringOpKind::kClear: return !seen.has_value();
    case StringOpKind::kSet:
      for (const auto& [k, v] : op.entries) {
        // A key the set does not name cannot have changed.
        if (k == key) return seen == Slot(v);
      }
      return false;
    case StringOpKind::kMerge: break;
  }
  std::string incoming;
  for (const auto& [k, v] : op.entries) {
    if (k == key) incoming = v;
  }
  // A merge onto an absent key stores the incoming object as given.
  if (!before) return seen == Slot(incoming);
  // A merge cannot make a held value vanish.
  if (!seen) return false;
  // The object after the merge: the incoming members laid over the stored ones.
  Document stored;
  Document update;
  Document after;
  stored.Parse(before->data(), before->size());
  update.Parse(incoming.data(), incoming.size());
  after.Parse(seen->data(), seen->size());
  if (stored.HasParseError() || update.HasParseError() || after.HasParseError() || !stored.IsObject() ||
      !update.IsObject() || !after.IsObject()) {
    return false;
  }
  // Where both sides hold an object, the merge recurses; any other incoming value replaces the
  // stored one or is added. For example, stored {"a":1,"c":{"x":2}} with incoming
  // {"c":{"x":5},"b":true} gives {"a":1,"c":{"x":5},"b":true}. Copies use stored's allocator,
  // since every target lives in stored.
  std::function<void(Value&, const Value&)> merge = [&](Value& target, const Value& source) {
    for (const auto& member : source.GetObject()) {
      auto found = target.FindMember(member.name);
      if (member.value.IsObject() && found != target.MemberEnd() && found->value.IsObject()) {
        merge(found->value, member.value);
      } else if (found != target.MemberEnd()) {
        found->value.CopyFrom(member.value, stored.GetAllocator());
      } else {
        target.AddMember(Value(member.name, stored.GetAllocator()), Value(member.value, stored.GetAllocator()),
                         stored.GetAllocator());
      }
    }
  };
  merge(stored, update);
  // Compares JSON values, not texts, so differences of whitespace do not count.
  return stored == after;
}

}  // namespace

CrashLoopReport runStringWriterLoop(const CrashLoopOptions& options) {
  CrashLoopReport report;
  const fs::path base = fs::path(options.directory) / describe(options.mode);
  const fs::path directory = base / "support" / "com.example.app" / ss::kStorageDirectoryName;
  std::error_code ec;
  // Wipes what an earlier run left; ec absorbs a missing folder.
  fs::remove_all(base, ec);
  fs::create_directories(base);
  ss::setLogThreshold(static_cast<ss::LogLevel>(5));
  // The model persists across rounds: each round's writer starts on the folder the previous round
  // left, and a passing round resets the model to what was read back.
  std::map<std::string, std::string> model;  // after every acknowledged operation
  std::mt19937_64 random(mix(options.seed));

  for (std::size_t round = 0; round < options.kills; ++round) {
    // Each round gets its own seed. The child receives a copy of `stream`; the parent's copy
    // advances once per acknowledgement, so after the kill its next() is the operation in flight.
    StringWorkload stream(mix(options.seed ^ mix(round + 1)), options.maxValue);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2");
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw systemError("fork");
    if (pid == 0) {
      readEnd.reset();
      runWriter(directory, stream, writeEnd.get());
    }
    // Closing the parent's write end lets read return 0 once the child is gone, which clears
    // `open`.
    writeEnd.reset();

    std::string pending;
    bool open = true;
    // Reads once, then decodes every complete frame in the buffer; a partial frame waits in
    // `pending`. EINTR leaves `open` set so the caller retries, while end of file or an error
    // clears it.
    auto takeAcks = [&] {
      char buffer[65536];
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) return;
      if (n <= 0) {
        open = false;
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (;;) {
        if (pending.size() < 4) return;
        std::string_view view(pending);
        const std::uint32_t size = takeU32(view);
        // A frame cut short by the kill is never decoded, so its operation stays the one in
        // flight.
        if (view.size() < size) return;
        (void)stream.next();  // the operation this acknowledges
        for (auto& [key, slot] : decodeSlots(view.substr(0, size))) {
          if (slot) {
            model[key] = std::move(*slot);
          } else {
            model.erase(key);
          }
        }
        ++report.acknowledged;
        pending.erase(0, 4 + size);
      }
    };
    // One round in eight caps the delay at 300 µs, so some kills land soon after the writer
    // starts. The modulo needs options.maxDelayMicros to be non-zero.
    const std::uint32_t limit = random() % 8 == 0 ? 300 : options.maxDelayMicros;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % limit);
    // Takes acknowledgements until the deadline, or until the pipe closes because the writer ended
    // by itself.
    while (open) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
      timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      pollfd p{readEnd.get(), POLLIN, 0};
      const int ready = ::ppoll(&p, 1, &timeout, nullptr);
      if (ready < 0 && errno != EINTR) throw systemError("ppoll");
      if (ready > 0) takeAcks();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    waitFor(pid, status);
    while (open) takeAcks();
    ++report.kills;
    std::string crash;
    // Any end other than SIGKILL fails the round without reading the storage: an exit with 3, 4 or
    // 6, or another signal.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ++report.writerCrashes;
      crash = "writer ended by itself (status " + std::to_string(status) + ")";
    }

    // This is the operation after the last acknowledged one. It may have been applied wholly, in
    // part or not at all.
    const StringOp inFlight = stream.next();
    // The verdict comes from a fresh open of the folder in another process.
    const std::string verdict = crash.empty() ? inChild([&] {
      ss::StringStorage storage = openStorage(directory);
      return readAllSlots(storage);
    })
                                              : "FAIL " + crash;
    std::string why;
    std::vector<std::pair<std::string, Slot>> seen;
    if (verdict.starts_with("OK")) {
      seen = decodeSlots(std::string_view(verdict).substr(2));
      const std::vector<std::string> touched = touchedKeys(inFlight);
      bool applied = false;
      // Each key is judged on its own. A key may differ from the model only if the in-flight
      // operation touches it and holds a value that operation could give. So a multi-key operation
      // that shows on some keys and not on others still passes.
      for (const auto& [key, slot] : seen) {
        auto found = model.find(key);
        const Slot before = found == model.end() ? std::nullopt : Slot(found->second);
        if (slot == before) continue;
        const bool inOp = std::find(touched.begin(), touched.end(), key) != touched.end();
        if (inOp && mayHold(inFlight, key, before, slot)) {
          applied = true;
          continue;
        }
        why = "key " + key + " holds " + clip(slot) + ", acknowledged " + clip(before) +
              (inOp ? " (in the operation in flight)" : "");
        break;
      }
      // Counts the rounds in which the in-flight operation showed on at least one key.
      if (applied) ++report.inFlightApplied;
    } else {
      why = verdict.substr(std::min<std::size_t>(5, verdict.size()));
    }
    // A passing round rebuilds the model from what was read, which covers every pool key. Any
    // effects of the in-flight operation join the baseline.
    if (why.empty()) {
      model.clear();
      for (auto& [key, slot] : seen) {
        if (slot) model[key] = std::move(*slot);
      }
      continue;
    }
    ++report.lossyKills;
    // Indexed by StringOpKind's value, so the names must keep the enum's order.
    static const char* const kinds[] = {"multiSet", "multiMerge", "multiRemove", "clear"};
    const std::string line = std::string(describe(options.mode)) + " round " + std::to_string(round) + " (seed " +
                             std::to_string(options.seed) + "): " + why + "; in flight: " +
                             kinds[static_cast<int>(inFlight.kind)];
    if (options.onFailure) options.onFailure(line);
    if (report.failures.size() < kFailuresKept) report.failures.push_back(line);
    fs::remove_all(directory, ec);  // start afresh so that later rounds test something again
    model.clear();
  }
  return report;
}

// ---------------------------------------------------------------------------
// Migration

namespace {

// The layouts an earlier version may have left. "data" folders hold a manifest
// and value files; "bare" folders exist without a manifest.
struct Layout {
  const char* name;
  // 0: absent, 1: data set A, 2: data set B, 3: bare folder
  int first;      // first legacy folder
  int second;     // second legacy folder
  int documents;  // documents-level folder
  int newer;      // which manifest is newer when two have one: 1 first, 2 second, 3 documents
  int expected;   // the data set a start must read: 1 A, 2 B
};

// Nine layouts, each naming the data set in each folder and the one a start must read. For
// example, "both legacy, second newer" puts A in the first legacy folder and B in the second,
// makes the second manifest newer and expects B.
constexpr Layout kLayouts[] = {
    {"first legacy only", 1, 0, 0, 0, 1},
    {"second legacy only", 0, 2, 0, 0, 2},
    {"both legacy, first newer", 1, 2, 0, 1, 1},
    {"both legacy, second newer", 1, 2, 0, 2, 2},
    {"both legacy, second without manifest", 1, 3, 0, 0, 1},
    {"both legacy, first without manifest", 3, 2, 0, 0, 2},
    {"documents level only", 0, 0, 1, 0, 1},
    {"documents level, legacy without manifest", 0, 3, 1, 0, 1},
    {"legacy with data, documents level without manifest", 2, 0, 3, 0, 2},
};

// Builds sixteen keys s0 to s15, tagged "A0" and on, or "B0" and on. For the six keys with i
// divisible by 3, the tag is followed by 1500 + 37i filler bytes: s3 of set A is "A3" plus 1611
// 'a's, 1613 bytes. Keys s16 to s23 are never laid out, so a start must read them as absent.
Content dataSet(int which) {
  Content content;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string tag = (which == 1 ? "A" : "B") + std::to_string(i);
    // Every third value lives in a value file.
    content[keyName(i)] = i % 3 == 0 ? tag + std::string(1500 + i * 37, which == 1 ? 'a' : 'b') : tag;
  }
  return content;
}

void writeFile(const fs::path& path, std::string_view bytes) {
  // Creates or truncates with mode 0644, and throws naming the path when the open or any write
  // fails.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || !posix::writeFully(fd.get(), bytes)) throw systemError("write " + path.string());
}

// Lays `content` out as a storage folder at `folder`, as the storage writes it.
void layOut(const fs::path& folder, int which) {
  fs::create_directories(folder);
  // A bare folder gets no manifest and no value files.
  if (which == 3) return;
  Document manifest(rapidjson::kObjectType);
  auto& allocator = manifest.GetAllocator();
  for (const auto& [key, value] : dataSet(which)) {
    // A value over the inline limit in UTF-16 units goes to its own value file, and the manifest
    // records null for it. Shorter values sit in the manifest itself.
    if (ss::utf16Length(value) > ss::kInlineLimit) {
      writeFile(folder / ss::valueFileName(key), value);
      manifest.AddMember(textValue(key, allocator), Value(rapidjson::kNullType), allocator);
    } else {
      manifest.AddMember(textValue(key, allocator), textValue(value, allocator), allocator);
    }
  }
  // The manifest is written after the value files it points to.
  writeFile(folder / ss::kManifestFileName, compact(manifest));
}

}  // namespace

CrashLoopReport runStringMigrationLoop(const CrashLoopOptions& options) {
  CrashLoopReport report;
  const fs::path base = fs::path(options.directory) / describe(options.mode);
  std::error_code ec;
  ss::setLogThreshold(static_cast<ss::LogLevel>(5));
  std::mt19937_64 random(mix(options.seed));

  // Lays out `layout` afresh; returns the locations of its container.
  auto prepare = [&](const Layout& layout) {
    // Every round lays its layout out from nothing, so no half-done migration carries over between
    // rounds.
    fs::remove_all(base, ec);
    ss::StorageLocations locations;
    locations.documentsDirectory = base / "Documents";
    locations.applicationSupportDirectory = base / "Library" / "Application Support";
    locations.bundleIdentifier = "com.example.app";
    fs::create_directories(locations.documentsDirectory);
    const fs::path folders[3] = {locations.firstLegacyDirectory(), locations.secondLegacyDirectory(),
                                 locations.documentsLevelDirectory()};
    const int which[3] = {layout.first, layout.second, layout.documents};
    for (int f = 0; f < 3; ++f) {
      if (which[f] != 0) layOut(folders[f], which[f]);
    }
    // Manifest times: the newer one a minute after the others.
    const auto now = fs::file_time_type::clock::now();
    for (int f = 0; f < 3; ++f) {
      const fs::path manifest = folders[f] / ss::kManifestFileName;
      if (fs::exists(manifest)) {
        // With `newer` 0, every manifest gets the same time a minute back. Errors setting a time
        // are ignored.
        fs::last_write_time(manifest, layout.newer == f + 1 ? now : now - std::chrono::minutes(1), ec);
      }
    }
    return locations;
  };
  // The child opens the storage for the application and lists the keys. It exits 0, or 4 when
  // anything throws.
  auto start = [](const ss::StorageLocations& locations) {
    const pid_t pid = ::fork();
    if (pid < 0) throw systemError("fork");
    if (pid == 0) {
      try {
        ss::StringStorage storage = ss::StringStorage::forApplication(locations);
        (void)storage.getAllKeys();
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(0);
    }
    return pid;
  };
  // How long a complete start takes from each layout: kills fall within a bit
  // more than that (capped by maxDelayMicros), so that most land mid-migration.
  std::vector<std::uint32_t> limits;
  for (const Layout& layout : kLayouts) {
    const ss::StorageLocations locations = prepare(layout);
    const auto begin = std::chrono::steady_clock::now();
    int status = 0;
    waitFor(start(locations), status);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    // The budget is the measured time plus a quarter, clamped to [50, max(maxDelayMicros, 50)] µs.
    // A 2000 µs start with maxDelayMicros 10000 gives 2500; a 20 µs start gives 50.
    limits.push_back(std::clamp<std::uint32_t>(static_cast<std::uint32_t>(took.count() * 5 / 4), 50,
                                               std::max<std::uint32_t>(options.maxDelayMicros, 50)));
  }

  // Runs until the kill budget is spent, cycling through the layouts; with options.kills at 0 no
  // round runs.
  for (std::size_t round = 0; report.kills < options.kills; ++round) {
    const Layout& layout = kLayouts[round % std::size(kLayouts)];
    const ss::StorageLocations locations = prepare(layout);
    const std::uint32_t limit = limits[round % std::size(kLayouts)];

    // One to three starts killed at random moments, then a complete one.
    const std::size_t kills = 1 + static_cast<std::size_t>(random() % 3);
    // The round also stops killing once the budget is spent.
    for (std::size_t k = 0; k < kills && report.kills < options.kills; ++k) {
      const pid_t pid = start(locations);
      ::usleep(static_cast<useconds_t>(random() % limit));
      ::kill(pid, SIGKILL);
      int status = 0;
      waitFor(pid, status);
      ++report.kills;
      // A start that exited before the signal counts as finished; a non-zero exit also counts as a
      // writer crash.
      if (WIFEXITED(status)) ++report.finishedBeforeKill;
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ++report.writerCrashes;
    }
    const std::string verdict = inChild([&] {
      ss::StringStorage storage = ss::StringStorage::forApplication(locations);
      return readAllSlots(storage);
    });
    std::string why;
    if (verdict.starts_with("OK")) {
      const Content expected = dataSet(layout.expected);
      for (const auto& [key, slot] : decodeSlots(std::string_view(verdict).substr(2))) {
        auto found = expected.find(key);
        const Slot want = found == expected.end() ? std::nullopt : Slot(found->second);
        // Compares every pool key and counts each one as acknowledged; keys outside the data set
        // must be absent.
        ++report.acknowledged;
        if (slot != want) {
          why = "key " + key + " holds " + clip(slot) + ", laid out " + clip(want);
          break;
        }
      }
    } else {
      why = verdict.substr(std::min<std::size_t>(5, verdict.size()));
    }
    if (why.empty()) continue;
    ++report.lossyKills;
    const std::string line = std::string(describe(options.mode)) + " round " + std::to_string(round) + " (seed " +
                             std::to_string(options.seed) + ", " + layout.name + ", " + std::to_string(kills) +
                             " kill(s)): " + why;
    if (options.onFailure) options.onFailure(line);
    if (report.failures.size() < kFailuresKept) report.failures.push_back(line);
  }
  // Leaves no layout behind; ec absorbs any error.
  fs::remove_all(base, ec);
  return report;
}

}  // namespace quorvi::tools
