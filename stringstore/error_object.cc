/*
 * Builds JSON error objects in a stack scratch allocator and copies each into a memory pool sized
 * to it. Every factory and setter assembles in Scratch and then calls hold, which measures the
 * copy in fresh scratch before filling an exact-size pool. Copies repeat hold so no two objects
 * share a pool.
 */
#include "stringstore/error_object.h"

#include <execinfo.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "stringstore/storage_log.h"

namespace quorvi::stringstore {
namespace {

using Allocator = rapidjson::MemoryPoolAllocator<>;

// Where an error is put together before it gets its own pool: a stack buffer that
// holds a usual error whole; larger contents spill into heap chunks.
class Scratch {
 public:
  Scratch() = default;
  // Copying is deleted because the allocator points into this object's own buffer.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  Allocator& allocator() { return allocator_; }

 private:
  static constexpr std::size_t kSize = 4096;
  alignas(std::max_align_t) char buffer_[kSize];
  // The buffer serves as the first chunk and kSize is the size of later chunks; the allocator does
  // not own buffer_.
  Allocator allocator_{buffer_, kSize, kSize};
};

// The pools' source of chunks. It holds no state, so one serves every thread.
rapidjson::CrtAllocator& chunkSource() {
  static rapidjson::CrtAllocator source;
  return source;
}

rapidjson::Value text(std::string_view s, Allocator& allocator) {
  // The Value constructor that takes an allocator copies the bytes, so the result does not refer
  // to s.
  return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator);
}

void setMember(rapidjson::Value& object, std::string_view name, rapidjson::Value value, Allocator& allocator) {
  // Replacing an existing member keeps each name once: calling setKey twice leaves one "key"
  // holding the later value.
  if (auto it = object.FindMember(rapidjson::StringRef(name.data(), name.size())); it != object.MemberEnd()) {
    it->value = std::move(value);
  } else {
    object.AddMember(text(name, allocator), value, allocator);
  }
}

// The current native call stack, one text per frame.
rapidjson::Value nativeStack(Allocator& allocator) {
  rapidjson::Value frames(rapidjson::kArrayType);
  void* addresses[64];
  const int count = ::backtrace(addresses, 64);
  // backtrace_symbols returns one malloc'd block holding all the texts, released with a single
  // free; when it returns null the array stays empty.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
  if (symbols) {
    for (int i = 0; i < count; ++i) frames.PushBack(text(symbols.get()[i], allocator), allocator);
  }
  return frames;
}

}  // namespace

void ErrorObject::hold(const rapidjson::Value& value) {
  // A copy allocates each text and member list at its exact size, in a fixed
  // order: one copy into scratch space measures the pool that the next one fills.
  std::size_t bytes = 0;
  {
    Scratch scratch;
    const rapidjson::Value measured(value, scratch.allocator());
    bytes = scratch.allocator().Size();
  }
  // A copy that allocates nothing measures 0 bytes, so the chunk size is raised to 1.
  auto pool = std::make_unique<Pool>(std::max<std::size_t>(bytes, 1), &chunkSource());
  rapidjson::Value copy(value, *pool);
  object_ = std::move(copy);  // a pool's values free nothing, so the old pool may go after
  pool_ = std::move(pool);
}

ErrorObject::ErrorObject(ErrorObject&& other) noexcept
    : pool_(std::move(other.pool_)), object_(std::move(other.object_)) {}

ErrorObject& ErrorObject::operator=(ErrorObject&& other) noexcept {
  if (this != &other) {
    object_ = std::move(other.object_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

// Copies go through hold, giving this object its own exact-size pool rather than sharing the
// other's.
ErrorObject::ErrorObject(const ErrorObject& other) { hold(other.object_); }

ErrorObject& ErrorObject::operator=(const ErrorObject& other) {
  if (this != &other) hold(other.object_);
  return *this;
}

ErrorObject ErrorObject::withMessage(std::string_view message, std::string_view detail) {
  Scratch scratch;
  std::string full(message);
  full += detail;
  rapidjson::Value object(rapidjson::kObjectType);
  setMember(object, "message", text(full, scratch.allocator()), scratch.allocator());
  ErrorObject error;
  error.hold(object);
  return error;
}

ErrorObject ErrorObject::platformError(std::string_view domain, int number, std::string_view description,
                                       const rapidjson::Value& userInfo) {
  Scratch scratch;
  auto& allocator = scratch.allocator();
  std::string code = "E";
  // Each byte is upper-cased through unsigned char so bytes above 127 are not passed as negative
  // values; domain "QRVJSONErrorDomain" with number 3 gives "EQRVJSONERRORDOMAIN3".
  for (char c : domain) code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  code += std::to_string(number);
  rapidjson::Value object(rapidjson::kObjectType);
  setMember(object, "code", text(code, allocator), allocator);
  setMember(object, "message", text(description, allocator), allocator);
  setMember(object, "domain", text(domain, allocator), allocator);
  setMember(object, "userInfo", rapidjson::Value(userInfo, allocator), allocator);
  // The stack is captured here, so it shows the frames of whoever built the error.
  setMember(object, "nativeStackIOS", nativeStack(allocator), allocator);
  ErrorObject error;
  error.hold(object);
  return error;
}

ErrorObject& ErrorObject::setKey(const rapidjson::Value& key) {
  Scratch scratch;
  // The current object is copied into scratch first because hold replaces the pool object_ lives
  // in; references from value(), key() or message() taken earlier do not outlive this call.
  rapidjson::Value object(object_, scratch.allocator());
  setMember(object, "key", rapidjson::Value(key, scratch.allocator()), scratch.allocator());
  hold(object);
  return *this;
}

ErrorObject& ErrorObject::setKey(std::string_view key) {
  Scratch scratch;
  rapidjson::Value object(object_, scratch.allocator());
  setMember(object, "key", text(key, scratch.allocator()), scratch.allocator());
  hold(object);
  return *this;
}

std::string_view ErrorObject::message() const {
  auto it = object_.FindMember("message");
  // The view points into the pool and stays valid only until the object is next changed, assigned
  // or destroyed.
  if (it == object_.MemberEnd() || !it->value.IsString()) return {};
  return {it->value.GetString(), it->value.GetStringLength()};
}

const rapidjson::Value* ErrorObject::key() const {
  auto it = object_.FindMember("key");
  return it == object_.MemberEnd() ? nullptr : &it->value;
}

std::string ErrorObject::toJson() const { return stringstore::toJson(object_); }

std::string toJson(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return {buffer.GetString(), buffer.GetSize()};
}

void logError(const ErrorObject& error, log::SourceLocation where) {
  logReport(LogLevel::kError, "\nError: " + error.toJson(), where);
}

}  // namespace quorvi::stringstore
