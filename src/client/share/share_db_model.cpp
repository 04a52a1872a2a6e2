/*
 * Moves a share between its live record and its database row, with the record's own JSON form
 * carrying most of the fields. Writing also copies some fields into columns; reading decodes the
 * JSON first and lays the columns over it, so a column wins where both hold a value.
 */
#include "client/share/share_db_model.h"

#include <exception>

#include "utils/json.h"
#include "utils/log.h"

namespace brindlemo::client {

std::optional<DBShare> ShareInfoToDBModel(const ShareInfo& share) {
  std::optional<DBShare> row;
  share.ReadFields([&](const ShareFields& f) {
    std::string info;
    try {
      // ReadFields already holds metaMu here, so calling ToJson would lock it a second time on
      // this thread.
      info = JsonDump(share.ToJsonLocked(f));
    } catch (const std::exception& e) {
      utils::Log().Errorf("Could not marshal share info: {}", e.what());
      return;
    }
    DBShare r;
    r.ID = share.GetDBID();
    r.ShareUrl = f.ShareUrl;
    r.MagnetLink = f.MagnetLink;
    r.FileName = f.FileName;
    r.Info = std::move(info);
    r.InfoHash = f.InfoHash;
    // The JSON form leaves the metainfo out, so only this column carries it.
    r.MetaInfo = f.MetaInfoBencoded;
    r.Created = f.Created;
    r.Left = share.DBLeft();
    r.KeyFragment = f.KeyFragment;
    row = std::move(r);
  });
  return row;
}

std::shared_ptr<ShareInfo> DBModelToShareInfo(const ShareEnv& env, const DBShare& row) {
  auto share = ShareInfo::New(env);
  if (!row.Info.empty()) {
    auto j = JsonParse(row.Info);
    Status st = j ? share->FromJson(*j) : Status(j.error());
    if (!st) {
      utils::Log().Errorf("Could not unmarshal share info: {} {}", st.error().Text(), row.ShareUrl);
      return nullptr;
    }
  }
  share->EditFields([&](ShareFields& f) {
    f.FileName = row.FileName;
    f.MagnetLink = row.MagnetLink;
    f.InfoHash = row.InfoHash;
    f.MetaInfoBencoded = row.MetaInfo;
    f.Created = row.Created;
    // An empty column keeps the value decoded from the JSON.
    if (!row.ShareUrl.empty()) f.ShareUrl = row.ShareUrl;
    if (!row.KeyFragment.empty()) f.KeyFragment = row.KeyFragment;
  });
  share->SetDBID(row.ID);
  share->SetDBLeft(row.Left);
  return share;
}

}  // namespace brindlemo::client
