#pragma once
// The conversion between a live share record and its database row, and the
// adapter that lets a share write its row through the database handler.
// Plain functions; safe from any thread (they take the share's locks).

#include <memory>
#include <optional>

#include "client/share/share_info.h"
#include "client/share/share_lifecycle.h"
#include "client/store/db_handler_interface.h"

namespace brindlemo::client {

// The row of a share: the JSON form (with the key fragment and the file path
// as the record holds them) in `Info`, and the columns beside it. Taken
// under the share's metadata lock for reading, then its tracker-parameters
// and bytes-left locks. None (after an error line on the process logger)
// when the JSON cannot be made.
std::optional<DBShare> ShareInfoToDBModel(const ShareInfo& share);

// A stopped record from a row, bound to `env`: the JSON first, then the
// columns over it (file name, magnet link, info hash, metainfo, id and
// creation time always; the share URL and key fragment only when not empty;
// the saved bytes-left count). Null (after an error line on the process
// logger) when the JSON does not decode.
std::shared_ptr<ShareInfo> DBModelToShareInfo(const ShareEnv& env, const DBShare& row);

// A ShareStore over the application's database handler. The handler is
// owned by the application and outlives the store.
class DBShareStore : public ShareStore {
 public:
  explicit DBShareStore(DBHandlerInterface& db) : db_(db) {}
  Result<uint64_t> SaveShare(const DBShare& row) override { return db_.SaveShare(row); }

 private:
  DBHandlerInterface& db_;
};

}  // namespace brindlemo::client
