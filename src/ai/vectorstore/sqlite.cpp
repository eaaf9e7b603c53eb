#include "ai/vectorstore/sqlite.h"

#include <sqlite3.h>

namespace ai::vectorstore::sql {
namespace {
util::Error SqlError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return util::Error(msg && *msg ? msg : sqlite3_errstr(rc), util::ErrorKind::kIo);
}
}  // namespace

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

util::Result<Database> Database::Open(const std::string& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  Database db;
  db.db_ = raw;
  if (rc != SQLITE_OK) return util::Fail(SqlError(raw, rc));
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return db;
}

util::Status Database::Exec(const std::string& sql) {
  if (!db_) return util::Fail("sql: database is closed", util::ErrorKind::kIo);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return util::Fail(msg, util::ErrorKind::kIo);
  }
  return {};
}

util::Result<Statement> Database::Prepare(std::string_view sql) {
  if (!db_) return util::Fail("sql: database is closed", util::ErrorKind::kIo);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return util::Fail(SqlError(db_, rc));
  }
  return Statement(stmt);
}

util::Status Database::Close() {
  if (!db_) return {};
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return util::Fail(SqlError(nullptr, rc));
  return {};
}

std::string Database::LastError() const { return db_ ? sqlite3_errmsg(db_) : "sql: database is closed"; }

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

util::Status Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return util::Fail(SqlError(sqlite3_db_handle(stmt_), rc));
}

util::Status Statement::BindText(int index, std::string_view text) {
  return Check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

util::Status Statement::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob is still a blob, not NULL.
  if (bytes.empty()) return Check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return Check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

util::Status Statement::BindInt(int index, int64_t value) { return Check(sqlite3_bind_int64(stmt_, index, value)); }

util::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return util::Fail(SqlError(sqlite3_db_handle(stmt_), rc));
}

util::Status Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return util::Fail(r.error());
    if (!*r) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::ColumnText(int col) const { return std::string(ColumnBytes(col)); }

std::string_view Statement::ColumnBytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Statement::ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Statement::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

util::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto st = db.Exec("BEGIN"); !st) return util::Fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() { Rollback(); }

util::Status Transaction::Commit() {
  if (!db_) return util::Fail("sql: transaction has already been committed or rolled back", util::ErrorKind::kIo);
  auto st = db_->Exec("COMMIT");
  if (!st) {
    Rollback();
    return st;
  }
  db_ = nullptr;
  return {};
}

void Transaction::Rollback() {
  if (!db_) return;
  if (sqlite3_get_autocommit(db_->Raw()) == 0) (void)db_->Exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace ai::vectorstore::sql
