// LevelDB as a peer engine.
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <stdexcept>
#include <string>

#include "bench/peer_engines.h"

namespace quorvi::bench {
namespace {

class LevelDbEngine final : public Engine {
 public:
  std::string_view name() const override { return "leveldb"; }

  // The open mode is ignored. Every open creates the store if missing.
  void open(const std::filesystem::path& dir, OpenMode /*mode*/) override {
    // Only the parent is created. `create_if_missing` lets LevelDB create the store folder itself.
    std::filesystem::create_directories(dir.parent_path());
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, dir.string(), &db);
    if (!status.ok()) throw std::runtime_error("leveldb: open " + dir.string() + ": " + status.ToString());
    db_.reset(db);
    // Writes are not synced to disk per put, matching the unsynced settings of the other peers.
    write_options_.sync = false;
  }

  void put(std::string_view key, std::string_view value) override {
    const leveldb::Status status =
        db_->Put(write_options_, leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size()));
    if (!status.ok()) throw std::runtime_error("leveldb: put: " + status.ToString());
  }

  bool get(std::string_view key, std::string& value) override {
    const leveldb::Status status = db_->Get(read_options_, leveldb::Slice(key.data(), key.size()), &value);
    // A missing key is a normal result. Only other failures throw.
    if (status.IsNotFound()) return false;
    if (!status.ok()) throw std::runtime_error("leveldb: get: " + status.ToString());
    return true;
  }

  // Resetting deletes the database object, which closes it. A later `put` or `get` needs another
  // `open`.
  void close() override { db_.reset(); }

 private:
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions write_options_;
  leveldb::ReadOptions read_options_;
};

}  // namespace

std::unique_ptr<Engine> makeLevelDbEngine() { return std::make_unique<LevelDbEngine>(); }

}  // namespace quorvi::bench
