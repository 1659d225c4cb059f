#include "stringstore/error_object.h"

#include <execinfo.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "stringstore/storage_log.h"

namespace quorvi::stringstore {
namespace {

rapidjson::Value text(std::string_view s, rapidjson::Document::AllocatorType& allocator) {
  return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator);
}

void setMember(rapidjson::Document& object, std::string_view name, rapidjson::Value value) {
  auto& allocator = object.GetAllocator();
  if (auto it = object.FindMember(rapidjson::StringRef(name.data(), name.size())); it != object.MemberEnd()) {
    it->value = std::move(value);
  } else {
    object.AddMember(text(name, allocator), value, allocator);
  }
}

// The current native call stack, one text per frame.
rapidjson::Value nativeStack(rapidjson::Document::AllocatorType& allocator) {
  rapidjson::Value frames(rapidjson::kArrayType);
  void* addresses[64];
  const int count = ::backtrace(addresses, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
  if (symbols) {
    for (int i = 0; i < count; ++i) frames.PushBack(text(symbols.get()[i], allocator), allocator);
  }
  return frames;
}

}  // namespace

ErrorObject::ErrorObject() { object_.SetObject(); }

ErrorObject::ErrorObject(const ErrorObject& other) { object_.CopyFrom(other.object_, object_.GetAllocator()); }

ErrorObject& ErrorObject::operator=(const ErrorObject& other) {
  if (this != &other) {
    rapidjson::Document copy;
    copy.CopyFrom(other.object_, copy.GetAllocator());
    object_.Swap(copy);
  }
  return *this;
}

ErrorObject ErrorObject::withMessage(std::string_view message, std::string_view detail) {
  ErrorObject error;
  std::string full(message);
  full += detail;
  setMember(error.object_, "message", text(full, error.object_.GetAllocator()));
  return error;
}

ErrorObject ErrorObject::platformError(std::string_view domain, int number, std::string_view description,
                                       const rapidjson::Value& userInfo) {
  ErrorObject error;
  auto& allocator = error.object_.GetAllocator();
  std::string code = "E";
  for (char c : domain) code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  code += std::to_string(number);
  setMember(error.object_, "code", text(code, allocator));
  setMember(error.object_, "message", text(description, allocator));
  setMember(error.object_, "domain", text(domain, allocator));
  setMember(error.object_, "userInfo", rapidjson::Value(userInfo, allocator));
  setMember(error.object_, "nativeStackIOS", nativeStack(allocator));
  return error;
}

ErrorObject& ErrorObject::setKey(const rapidjson::Value& key) {
  setMember(object_, "key", rapidjson::Value(key, object_.GetAllocator()));
  return *this;
}

ErrorObject& ErrorObject::setKey(std::string_view key) {
  setMember(object_, "key", text(key, object_.GetAllocator()));
  return *this;
}

std::string_view ErrorObject::message() const {
  auto it = object_.FindMember("message");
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

void logError(const ErrorObject& error, std::source_location where) {
  logReport(LogLevel::kError, "\nError: " + error.toJson(), where);
}

}  // namespace quorvi::stringstore
