// LMDB as a peer engine.
#include <lmdb.h>

#include <stdexcept>
#include <string>

#include "bench/peer_engines.h"

namespace quorvi::bench {
namespace {

constexpr std::size_t kBatch = 1000;
constexpr std::size_t kMapSize = std::size_t{4} << 30;  // address space only; the file grows as used

void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) {
    throw std::runtime_error(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
  }
}

MDB_val asVal(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

class LmdbEngine final : public Engine {
 public:
  explicit LmdbEngine(bool batched) : batched_(batched) {}
  // Closing in the destructor commits any pending batch before the environment goes away.
  ~LmdbEngine() override { close(); }

  std::string_view name() const override { return batched_ ? "lmdb-batch" : "lmdb"; }

  void open(const std::filesystem::path& dir, OpenMode /*mode*/) override {
    // LMDB is multi-process by default: its lock file coordinates readers and the
    // writer of every process that opens the directory.
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&env_), "mdb_env_create");
    check(mdb_env_set_mapsize(env_, kMapSize), "mdb_env_set_mapsize");
    // `MDB_NOSYNC` and `MDB_NOMETASYNC` leave flushing the map to the system, so commits do not
    // wait on the disk.
    check(mdb_env_open(env_, dir.c_str(), MDB_WRITEMAP | MDB_NOSYNC | MDB_NOMETASYNC, 0644),
          ("mdb_env_open " + dir.string()).c_str());
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin (open)");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit (open)");
  }

  void put(std::string_view key, std::string_view value) override {
    // An open read is ended before writing, so a later read starts a fresh snapshot.
    endRead();
    if (write_txn_ == nullptr) check(mdb_txn_begin(env_, nullptr, 0, &write_txn_), "mdb_txn_begin");
    MDB_val k = asVal(key);
    MDB_val v = asVal(value);
    check(mdb_put(write_txn_, dbi_, &k, &v, 0), "mdb_put");
    // Unbatched, each put commits at once. Batched, 2,500 puts commit after the 1,000th and
    // 2,000th, and the last 500 wait for `finishWrites`, `get` or `close`.
    if (!batched_ || ++pending_ == kBatch) commitWrite();
  }

  void finishWrites() override { commitWrite(); }

  bool get(std::string_view key, std::string& value) override {
    // Pending writes are committed first so the read sees them.
    commitWrite();
    // A single read transaction is created once and then reset and renewed, rather than opened
    // anew per read.
    if (read_txn_ == nullptr) {
      check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_txn_), "mdb_txn_begin (read)");
    } else if (!read_active_) {
      check(mdb_txn_renew(read_txn_), "mdb_txn_renew");
    }
    read_active_ = true;
    MDB_val k = asVal(key);
    MDB_val v{};
    const int rc = mdb_get(read_txn_, dbi_, &k, &v);
    bool found = false;
    if (rc == MDB_SUCCESS) {
      value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
      found = true;
    } else if (rc != MDB_NOTFOUND) {
      check(rc, "mdb_get");
    }
    // Batched reads share one snapshot for up to 1,000 gets.
    if (!batched_ || ++reads_ == kBatch) endRead();
    return found;
  }

  void finishReads() override { endRead(); }

  void close() override {
    // A second `close`, or one after a failed `open` before `env_` was set, does nothing.
    if (env_ == nullptr) return;
    commitWrite();
    if (read_txn_ != nullptr) {
      mdb_txn_abort(read_txn_);
      read_txn_ = nullptr;
      read_active_ = false;
    }
    mdb_env_close(env_);
    env_ = nullptr;
  }

 private:
  void commitWrite() {
    if (write_txn_ == nullptr) return;
    MDB_txn* txn = write_txn_;
    // The handle and count are cleared before committing, so a throw from `check` leaves no stale
    // transaction behind.
    write_txn_ = nullptr;
    pending_ = 0;
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void endRead() {
    if (read_active_) {
      mdb_txn_reset(read_txn_);
      read_active_ = false;
    }
    // The batch count restarts even when no read was active.
    reads_ = 0;
  }

  const bool batched_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* write_txn_ = nullptr;
  MDB_txn* read_txn_ = nullptr;
  bool read_active_ = false;
  std::size_t pending_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace

std::unique_ptr<Engine> makeLmdbEngine(bool batched) { return std::make_unique<LmdbEngine>(batched); }

}  // namespace quorvi::bench
