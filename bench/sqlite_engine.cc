// SQLite as a peer engine: one two-column table, one autocommit statement per op.
#include <stdexcept>

#include "bench/peer_engines.h"
#include "bench/sqlite_db.h"

namespace quorvi::bench {
namespace {

class SqliteEngine final : public Engine {
 public:
  std::string_view name() const override { return "sqlite"; }

  void open(const std::filesystem::path& dir, OpenMode /*mode*/) override {
    // WAL mode lets other processes read while one writes.
    std::filesystem::create_directories(dir);
    db_ = openSqlite(dir / "kv.sqlite");
    // WITHOUT ROWID stores each row in the primary-key index itself, keyed by k.
    execSqlite(db_.get(), "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    // The statements are prepared only after the table exists, since preparing against a missing
    // table fails.
    insert_ = prepareSqlite(db_.get(), "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)");
    select_ = prepareSqlite(db_.get(), "SELECT v FROM kv WHERE k = ?1");
  }

  void put(std::string_view key, std::string_view value) override {
    sqlite3_stmt* s = insert_.get();
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so key and value
    // must stay alive until the step below.
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    // Reset comes before the check so the statement is reusable even when the check throws.
    sqlite3_reset(s);
    checkSqlite(db_.get(), rc, "INSERT OR REPLACE", SQLITE_DONE);
  }

  bool get(std::string_view key, std::string& value) override {
    sqlite3_stmt* s = select_.get();
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    bool found = false;
    if (rc == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(s, 0);
      const int size = sqlite3_column_bytes(s, 0);
      // The column pointer is valid only until the reset, so the bytes are copied first.
      value.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
      found = true;
    } else if (rc != SQLITE_DONE) {
      sqlite3_reset(s);
      checkSqlite(db_.get(), rc, "SELECT");
    }
    sqlite3_reset(s);
    return found;
  }

  void close() override {
    // Statements are finalized before the connection they belong to is closed.
    insert_.reset();
    select_.reset();
    db_.reset();
  }

 private:
  SqliteDb db_;
  SqliteStatement insert_;
  SqliteStatement select_;
};

}  // namespace

std::unique_ptr<Engine> makeSqliteEngine() { return std::make_unique<SqliteEngine>(); }

}  // namespace quorvi::bench
