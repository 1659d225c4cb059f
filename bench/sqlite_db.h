#pragma once
// Small owners for a SQLite connection and its prepared statements, shared by the
// key-value peer and the string storage peer.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvi::bench {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// Opens (creating) the database file at `path` in WAL mode with synchronous=OFF,
// or with synchronous=FULL when `flush_each_commit` (every commit waits for the
// write-ahead log to reach the disk).
[[nodiscard]] SqliteDb openSqlite(const std::filesystem::path& path, bool flush_each_commit = false);

// Runs one statement without results; throws with the SQL and SQLite's message.
void execSqlite(sqlite3* db, const std::string& sql);

// Prepares a statement to be reused for every operation.
[[nodiscard]] SqliteStatement prepareSqlite(sqlite3* db, std::string_view sql);

// Throws std::runtime_error "sqlite: <what>: <message>" unless rc is one of the
// accepted results.
void checkSqlite(sqlite3* db, int rc, const char* what, int accepted = SQLITE_OK);

}  // namespace quorvi::bench
