#pragma once
// Where a share's data and metadata live on disk: the one piece-completion
// store of the process, the metainfo files in the `torrents` folder, plain
// file storage for downloading and seeding, and the key fragment encoding.
//
// Owned by the application object (one per manager). Every operation is
// safe from any thread; the store is opened once, at the first request.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torrentclient/engine.h"
#include "torrentclient/storage.h"
#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::client {

// The piece-completion store's folder: the data folder itself for "live",
// else the data folder joined with "piece-completion-<env>".
std::string PieceCompletionDir(const std::string& data_dir, const std::string& env_name);

// The 32-byte data key as URL-safe base64 without "=" (43 characters).
std::string EncodeKeyFragment(std::string_view key);
// Decodes a key fragment; errors "decoding key fragment: ..." and
// "key fragment is N bytes, expected 32".
Result<std::string> DecodeKeyFragment(std::string_view fragment);

class StorageLayout {
 public:
  StorageLayout(std::string data_dir, std::string env_name, utils::Entry log);

  // The store, or the error of its one opening attempt.
  Result<std::shared_ptr<torrentclient::PieceCompletionStore>> PieceCompletion();
  // Closes the store when it was opened.
  Status closePieceCompletion();
  // The folder the store lives in (PieceCompletionDir of this layout).
  std::string PieceCompletionFolder() const { return PieceCompletionDir(data_dir_, env_name_); }

  // data_dir + "/torrents", created (0700) on every call; "" when it cannot be.
  std::string TorrentFolder();
  std::string GetTorrentFilePath(const std::string& info_hash_hex);
  // The metainfo bytes of a share, or "torrent file not found: <path>".
  Result<std::string> GetTorrentMetaInfo(const std::string& info_hash_hex);
  // Writes the torrent's metainfo to its file (mode 0600).
  Status StoreTorrentInfo(const std::string& info_hash_hex, const torrentclient::Torrent* torrent,
                          const utils::Entry& share_log, const std::string& file_name);

  // Plain file storage rooted at `folder`; incomplete files carry ".part".
  Result<torrentclient::StorageChoice> GetStorageForDownloading(const std::string& folder);
  // Plain file storage over an uploader's own files (never written).
  Result<torrentclient::StorageChoice> GetStorageForSeed(const std::string& folder);

 private:
  Result<torrentclient::StorageChoice> getStorage(const std::string& folder, bool part_files, bool read_only);

  const std::string data_dir_;
  const std::string env_name_;
  utils::Entry log_;

  std::once_flag pieceCompletionOnce_;
  // Written once under pieceCompletionOnce_, read-only afterwards.
  std::shared_ptr<torrentclient::PieceCompletionStore> pieceCompletion_;
  std::optional<Error> pieceCompletionErr_;
};

}  // namespace brindlemo::client
