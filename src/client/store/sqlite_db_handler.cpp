/*
 * Stores shares and settings in a SQLite database, brings older databases to the current tables,
 * and passes secret columns through DataProtection on the way in and out. Methods that touch the
 * database take dbMu, get the connection from openLocked or openOrLogLocked, and hand SQL with
 * bound arguments to Run, which gives result rows to a callback. Share reads meet in
 * readSharesLocked and setting writes in setSettingLocked. Times travel as DBTime, written as text
 * by FormatDBTime and read back through ColumnTime and ParseDBTime. InitDB must come first on a
 * new file, because opening the connection creates no tables.
 */
#include "client/store/sqlite_db_handler.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "utils/json.h"

namespace brindlemo::client {
namespace {

// ---- date-time text -------------------------------------------------------

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and January and
  // February belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
  // and doe 135080, so 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Subtracting 399 from a negative year makes the truncating division round down: year -1 falls
  // in era -1, not era 0. That keeps yoe within 0..399, which the unsigned cast relies on.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

// The inverse of DaysFromCivil, using the same March-based years. Day 0 becomes 719468, which is
// era 4 and doe 135080, then yoe 369, doy 306 and mp 10, giving month 1, day 1 and, after the
// January correction, year 1970. ParseDBTime relies on the two agreeing to reject dates that do
// not exist.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds towards minus infinity where plain division rounds towards zero, so instants before 1970
// land in the right day or second: FloorDiv(-1, 86400) is -1, leaving a remainder of 86399. The
// divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local zone's offset from UTC at instant `sec`, in seconds.
int64_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // An instant the C library cannot convert gets offset 0, so FormatDBTime writes it in UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// ---- statements -----------------------------------------------------------

// One value bound to a statement's placeholder.
struct Arg {
  // The kind decides which of the two value fields Run reads. Text and blobs are views, so the
  // string behind them must outlive the call to Run.
  enum Kind { kNull, kInt, kText, kBlob } kind = kNull;
  int64_t i = 0;
  std::string_view s;
};
Arg Null() { return {}; }
Arg Int(int64_t v) { return {Arg::kInt, v, {}}; }
Arg Text(std::string_view v) { return {Arg::kText, 0, v}; }
Arg Blob(std::string_view v) { return {Arg::kBlob, 0, v}; }

using RowFn = std::function<void(sqlite3_stmt*)>;

// Runs one statement with bound values, calling onRow per result row. Logs
// the statement at trace level with placeholders in place of the values,
// so bound secrets never reach a log line. Gives the rows read (queries)
// or changed (other statements).
Result<int64_t> Run(sqlite3* db, const utils::Entry& log, std::string_view sql,
                    std::initializer_list<Arg> args = {}, const RowFn& onRow = {}) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Finalises the statement on each way out, including after an error, so no statement is left
  // open to hold a lock or delay Close. A failed prepare leaves raw null, and the deleter is then
  // not called.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  int64_t rows = 0;
  std::optional<Error> err;
  if (rc != SQLITE_OK) err = Error(sqlite3_errmsg(db));
  // SQLite numbers placeholders from 1, so the arguments must come in the order of the question
  // marks in the SQL.
  int idx = 1;
  for (const Arg& a : args) {
    if (err) break;
    switch (a.kind) {
      case Arg::kNull: rc = sqlite3_bind_null(raw, idx); break;
      case Arg::kInt: rc = sqlite3_bind_int64(raw, idx, a.i); break;
      case Arg::kText:
        // SQLITE_STATIC tells SQLite not to copy the bytes. They stay in use until the statement
        // is finalised at the end of this function, so callers bind named strings that are still
        // alive at that point.
        rc = sqlite3_bind_text64(raw, idx, a.s.data(), a.s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Arg::kBlob:
        // Binding a null pointer would store SQL NULL. A zero-length zeroblob stores an empty blob
        // whatever pointer the empty view carries.
        rc = a.s.empty() ? sqlite3_bind_zeroblob(raw, idx, 0)
                         : sqlite3_bind_blob64(raw, idx, a.s.data(), a.s.size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) err = Error(sqlite3_errmsg(db));
    idx++;
  }
  bool query = false;
  while (!err) {
    rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
      query = true;
      rows++;
      if (onRow) onRow(raw);
      continue;
    }
    if (rc != SQLITE_DONE) err = Error(sqlite3_errmsg(db));
    break;
  }
  // Only statements without result columns take the change count. A SELECT that matched nothing
  // still has columns, so it gives 0 and not the count left by an earlier write. An INSERT with
  // RETURNING counts the rows it gave back.
  if (!err && !query && sqlite3_column_count(raw) == 0) rows = sqlite3_changes64(db);
  if (log.Enabled(utils::Level::Trace)) {
    log.Tracef("{} [Rows affected {}] [err: {}]", sql, rows, err ? err->Text() : "<nil>");
  }
  if (err) return *err;
  return rows;
}

// Reads text and blob columns alike, embedded NUL bytes included, because the length comes from
// SQLite and not from a terminator. The pointer is fetched before the length, since fetching it
// may convert the value and change its size. NULL and an empty value both come back as an empty
// string.
std::string ColumnText(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
  int n = sqlite3_column_bytes(s, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(p, static_cast<size_t>(n));
}

// A date-time column: null or empty is none; an integer is Unix seconds.
// Gives `bad` set when the text is not a date-time.
std::optional<DBTime> ColumnTime(sqlite3_stmt* s, int col, bool* bad) {
  *bad = false;
  // The type is checked before ColumnText runs, because reading the column as bytes may convert it
  // and make the reported type meaningless. A floating-point value takes the text path, where it
  // does not parse as a date and sets bad.
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return DBTime{sqlite3_column_int64(s, col), 0};
    default: break;
  }
  std::string text = ColumnText(s, col);
  if (text.empty()) return std::nullopt;
  auto t = ParseDBTime(text);
  if (!t) *bad = true;
  return t;
}

// The order is a contract with the row callback in readSharesLocked, which reads columns by
// position from 0 (id) to 9 (key_fragment). A column added here must be read there under the
// matching index. The backquotes are needed because LEFT is an SQL keyword.
constexpr std::string_view kShareColumns =
    "id, share_url, magnet_link, file_name, info, info_hash, meta_info, created, `left`, key_fragment";

// The schema the handler brings every database to.
struct ColumnSpec {
  const char* name;
  // Used in both CREATE TABLE and ALTER TABLE ADD COLUMN. A column added to the schema later
  // therefore needs a declaration SQLite accepts in both, which rules out PRIMARY KEY, UNIQUE, and
  // NOT NULL without a default.
  const char* decl;
};
struct IndexSpec {
  const char* name;
  bool unique;
  const char* column;
};
struct TableSpec {
  const char* name;
  std::vector<ColumnSpec> columns;
  std::vector<IndexSpec> indexes;
};

// Built once on first use and then shared. migrateLocked compares databases with this list by name
// only: adding a column or index here is enough to have it created, while changing a declaration
// has no effect on a table that already has that column.
const std::vector<TableSpec>& Schema() {
  static const std::vector<TableSpec> schema = {
      {"db_shares",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"share_url", "text"},
        {"magnet_link", "text"},
        {"file_name", "text"},
        {"info", "mediumtext"},
        {"info_hash", "text"},
        {"meta_info", "longblob"},
        {"created", "datetime"},
        {"left", "integer DEFAULT null"},
        {"key_fragment", "text"}},
       {{"InfoHashIndex", false, "info_hash"}}},
      {"settings",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"name", "text"},
        {"value", "text"},
        {"updated_at", "datetime"},
        {"created_at", "datetime"},
        {"expires_at", "datetime"}},
       {{"idx_settings_name", true, "name"}, {"idx_settings_expires_at", false, "expires_at"}}},
  };
  return schema;
}

// A failed lookup also gives false, so the caller must check st before treating false as a missing
// table. On success st is left as it was.
bool TableExists(sqlite3* db, const utils::Entry& log, const char* name, Status* st) {
  bool found = false;
  auto r = Run(db, log, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {Text(name)},
               [&](sqlite3_stmt*) { found = true; });
  if (!r.ok()) *st = r.error();
  return found;
}

}  // namespace

// ---- DBTime -----------------------------------------------------------------

DBTime DBTime::FromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps nsec within 0..999999999 before 1970 too: one nanosecond before the epoch
  // becomes sec -1 and nsec 999999999. The defaulted comparison of DBTime, seconds first and then
  // nanoseconds, depends on this.
  int64_t sec = FloorDiv(ns, 1'000'000'000);
  return {sec, static_cast<int32_t>(ns - sec * 1'000'000'000)};
}

std::chrono::system_clock::time_point DBTime::ToSystem() const {
  using std::chrono::system_clock;
  // With a 64-bit count, nanoseconds reach about 9223372036 seconds either side of 1970. Stopping
  // one second short leaves room to add nsec without overflow. An instant in year 1 lies far below
  // that and comes out as time_point::min().
  constexpr int64_t kMaxSec = INT64_MAX / 1'000'000'000 - 1;
  if (sec > kMaxSec) return system_clock::time_point::max();
  if (sec < -kMaxSec) return system_clock::time_point::min();
  auto d = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

// Shifts the instant by the local offset, splits it into a day number and a second of that day,
// and appends the offset so ParseDBTime can recover the instant. With an offset of 3600, sec 0 and
// nsec 500000000 give "1970-01-01 01:00:00.5+01:00".
std::string FormatDBTime(DBTime t) {
  int64_t off = LocalOffset(t.sec);
  if (off % 60 != 0) off = 0;
  const int64_t local = t.sec + off;
  // Rounding down keeps secOfDay within 0..86399 for instants before 1970. Plain division would
  // give negative hours.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.y, c.m, c.d, secOfDay / 3600,
                                secOfDay / 60 % 60, secOfDay % 60);
  if (t.nsec != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and then ".005".
    // The loop that trims zeros cannot empty the string here, as nsec is not zero.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The sign is written separately, so hours and minutes must come from the absolute value: -5400
  // gives "-01:30".
  const int64_t aoff = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', aoff / 3600, aoff / 60 % 60);
  return out;
}

// Walks the text once from left to right. The digits helper takes exactly n digits or fails, and
// lit steps over a character only when it matches, which is how the optional parts are tried.
std::optional<DBTime> ParseDBTime(std::string_view s) {
  size_t pos = 0;
  auto digits = [&](size_t n, int64_t* v) {
    if (pos + n > s.size()) return false;
    int64_t x = 0;
    for (size_t i = 0; i < n; i++) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *v = x;
    pos += n;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      pos++;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h = 0, mi = 0, sec = 0, nsec = 0;
  if (!digits(4, &y) || !lit('-') || !digits(2, &mo) || !lit('-') || !digits(2, &d)) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  if (lit(' ') || lit('T')) {
    if (!digits(2, &h) || !lit(':') || !digits(2, &mi)) return std::nullopt;
    if (lit(':')) {
      if (!digits(2, &sec)) return std::nullopt;
      if (lit('.')) {
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits past the ninth are read but dropped, so finer fractions are truncated and not
          // rounded. Shorter ones are scaled up after the loop: ".5" gives 5, multiplied by 10
          // eight times to 500000000.
          if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
          n++;
          pos++;
        }
        if (n == 0) return std::nullopt;
        for (int i = n; i < 9; i++) nsec *= 10;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  int64_t off = 0;
  // The test itself consumes the Z, and off is already 0, so the branch has nothing left to do.
  if (lit('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos++] == '-';
    int64_t oh, om;
    if (!digits(2, &oh) || !lit(':') || !digits(2, &om) || om > 59) return std::nullopt;
    off = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  // Leftover characters reject the whole value, so a valid date followed by other text is not
  // accepted.
  if (pos != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The day must exist (no 31 April): it must survive the round trip.
  const Civil back = CivilFromDays(days);
  // DaysFromCivil turns 2023-04-31 into the day number of 1 May, so the month comes back as 5 and
  // the text is refused. The same check catches 29 February outside leap years.
  if (back.m != mo || back.d != d) return std::nullopt;
  // The written time is local, so the offset is subtracted to get UTC: "1970-01-01 01:00:00+01:00"
  // gives 3600 - 3600 = 0.
  return DBTime{days * kSecondsPerDay + h * 3600 + mi * 60 + sec - off, static_cast<int32_t>(nsec)};
}

// ---- handler ----------------------------------------------------------------

SQLiteDBHandler::SQLiteDBHandler(utils::Entry log, std::string dbPath,
                                 std::shared_ptr<DataProtection> protection, Clock* clock)
    : Log(std::move(log)),
      DbPath(std::move(dbPath)),
      protection_(std::move(protection)),
      clock_(clock != nullptr ? *clock : Clock::Real()) {
  // A bare file name has no parent path, so the current folder is used. The code reads the member
  // DbPath because the dbPath parameter has already been moved from. Nothing is opened here; the
  // first operation does that.
  if (!protection_) {
    std::string folder = std::filesystem::path(DbPath).parent_path().string();
    protection_ = std::make_shared<DataProtection>(folder.empty() ? "." : folder);
  }
}

// A destructor cannot return the close error, so it is logged. No other thread may still be using
// the handler at this point.
SQLiteDBHandler::~SQLiteDBHandler() {
  if (Status st = Close(); !st.ok()) Log.Warnf("closing database: {}", st.error().Text());
}

Status SQLiteDBHandler::Close() {
  std::lock_guard lock(dbMu);
  if (db == nullptr) return Ok();
  sqlite3* handle = db;
  // Cleared before the close, so that even when closing reports an error the handler forgets the
  // old handle and the next operation opens a new one.
  db = nullptr;
  // Statements are finalised as they finish, so close_v2 closes at once.
  if (int rc = sqlite3_close_v2(handle); rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  return Ok();
}

Result<sqlite3*> SQLiteDBHandler::openLocked() {
  if (db != nullptr) return db;
  sqlite3* handle = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which makes dbMu the only thing
  // keeping threads apart. Using the handle without holding it would be a data race.
  int rc = sqlite3_open_v2(DbPath.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It carries the error message, so
    // it is read first, and it still has to be closed. The handle is null only when it could not
    // be allocated; closing null does nothing.
    Error err(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return err;
  }
  // Another process holding the file briefly (a second instance starting
  // up) makes statements wait rather than fail at once.
  sqlite3_busy_timeout(handle, 5000);
  // Overwritten and deleted values are zeroed on disk, so a clear secret an
  // older version stored does not linger in free pages once it is
  // protected or removed (whatever the library's build default).
  if (int prc = sqlite3_exec(handle, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr); prc != SQLITE_OK) {
    Error err(sqlite3_errmsg(handle));
    sqlite3_close_v2(handle);
    return err;
  }
  // Stored only once the connection is fully set up, so a handle without secure_delete never
  // becomes the shared one.
  db = handle;
  return db;
}

Result<sqlite3*> SQLiteDBHandler::openOrLogLocked() {
  auto r = openLocked();
  if (!r.ok()) Log.Errorf("failed to connect database: {}", r.error().Text());
  return r;
}

Status SQLiteDBHandler::InitDB() {
  Log.Debugf("db path: {}", DbPath);
  struct stat st {};
  // Checked before opening, because opening creates the file. Only ENOENT counts as new; after
  // another stat failure the file is taken to exist and the clean-up steps below run as well.
  const bool existed = !(::stat(DbPath.c_str(), &st) != 0 && errno == ENOENT);

  std::lock_guard lock(dbMu);
  auto opened = openLocked();
  if (!opened.ok()) return Wrap("failed to connect database", opened.error());
  sqlite3* handle = *opened;
  if (Status m = migrateLocked(handle); !m.ok()) return Wrap("Could not migrate database", m.error());
  if (!existed) {
    Log.Debug("db created");
    return Ok();
  }
  // The order matters: the tables must be current before rows are copied into them, and copying
  // comes before protecting so that clear values from the old shares table are protected in the
  // same start-up. Both steps log their failures and do not make InitDB fail.
  migrateLegacySharesLocked(handle);
  protectClearValuesLocked(handle);
  return Ok();
}

// Creates missing tables, then missing columns, then missing indexes, in one transaction, so a
// failure part way leaves the database as it was. Columns and tables the schema does not name are
// left alone. A database that is already current goes through the checks unchanged.
Status SQLiteDBHandler::migrateLocked(sqlite3* handle) {
  // IMMEDIATE takes the write lock before the first check, so another process cannot change the
  // schema between looking for a table and creating it.
  BR_TRY(Run(handle, Log, "BEGIN IMMEDIATE"));
  // The work sits in a lambda so that an early return from BR_TRY leaves only the lambda, and the
  // failure still reaches the single ROLLBACK below.
  auto migrate = [&]() -> Status {
    for (const TableSpec& t : Schema()) {
      Status st = Ok();
      if (!TableExists(handle, Log, t.name, &st)) {
        // Without this check, a failed lookup would be taken for a missing table and lead to
        // CREATE TABLE.
        BR_TRY(st);
        std::string sql = fmt::format("CREATE TABLE `{}` (", t.name);
        for (size_t i = 0; i < t.columns.size(); i++) {
          sql += fmt::format("{}`{}` {}", i == 0 ? "" : ",", t.columns[i].name, t.columns[i].decl);
        }
        sql += ")";
        BR_TRY(Run(handle, Log, sql));
      } else {
        std::set<std::string> have;
        BR_TRY(Run(handle, Log, "SELECT name FROM pragma_table_info(?)", {Text(t.name)},
                   [&](sqlite3_stmt* s) { have.insert(ColumnText(s, 0)); }));
        for (const ColumnSpec& c : t.columns) {
          if (have.count(c.name) != 0) continue;
          // SQLite cannot add a primary key column to an existing table, so this stops with a
          // clear message before the ALTER TABLE would fail.
          if (std::string_view(c.name) == "id") {
            return Error(fmt::format("table {} has no id column and one cannot be added", t.name));
          }
          BR_TRY(Run(handle, Log, fmt::format("ALTER TABLE `{}` ADD COLUMN `{}` {}", t.name, c.name, c.decl)));
        }
      }
      // Runs after the columns, since an index may cover one that was just added. The unique index
      // on settings.name is what ON CONFLICT(name) in setSettingLocked needs. It cannot be built
      // over duplicate names, in which case the whole migration is rolled back.
      for (const IndexSpec& ix : t.indexes) {
        BR_TRY(Run(handle, Log,
                   fmt::format("CREATE {}INDEX IF NOT EXISTS `{}` ON `{}`(`{}`)", ix.unique ? "UNIQUE " : "",
                               ix.name, t.name, ix.column)));
      }
    }
    return Ok();
  };
  Status st = migrate();
  if (!st.ok()) {
    (void)Run(handle, Log, "ROLLBACK");
    return st;
  }
  BR_TRY(Run(handle, Log, "COMMIT"));
  return Ok();
}

void SQLiteDBHandler::migrateLegacySharesLocked(sqlite3* handle) {
  Status st = Ok();
  if (!TableExists(handle, Log, "shares", &st)) {
    if (!st.ok()) Log.Errorf("failed to migrate old shares: {}", st.error().Text());
    return;
  }
  Log.Debug("Migrating old shares to new DB schema");
  // The NOT EXISTS test allows a repeat: if the DROP below fails, the next start copies again and
  // skips share URLs already present. The other db_shares columns get their defaults, so copied
  // rows have no creation time or info hash.
  auto copied = Run(handle, Log,
                    "INSERT INTO db_shares (share_url, magnet_link, file_name, info) SELECT share_url, "
                    "magnet_link, file_name, info FROM shares WHERE NOT EXISTS (SELECT 1 FROM db_shares "
                    "WHERE db_shares.share_url = shares.share_url);");
  if (!copied.ok()) {
    Log.Errorf("failed to migrate old shares: {}", copied.error().Text());
    return;
  }
  Log.Debug("Migrated old shares to new DB schema");
  auto dropped = Run(handle, Log, "DROP TABLE shares");
  if (!dropped.ok()) {
    Log.Errorf("failed to drop old shares table: {}", dropped.error().Text());
    return;
  }
  Log.Debug("Dropped old shares table");
}

// Rewrites secret-bearing values that older versions stored in the clear
// into protected form, so an existing database does not keep them readable
// until each share happens to be saved again. Reading stays unchanged: a
// value that cannot be protected now simply stays clear.
void SQLiteDBHandler::protectClearValuesLocked(sqlite3* handle) {
  // Holds one row to rewrite. For a share, a is info and b is key_fragment; for a setting, a is
  // the value and b stays empty.
  struct Pending {
    int64_t id;
    std::string a, b;
  };
  auto needs = [](const std::string& v) { return !v.empty() && !DataProtection::IsProtected(v); };
  // Empty and already protected values pass through unchanged. A row may need only one of its two
  // values rewritten, and the other must not be protected twice.
  auto protect = [&](const std::string& v) -> Result<std::string> {
    return needs(v) ? protection_->Protect(v) : Result<std::string>(v);
  };

  // Rows are collected first and written later, so no table is updated while a SELECT is still
  // stepping through it. Once all values are protected both lists stay empty and start-up writes
  // nothing.
  std::vector<Pending> shares;
  auto r = Run(handle, Log, "SELECT id, info, key_fragment FROM db_shares", {}, [&](sqlite3_stmt* s) {
    Pending p{sqlite3_column_int64(s, 0), ColumnText(s, 1), ColumnText(s, 2)};
    if (needs(p.a) || needs(p.b)) shares.push_back(std::move(p));
  });
  std::vector<Pending> settings;
  if (r.ok()) {
    r = Run(handle, Log, "SELECT id, value FROM settings", {}, [&](sqlite3_stmt* s) {
      Pending p{sqlite3_column_int64(s, 0), ColumnText(s, 1), {}};
      if (needs(p.a)) settings.push_back(std::move(p));
    });
  }
  if (!r.ok()) {
    Log.Warnf("could not look for clear secrets to protect: {}", r.error().Text());
    return;
  }
  if (shares.empty() && settings.empty()) return;

  // The first value that cannot be protected ends the rewrite, and the rollback below then undoes
  // the rows already updated. The next InitDB tries them all again.
  auto rewrite = [&]() -> Status {
    for (const Pending& p : shares) {
      auto info = protect(p.a);
      if (!info.ok()) return info.error();
      auto kf = protect(p.b);
      if (!kf.ok()) return kf.error();
      BR_TRY(Run(handle, Log, "UPDATE db_shares SET info = ?, key_fragment = ? WHERE id = ?",
                 {Text(*info), Text(*kf), Int(p.id)}));
    }
    for (const Pending& p : settings) {
      auto v = protect(p.a);
      if (!v.ok()) return v.error();
      BR_TRY(Run(handle, Log, "UPDATE settings SET value = ? WHERE id = ?", {Text(*v), Int(p.id)}));
    }
    return Ok();
  };
  if (auto begun = Run(handle, Log, "BEGIN IMMEDIATE"); !begun.ok()) {
    Log.Warnf("could not protect clear secrets: {}", begun.error().Text());
    return;
  }
  Status st = rewrite();
  if (st.ok()) {
    auto committed = Run(handle, Log, "COMMIT");
    // A failed COMMIT is treated like a failed update, so the transaction is rolled back and does
    // not stay open on the shared connection.
    if (!committed.ok()) st = committed.error();
  }
  if (!st.ok()) {
    (void)Run(handle, Log, "ROLLBACK");
    Log.Warnf("could not protect clear secrets: {}", st.error().Text());
    return;
  }
  Log.Debugf("protected the clear secrets of {} shares and {} settings", shares.size(), settings.size());
}

// Lets a share whose secret cannot be read still appear in results, with that field empty. The log
// line names the column and the error but not the stored value.
std::string SQLiteDBHandler::unprotectOrEmpty(std::string_view stored, std::string_view column,
                                              const std::string& shareUrl) {
  auto r = protection_->Unprotect(stored);
  if (r.ok()) return std::move(*r);
  Log.Debugf("share {}: {} cannot be read: {}", shareUrl, column, r.error().Text());
  return {};
}

Result<std::vector<DBShare>> SQLiteDBHandler::readSharesLocked(sqlite3* handle, const std::string& where,
                                                               const std::string* arg, bool firstOnly,
                                                               bool unprotect) {
  // The where text goes straight into the SQL, so it must be a fixed string from this code. The
  // value to match travels through arg, which is bound to the single placeholder; a null arg means
  // where has none. Ordering by id makes firstOnly pick the lowest id when several rows match.
  std::string sql = fmt::format("SELECT {} FROM db_shares{} ORDER BY id{}", kShareColumns, where,
                                firstOnly ? " LIMIT 1" : "");
  std::vector<DBShare> rows;
  auto onRow = [&](sqlite3_stmt* s) {
    DBShare row;
    row.ID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    row.ShareUrl = ColumnText(s, 1);
    row.MagnetLink = ColumnText(s, 2);
    row.FileName = ColumnText(s, 3);
    row.Info = ColumnText(s, 4);
    row.InfoHash = ColumnText(s, 5);
    row.MetaInfo = ColumnText(s, 6);
    bool bad = false;
    // Without a readable time, Created keeps the default of a new DBShare. Text that does not
    // parse is logged, and the share is still returned.
    if (auto t = ColumnTime(s, 7, &bad)) row.Created = t->sec;
    if (bad) Log.Warnf("share {}: unreadable creation time {:?}", row.ShareUrl, ColumnText(s, 7));
    // Checked for NULL first because SQLite reads NULL as the integer 0, which would confuse an
    // unset Left with a real zero.
    if (sqlite3_column_type(s, 8) != SQLITE_NULL) row.Left = sqlite3_column_int64(s, 8);
    row.KeyFragment = ColumnText(s, 9);
    rows.push_back(std::move(row));
  };
  Result<int64_t> r = arg != nullptr ? Run(handle, Log, sql, {Text(*arg)}, onRow) : Run(handle, Log, sql, {}, onRow);
  if (!r.ok()) return r.error();
  // With unprotect false, callers get Info and KeyFragment exactly as stored, which
  // ClearPersistedKeyFragments needs to write back a value it could not read.
  if (!unprotect) return rows;
  for (DBShare& row : rows) {
    row.Info = unprotectOrEmpty(row.Info, "info", row.ShareUrl);
    row.KeyFragment = unprotectOrEmpty(row.KeyFragment, "key_fragment", row.ShareUrl);
  }
  return rows;
}

Result<std::vector<DBShare>> SQLiteDBHandler::GetAllShares() {
  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  auto rows = readSharesLocked(*handle, "", nullptr, false, true);
  if (!rows.ok()) Log.Errorf("failed to load shares: {}", rows.error().Text());
  return rows;
}

// A share that is not found is a successful result holding no value, so callers must check both
// layers. The share_url column has no unique index; with duplicates, the row with the lowest id is
// returned.
Result<std::optional<DBShare>> SQLiteDBHandler::GetShare(const std::string& shareUrl) {
  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  auto rows = readSharesLocked(*handle, " WHERE share_url = ?", &shareUrl, true, true);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<DBShare>();
  return std::optional<DBShare>(std::move(rows->front()));
}

Result<std::optional<DBShare>> SQLiteDBHandler::GetShareByInfoHash(const std::string&) {
  return std::optional<DBShare>();
}

// Removes each row with this URL, duplicates included. Matching no row still counts as success.
Status SQLiteDBHandler::RemoveShare(const std::string& shareUrl) {
  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  BR_TRY(Run(*handle, Log, "DELETE FROM db_shares WHERE share_url = ?", {Text(shareUrl)}));
  return Ok();
}

Status SQLiteDBHandler::RemoveShareByHash(const std::string&) {
  return Error("RemoveShareByHash is not supported by the database handler");
}

Result<uint64_t> SQLiteDBHandler::SaveShare(const DBShare& share) {
  auto fail = [&](const Error& err) -> Result<uint64_t> {
    Log.Errorf("failed to save share: {}", err.Text());
    return err;
  };
  // Both secrets are protected and the time formatted before dbMu is taken, which keeps that work
  // out of the locked section. If either value cannot be protected, nothing is written, so a clear
  // secret does not reach the file. These locals must outlive Run, which binds them without
  // copying.
  auto info = protection_->Protect(share.Info);
  if (!info.ok()) return fail(info.error());
  auto keyFragment = protection_->Protect(share.KeyFragment);
  if (!keyFragment.ok()) return fail(keyFragment.error());
  const std::string created = FormatDBTime({share.Created, 0});
  const Arg left = share.Left ? Int(*share.Left) : Null();

  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  // ID 0 marks a share not saved before, since AUTOINCREMENT hands out ids from 1 upwards.
  if (share.ID != 0) {
    // Every column is overwritten; a row deleted meanwhile comes back under
    // the same id.
    auto r = Run(*handle, Log,
                 "INSERT INTO db_shares (id, share_url, magnet_link, file_name, info, info_hash, meta_info, "
                 "created, `left`, key_fragment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO "
                 "UPDATE SET share_url = excluded.share_url, magnet_link = excluded.magnet_link, file_name = "
                 "excluded.file_name, info = excluded.info, info_hash = excluded.info_hash, meta_info = "
                 "excluded.meta_info, created = excluded.created, `left` = excluded.`left`, key_fragment = "
                 "excluded.key_fragment",
                 {Int(static_cast<int64_t>(share.ID)), Text(share.ShareUrl), Text(share.MagnetLink),
                  Text(share.FileName), Text(*info), Text(share.InfoHash), Blob(share.MetaInfo), Text(created),
                  left, Text(*keyFragment)});
    if (!r.ok()) return fail(r.error());
    return share.ID;
  }
  // RETURNING delivers the new id as a result row of the INSERT itself, so no second query is
  // needed.
  uint64_t id = 0;
  auto r = Run(*handle, Log,
               "INSERT INTO db_shares (share_url, magnet_link, file_name, info, info_hash, meta_info, created, "
               "`left`, key_fragment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
               {Text(share.ShareUrl), Text(share.MagnetLink), Text(share.FileName), Text(*info),
                Text(share.InfoHash), Blob(share.MetaInfo), Text(created), left, Text(*keyFragment)},
               [&](sqlite3_stmt* s) { id = static_cast<uint64_t>(sqlite3_column_int64(s, 0)); });
  if (!r.ok()) return fail(r.error());
  return id;
}

// Gives def for a missing or expired setting and also when opening, querying or unprotecting
// fails, so callers cannot tell these cases apart. An expired row is ignored but not deleted.
std::string SQLiteDBHandler::GetSetting(const std::string& name, const std::string& def) {
  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return def;
  // Stays unset when no row matched, which tells a missing setting from one stored as an empty
  // string.
  std::optional<std::string> stored;
  std::optional<DBTime> expiresAt;
  bool badExpiry = false;
  auto r = Run(*handle, Log, "SELECT value, expires_at FROM settings WHERE name = ? ORDER BY id LIMIT 1",
               {Text(name)}, [&](sqlite3_stmt* s) {
                 stored = ColumnText(s, 0);
                 expiresAt = ColumnTime(s, 1, &badExpiry);
               });
  if (!r.ok()) {
    Log.Errorf("failed to get setting: {}", r.error().Text());
    return def;
  }
  if (!stored) return def;
  // An unreadable expiry counts as expired: the cached value is fetched
  // again rather than trusted for ever.
  if (badExpiry || (expiresAt && *expiresAt < DBTime::FromSystem(clock_.Now()))) {
    Log.Debugf("setting {} expired", name);
    return def;
  }
  auto value = protection_->Unprotect(*stored);
  if (!value.ok()) return def;
  return std::move(*value);
}

// Unlike GetSetting, this returns expired rows too and reports a value that cannot be unprotected
// as an error. Times that are NULL or unreadable leave their fields at the defaults of Setting.
Result<std::optional<Setting>> SQLiteDBHandler::GetSettingRow(const std::string& name) {
  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  std::optional<Setting> row;
  auto r = Run(*handle, Log,
               "SELECT id, name, value, updated_at, created_at, expires_at FROM settings WHERE name = ? "
               "ORDER BY id LIMIT 1",
               {Text(name)}, [&](sqlite3_stmt* s) {
                 Setting set;
                 bool bad = false;
                 set.ID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
                 set.Name = ColumnText(s, 1);
                 set.Value = ColumnText(s, 2);
                 if (auto t = ColumnTime(s, 3, &bad)) set.UpdatedAt = t->ToSystem();
                 if (auto t = ColumnTime(s, 4, &bad)) set.CreatedAt = t->ToSystem();
                 if (auto t = ColumnTime(s, 5, &bad)) set.ExpiresAt = t->ToSystem();
                 row = std::move(set);
               });
  if (!r.ok()) return r.error();
  if (row) {
    auto value = protection_->Unprotect(row->Value);
    if (!value.ok()) return value.error();
    row->Value = std::move(*value);
  }
  return row;
}

// Requires dbMu. Both statements insert or update by name, and an update leaves created_at alone,
// so that column keeps the time of the first insert.
Status SQLiteDBHandler::setSettingLocked(const std::string& name, const std::string& value,
                                         std::optional<DBTime> expiresAt) {
  auto fail = [&](const Error& err) -> Status {
    Log.Errorf("failed to set setting: {}", err.Text());
    return err;
  };
  auto protectedValue = protection_->Protect(value);
  if (!protectedValue.ok()) return fail(protectedValue.error());
  const std::string now = FormatDBTime(DBTime::FromSystem(clock_.Now()));

  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  Result<int64_t> r = 0;
  // Without an expiry the statement does not mention expires_at: a new row gets NULL there, and an
  // existing row keeps what it had.
  if (expiresAt) {
    const std::string expires = FormatDBTime(*expiresAt);
    r = Run(*handle, Log,
            "INSERT INTO settings (name, value, updated_at, created_at, expires_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at, "
            "expires_at = excluded.expires_at",
            {Text(name), Text(*protectedValue), Text(now), Text(now), Text(expires)});
  } else {
    r = Run(*handle, Log,
            "INSERT INTO settings (name, value, updated_at, created_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
            {Text(name), Text(*protectedValue), Text(now), Text(now)});
  }
  if (!r.ok()) return fail(r.error());
  return Ok();
}

Status SQLiteDBHandler::SetSetting(const std::string& name, const std::string& value) {
  std::lock_guard lock(dbMu);
  return setSettingLocked(name, value, std::nullopt);
}

Status SQLiteDBHandler::SetSettingWithExpiration(const std::string& name, const std::string& value,
                                                 std::chrono::nanoseconds validity) {
  std::lock_guard lock(dbMu);
  DBTime now = DBTime::FromSystem(clock_.Now());
  // Adds whole seconds and the remainder separately, so no total in nanoseconds can overflow. At
  // 10 s and 900000000 ns, a validity of 1.5 s gives ns 1400000000, which carries one second: 10 +
  // 1 + 1 = 12 s and 400000000 ns. Rounding down also keeps nsec in range for a negative validity.
  const int64_t ns = now.nsec + validity.count() % 1'000'000'000;
  DBTime expires{now.sec + validity.count() / 1'000'000'000 + FloorDiv(ns, 1'000'000'000),
                 static_cast<int32_t>(ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000)};
  return setSettingLocked(name, value, expires);
}

Status SQLiteDBHandler::ClearAllSettings() {
  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  auto r = Run(*handle, Log, "DELETE FROM settings");
  if (!r.ok()) {
    Log.Errorf("failed to clear settings: {}", r.error().Text());
    return r.error();
  }
  return Ok();
}

// Removes key fragments from both places they are kept: the key_fragment column and the key of
// that name inside the JSON in info. Each share is updated on its own, so a failure on one is
// logged and the rest are still handled; the first error is returned at the end.
Status SQLiteDBHandler::ClearPersistedKeyFragments() {
  std::lock_guard lock(dbMu);
  auto handle = openOrLogLocked();
  if (!handle.ok()) return handle.error();
  // Read as stored: an info value this user cannot unprotect is left as it
  // is rather than overwritten with nothing.
  auto rows = readSharesLocked(*handle, "", nullptr, false, false);
  if (!rows.ok()) {
    Log.Errorf("failed to load shares for key fragment cleanup: {}", rows.error().Text());
    return rows.error();
  }
  std::optional<Error> first;
  for (const DBShare& row : *rows) {
    bool rewrite = !row.KeyFragment.empty();
    // Starts as the stored, still protected text and is replaced only when a cleaned JSON could be
    // protected again. In the other cases the update writes info back as it was read.
    std::string storedInfo = row.Info;
    auto info = protection_->Unprotect(row.Info);
    // An info value that is unreadable, empty, not a JSON object or without a non-empty
    // key_fragment string is left alone. The column can still be cleared for that share.
    if (info.ok() && !info->empty()) {
      // Only the key fragment leaves the JSON; every other key stays as the
      // share record wrote it.
      auto parsed = JsonParse(*info);
      if (parsed.ok() && parsed->is_object()) {
        auto it = parsed->find("key_fragment");
        if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty()) {
          parsed->erase(it);
          auto again = protection_->Protect(JsonDump(*parsed));
          if (again.ok()) {
            storedInfo = std::move(*again);
            rewrite = true;
          } else {
            Log.Errorf("failed to clear key fragment for share {}: {}", row.ShareUrl, again.error().Text());
            if (!first) first = again.error();
          }
        }
      }
    }
    // Shares with no fragment in either place are not written, so calling this again after a
    // successful run changes nothing.
    if (!rewrite) continue;
    auto r = Run(*handle, Log, "UPDATE db_shares SET key_fragment = ?, info = ? WHERE id = ?",
                 {Text(""), Text(storedInfo), Int(static_cast<int64_t>(row.ID))});
    if (!r.ok()) {
      Log.Errorf("failed to clear key fragment for share {}: {}", row.ShareUrl, r.error().Text());
      if (!first) first = r.error();
    }
  }
  if (first) return *first;
  return Ok();
}

}  // namespace brindlemo::client
