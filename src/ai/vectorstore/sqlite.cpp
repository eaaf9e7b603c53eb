/*
 * Wraps SQLite connections, statements and transactions in move-only owners that turn result codes
 * into util errors, and adds a file layer that reads ahead for sequential scans. A Database
 * prepares Statements and is borrowed by a Transaction, which sends BEGIN, COMMIT and ROLLBACK
 * through Exec. OpenReadAhead connects through the registered layer, whose Open places the default
 * file behind its own record and whose Read decides per file whether to fetch a large block. Most
 * other calls on the file discard that block before they are passed on.
 */
#include "ai/vectorstore/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace ai::vectorstore::sql {
namespace {
// The connection's message is the more precise one, but it describes the latest failed call, so it
// has to be read before the handle is used again. Without a handle or a message, the generic text
// for rc is used.
util::Error SqlError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return util::Error(msg && *msg ? msg : sqlite3_errstr(rc), util::ErrorKind::kIo);
}
}  // namespace

Database::~Database() {
  // The v2 close tolerates statements that are not yet finalized: SQLite keeps the connection
  // alive until the last one goes, so a Statement may be destroyed after its Database.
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

// ---- read-ahead ----
//
// A file system of SQLite's ("quillory-readahead") over the default one: every call goes through
// to the default file, except a read of the main database file that follows the read before it
// (or lies in what was fetched). Only reads in a row are fetched ahead, so scattered reads cost
// no more than before. What was fetched is valid within one transaction only: in WAL mode the
// pages a reader takes from the database file cannot change while it holds its read lock (a
// checkpoint only writes pages that the reader finds in the WAL), and every transaction begins
// and ends with a lock call, which drops them.
namespace readahead {

constexpr int kFetch = 256 * 1024;

// SQLite allocates this record and hands it around as sqlite3_file*, so base has to stay the first
// member for the casts in Of to hold.
struct File {
  sqlite3_file base;     // its methods are ours
  sqlite3_file* inner;   // the default file, in the space right after this one
  bool main_db;
  char* fetched;         // kFetch bytes once used
  sqlite3_int64 fetched_at;
  int fetched_len;
  sqlite3_int64 next;    // where the read after the last one would begin
};

sqlite3_vfs* Inner();
File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* In(sqlite3_file* f) { return Of(f)->inner; }
// A length of 0 makes the range check in Read fail, and -1 matches no offset, so the first read
// afterwards goes straight through. The buffer itself is kept for reuse.
void Drop(sqlite3_file* f) {
  Of(f)->fetched_len = 0;
  Of(f)->next = -1;
}

int Close(sqlite3_file* f) {
  const int rc = In(f)->pMethods->xClose(In(f));
  sqlite3_free(Of(f)->fetched);
  Of(f)->fetched = nullptr;
  return rc;
}
// With 4096-byte pages after a lock call, the read at 0 goes straight through and sets next to
// 4096. The read at 4096 is in a row and fetches 262144 bytes, so reads up to the one at 262144
// are copied from memory. The read at 266240 lies past the block but equals next, so it fetches
// the following block.
int Read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  File* file = Of(f);
  if (file->main_db && amount > 0) {
    if (offset >= file->fetched_at && offset + amount <= file->fetched_at + file->fetched_len) {
      std::memcpy(out, file->fetched + (offset - file->fetched_at), static_cast<size_t>(amount));
      file->next = offset + amount;
      return SQLITE_OK;
    }
    // Has to be worked out before Drop, which resets next.
    const bool in_a_row = offset == file->next;
    Drop(f);
    file->next = offset + amount;
    // Requests above 64 KB are passed on unchanged, as a fetch would gain little for them. A
    // failed allocation also just falls through to the plain read.
    if (in_a_row && amount <= kFetch / 4) {
      if (!file->fetched) file->fetched = static_cast<char*>(sqlite3_malloc(kFetch));
      if (file->fetched) {
        const int rc = file->inner->pMethods->xRead(file->inner, file->fetched, kFetch, offset);
        if (rc == SQLITE_OK) {
          file->fetched_at = offset;
          file->fetched_len = kFetch;
          std::memcpy(out, file->fetched, static_cast<size_t>(amount));
          return SQLITE_OK;
        }
        // A real I/O error is returned as it is. After a short read fetched_len is still 0, so the
        // partly filled buffer is never served.
        if (rc != SQLITE_IOERR_SHORT_READ) return rc;
        // Near the end of the file: the read itself, with its own answer.
      }
    }
  }
  return In(f)->pMethods->xRead(In(f), out, amount, offset);
}
int Write(sqlite3_file* f, const void* p, int amount, sqlite3_int64 offset) {
  Drop(f);
  return In(f)->pMethods->xWrite(In(f), p, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  Drop(f);
  return In(f)->pMethods->xTruncate(In(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  Drop(f);
  return In(f)->pMethods->xSync(In(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return In(f)->pMethods->xFileSize(In(f), size); }
int Lock(sqlite3_file* f, int level) {
  Drop(f);
  return In(f)->pMethods->xLock(In(f), level);
}
int Unlock(sqlite3_file* f, int level) {
  Drop(f);
  return In(f)->pMethods->xUnlock(In(f), level);
}
int CheckReservedLock(sqlite3_file* f, int* out) { return In(f)->pMethods->xCheckReservedLock(In(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) {
  Drop(f);
  return In(f)->pMethods->xFileControl(In(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return In(f)->pMethods->xSectorSize(In(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return In(f)->pMethods->xDeviceCharacteristics(In(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  Drop(f);
  return In(f)->pMethods->xShmMap(In(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  Drop(f);
  return In(f)->pMethods->xShmLock(In(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
  Drop(f);
  In(f)->pMethods->xShmBarrier(In(f));
}
int ShmUnmap(sqlite3_file* f, int remove) {
  Drop(f);
  return In(f)->pMethods->xShmUnmap(In(f), remove);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  Drop(f);
  return In(f)->pMethods->xFetch(In(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  Drop(f);
  return In(f)->pMethods->xUnfetch(In(f), offset, p);
}

// One table per version of the inner file's methods, so that SQLite calls only what it has.
constexpr sqlite3_io_methods Methods(int version) {
  return {version,    Close,  Read,    Write,      Truncate, Sync,  FileSize, Lock,  Unlock, CheckReservedLock,
          FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch};
}
// Indexed by version minus 1: an inner file with iVersion 2 gets the second table, which offers
// the shared-memory calls but not Fetch and Unfetch.
const sqlite3_io_methods kMethods[] = {Methods(1), Methods(2), Methods(3)};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = Of(f);
  std::memset(file, 0, sizeof *file);
  file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
  file->next = -1;
  file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  sqlite3_vfs* inner = Inner();
  const int rc = inner->xOpen(inner, name, file->inner, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, even if the open failed, so ours is set exactly
  // when the inner file has set its own. Otherwise the memset leaves it null.
  if (const sqlite3_io_methods* m = file->inner->pMethods) {
    file->base.pMethods = &kMethods[std::clamp(m->iVersion, 1, 3) - 1];
  }
  return rc;
}

struct Registered {
  sqlite3_vfs* inner = nullptr;
  sqlite3_vfs vfs{};
  bool ok = false;
  Registered() {
    inner = sqlite3_vfs_find(nullptr);
    if (!inner) return;
    // Copying the default VFS keeps its remaining methods and its private data, so only opening a
    // file differs.
    vfs = *inner;
    // SQLite allocates szOsFile bytes per file, which must hold our record and the inner file
    // behind it.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + inner->szOsFile;
    vfs.zName = "quillory-readahead";
    vfs.pNext = nullptr;
    vfs.xOpen = Open;
    // The 0 keeps the system default in place, so connections made by Open do not pass through
    // this layer. SQLite keeps the pointer to vfs, which is why the object is a static that never
    // moves.
    ok = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }
};
// Registered once, on first use; it holds no state of its own (each file holds its fetched pages).
const Registered& Registration() {
  static const Registered r;
  return r;
}
sqlite3_vfs* Inner() { return Registration().inner; }

}  // namespace readahead

util::Result<Database> Database::OpenReadAhead(const std::string& path, int busy_timeout_ms) {
  if (!readahead::Registration().ok) return Open(path, busy_timeout_ms);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           "quillory-readahead");
  Database db;
  // SQLite usually hands back a handle even when opening fails. Taking it over before the check
  // lets the destructor close it, after the error text has been read from it.
  db.db_ = raw;
  if (rc != SQLITE_OK) return util::Fail(SqlError(raw, rc));
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return db;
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
    // The message is allocated by SQLite and was copied into msg above; freeing null is harmless.
    sqlite3_free(err);
    return util::Fail(msg, util::ErrorKind::kIo);
  }
  return {};
}

util::Result<Statement> Database::Prepare(std::string_view sql) {
  if (!db_) return util::Fail("sql: database is closed", util::ErrorKind::kIo);
  sqlite3_stmt* stmt = nullptr;
  // The length is passed along, so the view needs no terminating zero. Only the first statement in
  // the text is compiled.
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
  // Cleared whatever the result, so the destructor cannot close the handle twice. The error is
  // then built from the code alone.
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

// Rows the statement yields are stepped over and discarded.
util::Status Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return util::Fail(r.error());
    if (!*r) return {};
  }
}

// Resetting alone would keep the old values; once cleared, a parameter that is not bound again is
// NULL. The code returned by the reset repeats a failure Step has already reported, so it is
// ignored.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::ColumnText(int col) const { return std::string(ColumnBytes(col)); }

// The blob is requested before its length, so that the length matches any conversion made. NULL
// and a zero-length value both give an empty view; ColumnIsNull tells them apart.
std::string_view Statement::ColumnBytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Statement::ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Statement::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// A plain BEGIN is deferred: SQLite takes its locks at the first read or write. The Transaction
// keeps the address of db, which must stay open and in place until it ends.
util::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto st = db.Exec("BEGIN"); !st) return util::Fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() { Rollback(); }

util::Status Transaction::Commit() {
  if (!db_) return util::Fail("sql: transaction has already been committed or rolled back", util::ErrorKind::kIo);
  auto st = db_->Exec("COMMIT");
  if (!st) {
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, so it is ended here.
    Rollback();
    return st;
  }
  db_ = nullptr;
  return {};
}

void Transaction::Rollback() {
  if (!db_) return;
  // SQLite rolls back by itself after some errors, such as a full disk. Autocommit is then on
  // again, and a further ROLLBACK would only fail.
  if (sqlite3_get_autocommit(db_->Raw()) == 0) (void)db_->Exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace ai::vectorstore::sql
