// RocksDB as a peer engine.
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <stdexcept>
#include <string>

#include "bench/peer_engines.h"

namespace quorvi::bench {
namespace {

class RocksDbEngine final : public Engine {
 public:
  std::string_view name() const override { return "rocksdb"; }

  // Only the parent folder is created here; `dir` itself is left to DB::Open, which creates the
  // database because create_if_missing is set. The open mode is ignored.
  void open(const std::filesystem::path& dir, OpenMode /*mode*/) override {
    std::filesystem::create_directories(dir.parent_path());
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    const rocksdb::Status status = rocksdb::DB::Open(options, dir.string(), &db);
    if (!status.ok()) throw std::runtime_error("rocksdb: open " + dir.string() + ": " + status.ToString());
    db_.reset(db);
    // Each put returns without waiting for the write-ahead log to reach the disk.
    write_options_.sync = false;
  }

  void put(std::string_view key, std::string_view value) override {
    const rocksdb::Status status =
        db_->Put(write_options_, rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
    if (!status.ok()) throw std::runtime_error("rocksdb: put: " + status.ToString());
  }

  bool get(std::string_view key, std::string& value) override {
    const rocksdb::Status status = db_->Get(read_options_, rocksdb::Slice(key.data(), key.size()), &value);
    // A missing key is a normal result, not an error; every other failure throws.
    if (status.IsNotFound()) return false;
    if (!status.ok()) throw std::runtime_error("rocksdb: get: " + status.ToString());
    return true;
  }

  void close() override {
    if (db_ == nullptr) return;
    const rocksdb::Status status = db_->Close();
    // The handle is released before the status is checked, so a failed close still leaves db_
    // empty and the destructor does not close it again.
    db_.reset();
    if (!status.ok()) throw std::runtime_error("rocksdb: close: " + status.ToString());
  }

  // Closes an engine that was never closed, ignoring the status because a destructor must not
  // throw.
  ~RocksDbEngine() override {
    if (db_ != nullptr) {
      (void)db_->Close();
    }
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions write_options_;
  rocksdb::ReadOptions read_options_;
};

}  // namespace

std::unique_ptr<Engine> makeRocksDbEngine() { return std::make_unique<RocksDbEngine>(); }

}  // namespace quorvi::bench
