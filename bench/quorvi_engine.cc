// The key-value store under test behind the engine interface.
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/quorvi_engine.h"
#include "kvstore/store_registry.h"

namespace quorvi::bench {
namespace {

// Errors only, as the store module sets it for the application.
constexpr int kLogThreshold = 3;
constexpr const char* kIdentifier = "bench";
constexpr const char* kEncryptionKey = "bench-key-16byte";

class QuorviEngine final : public Engine {
 public:
  explicit QuorviEngine(bool encrypted) : encrypted_(encrypted) {}

  std::string_view name() const override { return encrypted_ ? "quorvi-enc" : "quorvi"; }

  void open(const std::filesystem::path& dir, OpenMode mode) override {
    // A registry of our own stands for the process's subsystem, so that close()
    // can release the mappings.
    registry_ = std::make_unique<kvstore::StoreRegistry>();
    registry_->initialize(dir.string(), kLogThreshold);
    kvstore::OpenOptions options;
    options.identifier = kIdentifier;
    options.rootDirectory = dir.string();
    options.mode = mode == OpenMode::kMultiProcess ? kvstore::StoreMode::kMultiProcess
                                                   : kvstore::StoreMode::kSingleProcess;
    if (encrypted_) options.encryptionKey = kEncryptionKey;
    store_ = registry_->open(options);
    if (store_ == nullptr) throw std::runtime_error(std::string(name()) + ": open " + dir.string() + " failed");
  }

  void put(std::string_view key, std::string_view value) override {
    if (encrypted_) last_value_.assign(value);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    if (!store_->setBuffer(key, bytes)) {
      throw std::runtime_error(std::string(name()) + ": set of " + std::string(key) + " failed");
    }
  }

  bool get(std::string_view key, std::string& value) override {
    return store_->getBuffer(key, &value);
  }

  void close() override {
    const std::string data_path = store_ != nullptr ? store_->dataPath() : std::string();
    store_.reset();
    registry_.reset();
    if (encrypted_ && !last_value_.empty()) checkEnciphered(data_path);
  }

 private:
  // An encrypted store must not hold a value in the clear: the last value put
  // (random bytes, so a chance match is out of the question) is looked for in
  // the data file after closing. Outside every timed part.
  void checkEnciphered(const std::string& data_path) const {
    std::ifstream in(data_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) throw std::runtime_error("quorvi-enc: cannot read " + data_path);
    if (bytes.find(last_value_) != std::string::npos) {
      throw std::runtime_error("quorvi-enc: " + data_path + " holds a value in the clear; the store does not encipher");
    }
  }

  const bool encrypted_;
  std::string last_value_;
  std::unique_ptr<kvstore::StoreRegistry> registry_;
  std::shared_ptr<kvstore::StoreInstance> store_;
};

}  // namespace

std::unique_ptr<Engine> makeQuorviEngine(bool encrypted) { return std::make_unique<QuorviEngine>(encrypted); }

}  // namespace quorvi::bench
