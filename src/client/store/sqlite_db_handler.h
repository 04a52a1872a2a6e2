#pragma once
// The database of shares and settings on one SQLite file.
//
// Owned by the application object; safe from any thread. One connection
// serves the whole process: it is opened on first use, kept under dbMu, and
// every operation runs its statements while holding dbMu, so statements
// never interleave and Close never pulls the connection from under a
// running statement. After Close, the next operation opens the file again.
//
// Secret-bearing columns (`db_shares.info`, `db_shares.key_fragment`,
// `settings.value`) are written through DataProtection and read back
// through it; clear values written by older versions read unchanged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/store/data_protection.h"
#include "client/store/db_handler_interface.h"
#include "utils/clock.h"
#include "utils/log.h"

struct sqlite3;

namespace brindlemo::client {

// An instant as the database's date-time columns hold it: Unix seconds and
// nanoseconds (0..999999999), wide enough for the zero date-time (year 1).
struct DBTime {
  int64_t sec = DBShare::kZeroTimeUnix;
  int32_t nsec = 0;
  auto operator<=>(const DBTime&) const = default;

  static DBTime FromSystem(std::chrono::system_clock::time_point t);
  // Clamped to what a time_point can hold.
  std::chrono::system_clock::time_point ToSystem() const;
};

// "2006-01-02 15:04:05.999999999-07:00": date, blank, time with up to nine
// fractional digits (trailing zeros and a zero fraction dropped) and the
// offset, in the local zone of that instant (UTC when the local offset is
// not a whole number of minutes, which the text could not carry).
std::string FormatDBTime(DBTime t);
// Reads the forms SQLite drivers write: "YYYY-MM-DD", then optionally a
// blank or "T" and "HH:MM[:SS[.fraction]]", then optionally "Z" or
// "+HH:MM"/"-HH:MM" (no offset means UTC). None for anything else.
std::optional<DBTime> ParseDBTime(std::string_view text);

class SQLiteDBHandler : public DBHandlerInterface {
 public:
  // `Log` is the application's logger entry; `DbPath` the database file.
  // `protection` defaults to a DataProtection keyed in the database file's
  // folder; `clock` (kept by the caller, must outlive the handler) gives
  // the current time for setting times and expiry.
  SQLiteDBHandler(utils::Entry log, std::string dbPath,
                  std::shared_ptr<DataProtection> protection = nullptr, Clock* clock = nullptr);
  ~SQLiteDBHandler() override;
  SQLiteDBHandler(const SQLiteDBHandler&) = delete;
  SQLiteDBHandler& operator=(const SQLiteDBHandler&) = delete;

  Status ClearAllSettings() override;
  Status ClearPersistedKeyFragments() override;
  Result<std::vector<DBShare>> GetAllShares() override;
  std::string GetSetting(const std::string& name, const std::string& def) override;
  Result<std::optional<DBShare>> GetShare(const std::string& shareUrl) override;
  Result<std::optional<DBShare>> GetShareByInfoHash(const std::string& infoHash) override;
  Status InitDB() override;
  Status RemoveShare(const std::string& shareUrl) override;
  Status RemoveShareByHash(const std::string& infoHash) override;
  Result<uint64_t> SaveShare(const DBShare& share) override;
  Status SetSetting(const std::string& name, const std::string& value) override;
  Status SetSettingWithExpiration(const std::string& name, const std::string& value,
                                  std::chrono::nanoseconds validity) override;

  // Closes the connection when one is open, giving the close's error; a
  // later operation opens the file again.
  Status Close();

  // The settings row as stored (value unprotected), for inspection; none
  // when no row has the name.
  Result<std::optional<Setting>> GetSettingRow(const std::string& name);

  // The application's logger entry.
  const utils::Entry Log;
  // The database file.
  const std::string DbPath;

 private:
  // The open connection, opening the file first when none is. Requires dbMu.
  Result<sqlite3*> openLocked();
  // openLocked, logging "failed to connect database: %s" on failure.
  Result<sqlite3*> openOrLogLocked();
  Status migrateLocked(sqlite3* db);
  void migrateLegacySharesLocked(sqlite3* db);
  void protectClearValuesLocked(sqlite3* db);
  Status setSettingLocked(const std::string& name, const std::string& value,
                          std::optional<DBTime> expiresAt);
  Result<std::vector<DBShare>> readSharesLocked(sqlite3* db, const std::string& where,
                                                const std::string* arg, bool firstOnly, bool unprotect);
  std::string unprotectOrEmpty(std::string_view stored, std::string_view column,
                               const std::string& shareUrl);

  std::shared_ptr<DataProtection> protection_;
  Clock& clock_;

  std::mutex dbMu;
  // Guarded by dbMu: the open connection, null until first opened.
  sqlite3* db = nullptr;
};

}  // namespace brindlemo::client
