/*
 * Helpers that open a SQLite connection in WAL mode, run plain statements and prepare reusable
 * ones, turning every unexpected result code into a std::runtime_error with SQLite's message.
 */
#include "bench/sqlite_db.h"

#include <stdexcept>

namespace quorvi::bench {

void checkSqlite(sqlite3* db, int rc, const char* what, int accepted) {
  if (rc != accepted) {
    // db is null when no connection exists, so the message comes from the result code alone.
    throw std::runtime_error(std::string("sqlite: ") + what + ": " +
                             (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

SqliteDb openSqlite(const std::filesystem::path& path, bool flush_each_commit) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Wrapped before the check so that a handle returned along with a failed open is still closed
  // when the throw unwinds.
  SqliteDb db(raw);
  checkSqlite(db.get(), rc, ("open " + path.string()).c_str());
  // Waits up to 10000 ms for another process's lock before reporting busy.
  sqlite3_busy_timeout(db.get(), 10000);
  execSqlite(db.get(), "PRAGMA journal_mode=WAL");
  execSqlite(db.get(), flush_each_commit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  return db;
}

void execSqlite(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw std::runtime_error("sqlite: " + sql + ": " + text);
  }
}

SqliteStatement prepareSqlite(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                    nullptr);
  SqliteStatement stmt(raw);
  checkSqlite(db, rc, std::string(sql).c_str());
  return stmt;
}

}  // namespace quorvi::bench
