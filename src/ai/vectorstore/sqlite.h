#pragma once
// A thin owner of SQLite handles: a connection, prepared statements whose values are only ever
// bound (never spliced into the SQL text), and a transaction that rolls back unless committed.
// Failures carry SQLite's own message.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ai::vectorstore::sql {

class Statement;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the file for reading and writing; the waiting time for a lock
  // held by another connection is busy_timeout_ms.
  static util::Result<Database> Open(const std::string& path, int busy_timeout_ms);
  // The same, for a connection that reads long runs of pages in file order (a scan of rows whose
  // values span many overflow pages): a read of the database file that follows the one before it
  // fetches the next 256 KB at once and serves the reads after it from them. What is fetched is
  // dropped at every lock, unlock, write or control call on the file, so no transaction sees what
  // another one read.
  static util::Result<Database> OpenReadAhead(const std::string& path, int busy_timeout_ms);

  bool IsOpen() const { return db_ != nullptr; }
  // Runs SQL text of our own without values (schema, pragmas, BEGIN/COMMIT).
  util::Status Exec(const std::string& sql);
  util::Result<Statement> Prepare(std::string_view sql);
  // Closes the connection; later calls fail.
  util::Status Close();
  std::string LastError() const;
  sqlite3* Raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  ~Statement();
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1. Texts and blobs are copied by SQLite.
  util::Status BindText(int index, std::string_view text);
  util::Status BindBlob(int index, std::string_view bytes);
  util::Status BindInt(int index, int64_t value);

  // One step: true when a row is ready, false when the statement has finished.
  util::Result<bool> Step();
  // Steps until the statement finishes.
  util::Status Run();
  // Ready for new values (the bound ones are cleared).
  void Reset();

  // Columns of the current row, numbered from 0.
  std::string ColumnText(int col) const;
  // The column's bytes without a copy; valid until the next step.
  std::string_view ColumnBytes(int col) const;
  int64_t ColumnInt(int col) const;
  bool ColumnIsNull(int col) const;

 private:
  util::Status Check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction through Begin(); rolls back when destroyed uncommitted.
class Transaction {
 public:
  static util::Result<Transaction> Begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  util::Status Commit();
  void Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace ai::vectorstore::sql
