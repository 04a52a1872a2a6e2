/*
 * Keeps, in an SQLite database, which pieces of which torrents are complete, so the answer
 * outlives the process. Opening creates the database and table when needed and hands the
 * connection to a store object that owns it. The store's methods take one mutex, refuse to work
 * once the connection is closed, and run a single prepared statement from start to finish before
 * letting go. The table has one row per info hash and piece, which the writes rely on to replace
 * rather than duplicate a record.
 */
#include "torrentclient/sqlite_piece_completion.h"

#include <sqlite3.h>

#include <mutex>

namespace brindlemo::torrentclient {
namespace {

class SqlitePieceCompletion final : public PieceCompletionStore {
 public:
  explicit SqlitePieceCompletion(sqlite3* db) : db_(db) {}
  // Does nothing further after an explicit Close, which leaves `db_` null; a destructor has no way
  // to return the status.
  ~SqlitePieceCompletion() override { (void)Close(); }

  Result<Completion> Get(const InfoHash& ih, int piece) override {
    std::lock_guard lock(mu_);
    if (!db_) return Error("piece completion: store is closed");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT complete FROM piece_completion WHERE infohash = ? AND piece = ?", -1, &st,
                           nullptr) != SQLITE_OK) {
      return Failure("preparing completion lookup");
    }
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the 20 bytes, so `ih` must
    // stay alive until the statement is finalized, which happens before this method returns.
    sqlite3_bind_blob(st, 1, ih.bytes.data(), 20, SQLITE_STATIC);
    sqlite3_bind_int(st, 2, piece);
    Completion c;
    int rc = sqlite3_step(st);
    // No row is a normal answer, not a failure: `c` then keeps its defaults, which lets callers
    // tell "not recorded" from "recorded as incomplete".
    if (rc == SQLITE_ROW) {
      c.known = true;
      c.complete = sqlite3_column_int(st, 0) != 0;
    }
    // Finalized before `rc` is judged, so error returns do not leak the statement. One left open
    // would make sqlite3_close refuse with SQLITE_BUSY.
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failure("reading piece completion");
    return c;
  }

  Status Set(const InfoHash& ih, int piece, bool complete) override {
    std::lock_guard lock(mu_);
    if (!db_) return Error("piece completion: store is closed");
    sqlite3_stmt* st = nullptr;
    // Setting piece 7 to true and later to false leaves one row holding 0, because a clash on the
    // primary key turns the insert into an update.
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO piece_completion (infohash, piece, complete) VALUES (?, ?, ?) "
                           "ON CONFLICT (infohash, piece) DO UPDATE SET complete = excluded.complete",
                           -1, &st, nullptr) != SQLITE_OK) {
      return Failure("preparing completion write");
    }
    sqlite3_bind_blob(st, 1, ih.bytes.data(), 20, SQLITE_STATIC);
    sqlite3_bind_int(st, 2, piece);
    sqlite3_bind_int(st, 3, complete ? 1 : 0);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    // A write returns no rows, so SQLITE_DONE is its one successful outcome.
    if (rc != SQLITE_DONE) return Failure("writing piece completion");
    return Ok();
  }

  Result<std::vector<bool>> CompletePieces(const InfoHash& ih, int num_pieces) override {
    std::lock_guard lock(mu_);
    if (!db_) return Error("piece completion: store is closed");
    // A negative count is treated as 0 and yields an empty list rather than a huge size after the
    // cast.
    std::vector<bool> out(static_cast<size_t>(std::max(num_pieces, 0)), false);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT piece FROM piece_completion WHERE infohash = ? AND complete = 1", -1, &st,
                           nullptr) != SQLITE_OK) {
      return Failure("preparing completion listing");
    }
    sqlite3_bind_blob(st, 1, ih.bytes.data(), 20, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      int p = sqlite3_column_int(st, 0);
      // Rows outside the range are ignored: with 3 pieces and rows 0, 2 and 5 the result is true,
      // false, true.
      if (p >= 0 && p < num_pieces) out[static_cast<size_t>(p)] = true;
    }
    sqlite3_finalize(st);
    // The loop also ends on an error, so a listing cut short is reported instead of passing unread
    // pieces off as incomplete.
    if (rc != SQLITE_DONE) return Failure("listing piece completion");
    return out;
  }

  Status Forget(const InfoHash& ih) override {
    std::lock_guard lock(mu_);
    if (!db_) return Error("piece completion: store is closed");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM piece_completion WHERE infohash = ?", -1, &st, nullptr) != SQLITE_OK) {
      return Failure("preparing completion delete");
    }
    sqlite3_bind_blob(st, 1, ih.bytes.data(), 20, SQLITE_STATIC);
    // Deleting a torrent that has no rows also ends in SQLITE_DONE, so forgetting an unknown one
    // succeeds.
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return Failure("deleting piece completion");
    return Ok();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (!db_) return Ok();
    int rc = sqlite3_close(db_);
    db_ = nullptr;
    // The text comes from the result code because `db_` is already null and has no message to ask
    // for.
    if (rc != SQLITE_OK) return Error("closing piece completion store: " + std::string(sqlite3_errstr(rc)));
    return Ok();
  }

 private:
  // Caller holds mu_.
  Error Failure(const std::string& step) const { return Error(step + ": " + sqlite3_errmsg(db_)); }

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_; null once closed
};

}  // namespace

Result<std::shared_ptr<PieceCompletionStore>> OpenSqlitePieceCompletion(const std::string& dir) {
  std::string path = dir + "/" + kPieceCompletionFileName;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it must still be closed.
    // The pointer is null when memory ran out; then the message comes from the code, and closing
    // null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Error("opening piece completion store " + path + ": " + msg);
  }
  // Waits up to 5 seconds for another connection's lock before giving up. Set before the schema
  // runs, since those statements may need locks too.
  sqlite3_busy_timeout(db, 5000);
  // WAL without a sync per commit: a download records a piece every few
  // milliseconds, and a flush of the log at each one made every piece wait
  // for the file system's journal (with the download's own data queued in
  // it). The storages record a piece only after its data was flushed, so a
  // record on the disk never speaks for bytes that are not; a record that a
  // power loss takes away costs a fetch. The log is flushed at each
  // checkpoint.
  const char* schema =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS piece_completion ("
      " infohash BLOB NOT NULL, piece INTEGER NOT NULL, complete INTEGER NOT NULL,"
      " PRIMARY KEY (infohash, piece)) WITHOUT ROWID;";
  char* err = nullptr;
  // Runs the statements in order and stops at the first failure. An existing table is left as it
  // is, so earlier records survive reopening. The key starts with the info hash, which lets
  // lookups by torrent alone use it as well.
  if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocated this message, so it is copied into a string before being freed.
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    sqlite3_close(db);
    return Error("creating piece completion table in " + path + ": " + msg);
  }
  // From here the store owns the connection and closes it; the failure paths above had to do so
  // themselves.
  return std::shared_ptr<PieceCompletionStore>(std::make_shared<SqlitePieceCompletion>(db));
}

}  // namespace brindlemo::torrentclient
