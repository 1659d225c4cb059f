// The string storage under test behind the W8 engine interface, through its C++
// entries as the storage module calls them: a set is one multiSet with the JSON
// array the module builds from the bundle's pairs, a get one multiGetValues with
// the text keys; an error in the answer is a failure of the benchmark.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>
#include <string>

#include "bench/string_engine.h"
#include "stringstore/string_storage.h"

namespace quorvi::bench {
namespace {

std::string describe(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return buffer.GetString();
}

rapidjson::Value text(std::string_view s, rapidjson::Document::AllocatorType& a) {
  return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

class QuorviStrings final : public StringEngine {
 public:
  void open(const std::filesystem::path& dir) override {
    stringstore::StorageOptions options;
    options.directory = dir;
    // A state of our own, as a fresh process would have.
    options.shared = std::make_shared<stringstore::SharedState>();
    storage_ = std::make_unique<stringstore::StringStorage>(std::move(options));
  }

  void setMany(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) override {
    rapidjson::Document args(rapidjson::kArrayType);
    auto& a = args.GetAllocator();
    for (const auto& [k, v] : pairs) {
      rapidjson::Value entry(rapidjson::kArrayType);
      entry.PushBack(text(k, a), a);
      entry.PushBack(text(v, a), a);
      args.PushBack(entry, a);
    }
    const rapidjson::Document answer = storage_->multiSet(args);
    if (!answer.IsArray() || answer.Size() != 1 || !answer[0].IsNull()) {
      throw std::runtime_error("quorvi strings: multiSet answered " + describe(answer));
    }
  }

  // The storage's multiGet as the module calls it: the text keys in, the values
  // out (multiGetValues), no JSON document on either side.
  std::optional<std::string> get(std::string_view key) override {
    const std::string_view keys[] = {key};
    stringstore::MultiGetValues answer = storage_->multiGetValues(keys);
    if (answer.setupError || !answer.errors.empty() || answer.values.size() != 1) {
      const stringstore::ErrorObject* error = answer.setupError ? &*answer.setupError
                                              : answer.errors.empty() ? nullptr
                                                                      : &answer.errors.front();
      throw std::runtime_error("quorvi strings: multiGet failed: " +
                               (error != nullptr ? error->toJson() : std::to_string(answer.values.size()) + " values"));
    }
    return std::move(answer.values.front());
  }

 private:
  std::unique_ptr<stringstore::StringStorage> storage_;
};

}  // namespace

std::unique_ptr<StringEngine> makeQuorviStringEngine() { return std::make_unique<QuorviStrings>(); }

}  // namespace quorvi::bench
