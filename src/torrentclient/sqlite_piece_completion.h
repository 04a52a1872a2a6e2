#pragma once
// The piece-completion store on SQLite: one table keyed by info hash and
// piece index, every write committed before it returns. One store per
// process (the application opens it once); safe from any thread.

#include <memory>
#include <string>

#include "torrentclient/storage.h"
#include "utils/result.h"

namespace brindlemo::torrentclient {

// The store's file inside its folder.
inline constexpr const char* kPieceCompletionFileName = ".torrent.bolt.db";

// Opens (creating when missing) the store in `dir`/".torrent.bolt.db".
Result<std::shared_ptr<PieceCompletionStore>> OpenSqlitePieceCompletion(const std::string& dir);

}  // namespace brindlemo::torrentclient
