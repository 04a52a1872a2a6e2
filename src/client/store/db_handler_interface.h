#pragma once
// The database of shares and settings as the rest of the manager sees it:
// the row records of the two tables and the handler interface.
//
// Owned by the application object (one handler per process); any thread may
// call any operation at any time. The handler works in row records only:
// turning a live share record into a `DBShare` and back is the share
// record's business (share_db_model). Row texts handed in and out are clear;
// the handler protects the secret-bearing columns on write and unprotects
// them on read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace brindlemo::client {

// One row of `db_shares`, in column order.
struct DBShare {
  // Row id; 0 means "no row yet" (the database chooses one on insert).
  uint64_t ID = 0;
  // The service's share id. Not unique: lookups take the lowest id.
  std::string ShareUrl;
  std::string MagnetLink;
  std::string FileName;
  // The share record as JSON, clear. Empty when the stored value could not
  // be unprotected (for instance a database copied from another user).
  std::string Info;
  // 40 lower-case hex digits, empty until known.
  std::string InfoHash;
  // Bencoded torrent metainfo (raw bytes), empty until known.
  std::string MetaInfo;
  // Creation time as Unix seconds. A null or empty column reads as the zero
  // date-time, whose Unix seconds are kZeroTimeUnix.
  int64_t Created = kZeroTimeUnix;
  // Last saved count of bytes left to download; none when never saved.
  std::optional<int64_t> Left;
  // The key fragment, clear; empty for a plain share or when the stored
  // value could not be unprotected.
  std::string KeyFragment;

  // Unix seconds of 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroTimeUnix = -62135596800;
};

// One row of `settings`, in column order.
struct Setting {
  uint64_t ID = 0;
  std::string Name;
  // Clear value.
  std::string Value;
  std::chrono::system_clock::time_point UpdatedAt{};
  std::chrono::system_clock::time_point CreatedAt{};
  // End of validity; none for a setting that never expires.
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
};

class DBHandlerInterface {
 public:
  virtual ~DBHandlerInterface() = default;

  // Deletes every setting. A failure is logged and returned.
  virtual Status ClearAllSettings() = 0;
  // Removes the key fragment from every share row (column and JSON).
  // Failures are logged; the first one is returned after the rest ran.
  virtual Status ClearPersistedKeyFragments() = 0;
  // Every share row in ascending id order. An error when the read failed
  // (callers treat that as an empty list).
  virtual Result<std::vector<DBShare>> GetAllShares() = 0;
  // The setting's value, or `def` when it has no row, cannot be unprotected,
  // has expired (expiry strictly before now) or the read failed. Never fails.
  virtual std::string GetSetting(const std::string& name, const std::string& def) = 0;
  // The row with the lowest id whose share URL equals `shareUrl`; none when
  // no row matches; an error when the read failed.
  virtual Result<std::optional<DBShare>> GetShare(const std::string& shareUrl) = 0;
  // Not supported by the database: always none.
  virtual Result<std::optional<DBShare>> GetShareByInfoHash(const std::string& infoHash) = 0;
  // Opens the database and brings its schema up to date. Its error is fatal
  // to the caller: "failed to connect database: ..." when the file cannot
  // be opened, "Could not migrate database: ..." when the schema cannot be
  // made.
  virtual Status InitDB() = 0;
  // Deletes every row of that share URL; no row is no error.
  virtual Status RemoveShare(const std::string& shareUrl) = 0;
  // Not supported by the database: always an error, deletes nothing.
  virtual Status RemoveShareByHash(const std::string& infoHash) = 0;
  // Writes the row: with an id, every column under that id (inserted again
  // when the row is gone); with id 0, a new row. Gives the row's id, which
  // the caller keeps as the share's database id. A failure is logged too.
  virtual Result<uint64_t> SaveShare(const DBShare& share) = 0;
  // Sets a value without expiry; an existing row keeps its created_at and
  // its expiry.
  virtual Status SetSetting(const std::string& name, const std::string& value) = 0;
  // Sets a value valid from now for `validity`; replaces value, updated_at
  // and expiry of an existing row.
  virtual Status SetSettingWithExpiration(const std::string& name, const std::string& value,
                                          std::chrono::nanoseconds validity) = 0;
};

}  // namespace brindlemo::client
