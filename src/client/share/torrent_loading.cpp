/*
 * Brings shares to life in the torrent engine and supplies the small parsers this needs. A share
 * with saved metainfo goes through LoadTorrentInfo; one that has only a link, or not even that,
 * goes through magnetLoop, which asks the server for the link and retries. Both paths pick storage
 * with StorageForShare, plain or encrypted, add the torrent, and start a task that waits for the
 * torrent's info before downloadContents requests pieces. Tasks run on threads the host owns and
 * end through the host's stop_, the share's own stop signal or the torrent closing. mu_ guards the
 * magnet sources and the set of reported completions, while tasksMu_ guards the threads.
 */
#include "client/share/torrent_loading.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <libtorrent/bdecode.hpp>

#include <filesystem>
#include <limits>

#include "client/share/share_host_app.h"
#include "client/store/storage_layout.h"
#include "cryptostorage/crypto_storage.h"
#include "cryptostorage/dir_store.h"
#include "cryptostorage/scan_directory.h"
#include "e2ee/manifest.h"
#include "utils/files.h"
#include "utils/tasks.h"
#include "utils/text.h"

namespace brindlemo::client {

namespace fs = std::filesystem;
using torrentclient::StorageChoice;
using torrentclient::Torrent;

namespace {

// The folder that holds a path ("." for a bare name), as path.Dir does.
std::string DirOf(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Gives -1 for a character that is no hex digit, which PercentDecode uses to recognise a broken
// escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "a%3Ab+c" to "a:b c". An escape that is cut short or has bad digits is not an error: its
// characters are copied as they stand, so "50%" stays "50%".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// 32 base32 characters of a btih to 40 hex digits.
std::optional<std::string> Base32ToHex(std::string_view b32) {
  std::string raw;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : b32) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // Each character adds 5 bits, and a byte is taken from the top once 8 are pending. Bits
    // already taken stay in acc and are shifted out in time; the mask keeps them out of later
    // bytes.
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      raw.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // 32 characters of 5 bits are 160 bits, exactly the 20 bytes of an info hash.
  if (raw.size() != 20) return std::nullopt;
  return torrentclient::InfoHash::FromBytes(raw).Hex();
}

}  // namespace

// ---- Small formats ----

std::string Base64Std(std::string_view raw) {
  // Each group of up to 3 bytes becomes 4 characters, and the extra one is for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1. The resize below drops the NUL again.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> FromBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return Error("illegal base64 data: length " + std::to_string(text.size()));
  std::string out(3 * (text.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error("illegal base64 data");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  // "TWE=" decodes to 3 counted bytes, and its one padding character brings that down to the 2
  // real ones.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Items without "=" and unknown keys are skipped, and the order of items is free. Only values are
// percent-decoded, after the split at "&", so an encoded "&" inside a value does not cut it in
// two.
Result<MagnetParts> ParseMagnetLink(const std::string& link) {
  constexpr std::string_view kPrefix = "magnet:?";
  if (link.compare(0, kPrefix.size(), kPrefix) != 0) return Error("not a magnet link: " + Quote(link));
  MagnetParts m;
  std::vector<std::string> as;
  std::string_view rest = std::string_view(link).substr(kPrefix.size());
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(item.substr(0, eq));
    std::string value = PercentDecode(item.substr(eq + 1));
    if (key == "xt") {
      constexpr std::string_view kBtih = "urn:btih:";
      // A link may carry other kinds of xt beside the btih one, so a foreign kind is passed over.
      // The link fails further down only if no btih was found at all.
      if (value.compare(0, kBtih.size(), kBtih) != 0) continue;
      std::string h = value.substr(kBtih.size());
      if (h.size() == 40) {
        auto ih = torrentclient::InfoHash::FromHex(h);
        if (!ih.ok()) return Wrap("parsing magnet link info hash", ih.error());
        // The hash is written back through the InfoHash type, as in the base32 case, so both
        // spellings of one hash end up as the same text. MagnetSources relies on that text as its
        // key.
        m.InfoHash = ih->Hex();
      } else if (h.size() == 32) {
        auto hex = Base32ToHex(h);
        if (!hex) return Error("parsing magnet link: bad base32 info hash");
        m.InfoHash = *hex;
      } else {
        return Error("parsing magnet link: info hash of " + std::to_string(h.size()) + " characters");
      }
    } else if (key == "dn") {
      m.DisplayName = value;
    } else if (key == "tr" || key.rfind("tr.", 0) == 0) {
      m.Trackers.push_back(value);
    } else if (key == "ws") {
      m.WebSeeds.push_back(value);
    } else if (key == "xs") {
      m.Sources.push_back(value);
    } else if (key == "as") {
      as.push_back(value);
    } else if (key == "x.pe") {
      m.PeerAddresses.push_back(value);
    }
  }
  if (m.InfoHash.empty()) return Error("parsing magnet link: missing info hash");
  // The "as" entries go behind all "xs" entries, wherever they stood in the link.
  m.Sources.insert(m.Sources.end(), as.begin(), as.end());
  return m;
}

// The result owns copies of its bytes, because the decoded nodes only point into the input. A
// dictionary without "info" is no error here; InfoBytes stays empty and the caller has to check
// it.
Result<ParsedMetaInfo> ParseMetaInfo(std::string_view bencoded) {
  lt::error_code ec;
  lt::bdecode_node node =
      lt::bdecode(lt::span<char const>(bencoded.data(), static_cast<std::ptrdiff_t>(bencoded.size())), ec);
  if (ec) return Error("bdecode: " + ec.message());
  if (node.type() != lt::bdecode_node::dict_t) return Error("metainfo is not a dictionary");
  ParsedMetaInfo out;
  if (auto info = node.dict_find_dict("info")) {
    // The section is taken byte for byte rather than encoded anew, since the info hash is computed
    // over exactly these bytes.
    auto section = info.data_section();
    out.InfoBytes.assign(section.data(), static_cast<size_t>(section.size()));
  }
  if (auto list = node.dict_find_list("announce-list")) {
    for (int i = 0; i < list.list_size(); ++i) {
      auto tierNode = list.list_at(i);
      // Malformed tiers and entries are dropped one by one, so a bad tracker list does not cost
      // the share its metainfo.
      if (tierNode.type() != lt::bdecode_node::list_t) continue;
      std::vector<std::string> tier;
      for (int j = 0; j < tierNode.list_size(); ++j) {
        auto url = tierNode.list_at(j);
        if (url.type() == lt::bdecode_node::string_t) tier.emplace_back(url.string_value());
      }
      if (!tier.empty()) out.AnnounceList.push_back(std::move(tier));
    }
  }
  return out;
}

// ---- The host ----

void ShareHost::ReportingService::DownloadFinished(const std::string& infoHash) {
  // The server call comes first, so WaitCompletionReported sees the hash only once that call has
  // returned.
  ServerShareService::DownloadFinished(infoHash);
  std::shared_ptr<Notification> signal;
  {
    std::lock_guard lock(host_.mu_);
    host_.reported_.insert(infoHash);
    // A notification serves one round: waiters hold the old one, which is fired below after the
    // lock is released, and later waiters pick up the fresh one.
    signal = std::exchange(host_.reportedSignal_, std::make_shared<Notification>());
  }
  signal->Fire();
}

ShareHost::ShareHost(ShareHostDeps deps) : deps_(std::move(deps)) {
  if (deps_.DB) store_ = std::make_unique<DBShareStore>(*deps_.DB);
  if (deps_.Server) service_ = std::make_unique<ReportingService>(*deps_.Server, *this);
}

ShareHost::~ShareHost() {
  // Has to fire before the join, because tasks that wait on stop_ would otherwise keep the
  // destructor blocked.
  stop_.Fire();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  JoinAll(tasks);
}

void ShareHost::Go(std::function<void()> body) {
  std::lock_guard lock(tasksMu_);
  // Finished tasks are not joined until the host ends; there are few per share.
  tasks_.emplace_back([this, body = std::move(body)]() mutable {
    // An exception that left the thread's function would end the whole process, so it is logged
    // here instead.
    try {
      body();
    } catch (const std::exception& e) {
      deps_.Log.Errorf("share task failed: {}", e.what());
    } catch (...) {
      deps_.Log.Error("share task failed");
    }
    // Lets go of what the task captured, often a share, as soon as it has run rather than leaving
    // that to the thread's own cleanup.
    body = nullptr;
  });
}

ShareEnv ShareHost::NewShareEnv() {
  ShareEnv env;
  if (deps_.App) {
    // The application's row store writes a row only while its share is
    // registered.
    env = deps_.App->NewShareEnv();
  } else {
    env.store = store_.get();
  }
  // Log, service and app are set after the branch, so the host's own values replace whatever the
  // application's environment brought along.
  env.Log = deps_.Log;
  env.service = service_.get();
  env.app = this;
  return env;
}

std::shared_ptr<ShareInfo> ShareHost::NewShare() { return ShareInfo::New(NewShareEnv()); }

torrentclient::Client* ShareHost::Engine() { return deps_.Engine ? deps_.Engine() : nullptr; }

WaitGroup& ShareHost::GracefulShutdownWG() { return deps_.App ? deps_.App->GracefulShutdownWG() : ownWG_; }

// A PeerId function among the dependencies wins over the engine; with neither, the id is empty.
std::string ShareHost::PeerId() {
  if (deps_.PeerId) return deps_.PeerId();
  auto* engine = Engine();
  return engine ? engine->PeerId() : "";
}

// For callers that cannot go on without an engine. The loading paths below use Engine() and handle
// null themselves.
torrentclient::Client& ShareHost::GetTorrentClient() {
  auto* engine = Engine();
  if (!engine) deps_.Log.Panic("no engine client");
  return *engine;
}

std::vector<std::string> ShareHost::GetTrackerUrls() {
  return deps_.TrackerUrls ? deps_.TrackerUrls() : std::vector<std::string>{};
}

Result<StorageChoice> ShareHost::GetStorageForSeed(const std::string& folder) {
  if (!deps_.Layout) return Error("no storage layout");
  return deps_.Layout->GetStorageForSeed(folder);
}

Status ShareHost::StoreTorrentInfo(ShareInfo& share) {
  if (!deps_.Layout) return Error("no storage layout");
  auto torrent = share.GetTorrent();
  return deps_.Layout->StoreTorrentInfo(share.GetInfoHash(), torrent.get(), share.Log(), share.GetFileName());
}

// ---- Registry ----

void ShareHost::AddSharedFile(const std::shared_ptr<ShareInfo>& share) {
  if (deps_.App) deps_.App->AddSharedFile(share);
}

// Without an application there is no registry, so the share is started and saved right here.
void ShareHost::RegisterFile(const std::shared_ptr<ShareInfo>& share) {
  if (deps_.App) {
    deps_.App->RegisterFile(share);
    return;
  }
  share->Start();
  share->SaveToDb();
}

// Compares the objects, not just the ids: a share replaced by another one under the same id no
// longer counts as registered. Without an application every share does.
bool ShareHost::IsRegistered(const std::shared_ptr<ShareInfo>& share) const {
  if (!deps_.App) return true;
  return deps_.App->GetSharedFile(share->GetShareUrl()) == share;
}

void ShareHost::DropSharedFile(const std::string& shareId) {
  if (deps_.App) deps_.App->DropSharedFile(shareId);
}

std::shared_ptr<ShareInfo> ShareHost::GetShare(const std::string& shareId) const {
  return deps_.App ? deps_.App->GetSharedFile(shareId) : nullptr;
}

bool ShareHost::OtherShareHolds(const std::string& infoHash, const ShareInfo* except) const {
  // Shares whose hash is not known yet would all match an empty one, so an empty hash is held by
  // nobody.
  if (!deps_.App || infoHash.empty()) return false;
  for (const auto& share : deps_.App->GetAllSharedFiles()) {
    if (share.get() == except) continue;
    if (share->GetInfoHash() == infoHash) return true;
  }
  return false;
}

// Only builds the shares; RestartShares registers them. A failed query is logged and gives an
// empty list, the same result as having no database.
std::vector<std::shared_ptr<ShareInfo>> ShareHost::LoadRecordedShares() {
  std::vector<std::shared_ptr<ShareInfo>> out;
  if (!deps_.DB) return out;
  auto rows = deps_.DB->GetAllShares();
  if (!rows.ok()) {
    deps_.Log.Errorf("Could not load shares from database: {}", rows.error().Text());
    return out;
  }
  const ShareEnv env = NewShareEnv();
  for (const auto& row : *rows) {
    auto share = DBModelToShareInfo(env, row);
    if (!share) continue;  // a row that cannot be read does not stop the others
    if (share->GetShareUrl().empty()) {
      deps_.Log.Warnf("skipping a recorded share without share id (row {})", row.ID);
      continue;
    }
    out.push_back(std::move(share));
  }
  return out;
}

void ShareHost::RestartShares() {
  for (auto& share : LoadRecordedShares()) {
    deps_.Log.Debugf("Restarting share {}", share->GetShareUrl());
    RegisterFile(share);
  }
}

// ---- Storage ----

Result<StorageChoice> ShareHost::StorageForShare(const std::shared_ptr<ShareInfo>& share, const std::string& folder,
                                                 bool seeding, std::string_view infoBytes) {
  if (!deps_.Layout) return Error("no storage layout");
  ShareMeta m = share->Meta();
  if (!m.IsEncrypted) {
    // seeding matters only for plain shares. An encrypted one goes by IsUploader instead, inside
    // cryptoStorageForShare.
    auto storage = seeding ? deps_.Layout->GetStorageForSeed(folder) : deps_.Layout->GetStorageForDownloading(folder);
    // The data lies under the share's own path, which for a download may be
    // a free name other than the torrent's ("name (1).ext").
    if (auto* fs = storage.ok() ? std::get_if<torrentclient::FileStorage>(&*storage) : nullptr;
        fs && !m.FilePath.empty()) {
      fs->root_name = std::filesystem::path(m.FilePath).filename().string();
    }
    return storage;
  }
  if (!share->GetKeyFragment().empty()) {
    auto storage = cryptoStorageForShare(share, folder, infoBytes);
    if (!storage.ok()) {
      deps_.Log.Errorf("Could not build crypto storage for encrypted share {}: {}", m.ShareUrl,
                       storage.error().Text());
      return storage.error();
    }
    return StorageChoice(*storage);
  }
  // An encrypted share without its key ends in an error and never falls back to plain file
  // storage.
  return Error(fmt::format(
      "share {} is encrypted but no key fragment is available \u2014 the full share link (including the part after "
      "#) is required",
      m.ShareUrl));
}

// Gathers the storage's settings: key, place of the plaintext, piece hashes if known, the
// completion store, and the secrets saved by an earlier run. deps_.Layout must be set, which
// StorageForShare has checked before calling.
Result<std::shared_ptr<torrentclient::StorageClient>> ShareHost::cryptoStorageForShare(
    const std::shared_ptr<ShareInfo>& share, const std::string& folder, std::string_view infoBytes) {
  ShareMeta m = share->Meta();
  auto key = DecodeKeyFragment(share->GetKeyFragment());
  if (!key.ok()) return key.error();
  if (key->size() != 32) return Error(fmt::format("key fragment is {} bytes, expected 32", key->size()));

  cryptostorage::Config cfg;
  cfg.Key.assign(key->begin(), key->end());
  std::string plainPath = !m.FilePath.empty() ? m.FilePath : folder + "/" + m.FileName;
  const std::string downloadPath = plainPath;  // the share's own place, maybe a free name
  if (m.IsDirectory) {
    // A folder needs its list of files. The uploader makes it by scanning the source, a downloader
    // reuses the saved one, and a first download has to learn it from the data.
    if (m.IsUploader()) {
      auto scan = cryptostorage::ScanDirectory(m.FilePath);
      if (!scan.ok()) return Wrap("scanning directory for seed", scan.error());
      auto store = cryptostorage::NewDirStoreForSeed(m.FilePath, scan->ManifestBytes, scan->Entries);
      if (!store.ok()) return store.error();
      cfg.Plaintext = *store;
    } else if (std::string manifest = share->GetManifest(); !manifest.empty()) {
      auto bytes = FromBase64Std(manifest);
      if (!bytes.ok()) return Wrap("decoding persisted dir manifest", bytes.error());
      e2ee::Bytes mb(bytes->begin(), bytes->end());
      auto entries = e2ee::ParseDirectoryManifest(mb, static_cast<int64_t>(mb.size()));
      if (!entries.ok()) return Wrap("parsing persisted dir manifest", entries.error());
      auto store = cryptostorage::NewDirStoreForDownload(downloadPath, mb, *entries);
      if (!store.ok()) return store.error();
      cfg.Plaintext = *store;
    } else {
      auto store = cryptostorage::NewDirStoreForDownload(downloadPath);
      if (!store.ok()) return store.error();
      // A weak pointer, so that the callback does not keep the share alive; if the share is gone,
      // the manifest is dropped.
      std::weak_ptr<ShareInfo> weak = share;
      (*store)->OnManifestLearned([weak](const e2ee::Bytes& manifest, const std::vector<e2ee::ManifestEntry>&) {
        auto s = weak.lock();
        if (!s) return;
        // Saving it sends the next start into the branch above. In this run it also ends the
        // ordered fetching in downloadContents, which polls GetManifest.
        s->SetManifest(Base64Std(e2ee::AsText(manifest)));
        s->SaveToDb();
      });
      cfg.Plaintext = *store;
    }
    // For a folder, cfg.Plaintext says where the data lies, so the single-file path is left empty.
    plainPath.clear();
  }
  cfg.PlaintextPath = plainPath;
  // The uploader's plaintext is the user's own source data, and seeding must not write to it.
  cfg.ReadOnlyPlaintext = m.IsUploader();
  // Empty on the magnet path, where the torrent's info has yet to arrive; LoadTorrentInfo passes
  // the real bytes.
  if (!infoBytes.empty()) {
    auto hashes = cryptostorage::PieceHashesFromMetainfo(e2ee::AsBytes(infoBytes));
    if (!hashes.ok()) return Wrap("reading piece hashes", hashes.error());
    cfg.PieceHashes = std::move(*hashes);
  }
  auto pc = deps_.Layout->PieceCompletion();
  if (!pc.ok()) return pc.error();
  cfg.PieceCompletion = *pc;
  cfg.Log = deps_.Log.WithField("share", m.ShareUrl);
  if (std::string nonce = share->GetBaseNonce(); !nonce.empty()) {
    auto raw = FromBase64Std(nonce);
    if (!raw.ok()) {
      // A damaged nonce does not stop the build: BaseNonce stays unset and the storage is made
      // without it. The piece-0 slot below is treated the same way.
      deps_.Log.Warnf("ignoring corrupt persisted base nonce for {}: {}", m.ShareUrl, raw.error().Text());
    } else {
      cfg.BaseNonce = cryptostorage::Bytes(raw->begin(), raw->end());
    }
  }
  if (std::string slot = share->GetPiece0Slot(); !slot.empty()) {
    auto raw = FromBase64Std(slot);
    if (!raw.ok()) {
      deps_.Log.Warnf("ignoring corrupt persisted piece-0 slot for {}: {}", m.ShareUrl, raw.error().Text());
    } else {
      cfg.Piece0Slot = cryptostorage::Bytes(raw->begin(), raw->end());
    }
  }
  std::weak_ptr<ShareInfo> weak = share;
  cfg.OnSecretsLearned = [weak](const cryptostorage::Bytes& nonce, const cryptostorage::Bytes& slot) {
    auto s = weak.lock();
    if (!s) return;
    // Nonce and slot are handed over in one call so that they stay a pair, then saved for the two
    // reads above at the next start.
    s->SetBaseNonceAndSlot(Base64Std(e2ee::AsText(nonce)), Base64Std(e2ee::AsText(slot)));
    s->SaveToDb();
  };
  auto storage = cryptostorage::New(std::move(cfg));
  if (!storage.ok()) return storage.error();
  return std::shared_ptr<torrentclient::StorageClient>(*storage);
}

// ---- Loading from metainfo ----

void ShareHost::LoadTorrentInfo(const std::shared_ptr<ShareInfo>& share) {
  // A share made in this run is bound before it starts; adding it again
  // would only build a second storage the engine never uses.
  if (share->GetTorrent()) return;
  ShareMeta m = share->Meta();
  std::string bencoded = share->GetMetaInfoBencoded();
  deps_.Log.Debugf("Loading torrent info for {} {}", m.InfoHash, fmt::ptr(share.get()));
  std::optional<ParsedMetaInfo> meta;
  // The share's own metainfo has priority over the file in the layout. If it is there but cannot
  // be parsed, the file is not tried, and loading ends at the check for empty info below.
  if (!bencoded.empty()) {
    auto parsed = ParseMetaInfo(bencoded);
    if (!parsed.ok()) {
      deps_.Log.Errorf("Error while reading metainfo {}: {}", bencoded, parsed.error().Text());
    } else {
      deps_.Log.Debug("read metadata!!! *metainfo.MetaInfo");
      meta = std::move(*parsed);
    }
  } else {
    if (!deps_.Layout) return;
    auto file = deps_.Layout->GetTorrentMetaInfo(m.InfoHash);
    if (!file.ok()) {
      deps_.Log.Errorf("getting torrent info: {}", file.error().Text());
      return;
    }
    auto parsed = ParseMetaInfo(*file);
    if (!parsed.ok()) {
      deps_.Log.Errorf("getting torrent info: {}", parsed.error().Text());
      return;
    }
    meta = std::move(*parsed);
  }
  if (!meta || meta->InfoBytes.empty()) {
    deps_.Log.Warnf("Could not load metadata: {}", meta ? "*metainfo.MetaInfo" : "<nil>");
    return;
  }

  // Only a starting value, since a Result must hold something; both branches replace it.
  Result<StorageChoice> storage = Error("no storage");
  if (!m.FilePath.empty()) {
    // The folder comes from the recorded path: "/data/a.bin" gives "/data". The uploader flag then
    // picks seed or download storage.
    storage = StorageForShare(share, DirOf(m.FilePath), m.IsUploader(), meta->InfoBytes);
  } else {
    std::string dir = deps_.DownloadDir ? deps_.DownloadDir() : "";
    // Must run before GetFilePath is read below, because it settles the path of a share that has
    // none. A refused name fails the share rather than just leaving it unloaded.
    if (auto st = share->SetDownloadDir(dir); !st.ok()) {
      deps_.Log.Errorf("getting storage: {}", st.error().Text());
      share->Fail(Wrap("refusing the share's file name", st.error()));
      return;
    }
    storage = StorageForShare(share, DirOf(share->GetFilePath()), false, meta->InfoBytes);
  }
  if (!storage.ok()) {
    deps_.Log.Errorf("getting storage: {}", storage.error().Text());
    return;
  }
  auto* engine = Engine();
  if (!engine) {
    deps_.Log.Error("adding torrent: no engine client");
    return;
  }
  auto torrent = engine->AddTorrent(meta->InfoBytes, *storage);
  if (!torrent.ok()) {
    deps_.Log.Errorf("adding torrent: {}", torrent.error().Text());
    return;
  }
  for (const auto& tier : meta->AnnounceList) {
    // Each tier is added by its own call, so a refused one is logged and the rest still get in.
    if (auto st = (*torrent)->AddTrackers({tier}); !st.ok()) {
      deps_.Log.Errorf("setting trackers: {}", st.error().Text());
    }
  }
  auto t = *torrent;
  // Set before the task starts: it reads what is left through the share's
  // torrent, and without one a complete share would count as incomplete.
  share->SetTorrent(t);
  auto stop = share->OnStop();
  Go([this, share, t, stop] {
    // Index 2 is the torrent's info; the host's or the share's stop ends the task without touching
    // the content.
    if (WaitAny({&stop_, stop.get(), &t->GotInfo()}) != 2) return;
    // A share that is already complete when it is loaded skips InformServerOnComplete.
    if (int64_t left = share->Left(); left > 0) {
      deps_.Log.Infof("Share still has {} left", left);
      share->InformServerOnComplete();
    }
    downloadContents(share, t);
  });
  deps_.Log.Debugf("Loaded torrent info: {} {}", m.FilePath, fmt::ptr(share.get()));
}

// ---- Magnet polling ----

void ShareHost::StartMagnetPollingLoop(const std::shared_ptr<ShareInfo>& share) {
  auto stop = share->OnStop();
  Go([this, share, stop] { magnetLoop(share, stop); });
}

// Runs until the share has a torrent, a stop fires, or an error that waiting cannot cure. A
// missing link, an engine that is not up and most uploader errors are retried after
// MagnetPollPeriod.
void ShareHost::magnetLoop(const std::shared_ptr<ShareInfo>& share, const std::shared_ptr<Notification>& stop) {
  // The first pass runs at once, the next ones a period apart.
  auto waitNext = [&]() -> bool {
    int got = WaitAnyFor({stop.get(), &stop_}, deps_.MagnetPollPeriod);
    // A negative result means the period ran out with no stop signal, so the loop goes round
    // again.
    if (got < 0) return true;
    deps_.Log.Debug("StartMagnetPollingLoop: Stopping ");
    return false;
  };
  for (;;) {
    ShareMeta m = share->Meta();
    if (m.MagnetLink.empty()) {
      if (!deps_.Server) {
        deps_.Log.Error("Could not get magnet link: no service client");
      } else {
        auto link = deps_.Server->GetMagnetLink(m.ShareUrl);
        if (!link.ok()) {
          deps_.Log.Errorf("Could not get magnet link: {}", link.error().Text());
        } else if (!link->empty()) {
          share->SetMagnetLinkIfEmpty(*link);
          // m is a copy, so it is read again. If the share got a link in the meantime, that one
          // may be kept instead of the one just fetched.
          m = share->Meta();
        } else {
          deps_.Log.Error("Got empty magnet link");
        }
      }
    }
    if (m.MagnetLink.empty()) {
      if (!waitNext()) return;
      continue;
    }
    if (!share->GetTorrent()) {
      // Waiting brings no key, so the loop ends instead of polling on.
      if (m.IsEncrypted && share->GetKeyFragment().empty() && deps_.EncryptedShareRequiresKey) {
        deps_.Log.Errorf(
            "encrypted share {} has no key fragment; cannot build storage to (re-)seed \u2014 stopping the "
            "magnet-polling loop",
            m.ShareUrl);
        return;
      }
      // An uploader's data stays where it is; only a download goes to the
      // download folder.
      if (!m.IsUploader()) {
        if (auto st = share->SetDownloadDir(deps_.DownloadDir ? deps_.DownloadDir() : ""); !st.ok()) {
          // The name was refused; asking again gives the same answer.
          deps_.Log.Errorf("Could not add magnet link: {}", st.error().Text());
          share->Fail(Wrap("refusing the share's file name", st.error()));
          return;
        }
      }
      // The path is read from the share again rather than from m, which was copied before
      // SetDownloadDir could change it.
      auto torrent = createTorrentFromMagnet(share, m.MagnetLink, share->GetFilePath());
      if (!torrent.ok()) {
        // A download's storage, key or link that is refused stays refused;
        // only an engine that is not up yet is worth another try.
        if (!m.IsUploader() && Engine() != nullptr) {
          deps_.Log.Errorf("Could not add magnet link: {}", torrent.error().Text());
          share->Fail(torrent.error());
          return;
        }
        // For an uploader only missing source data is final; its other failures are tried again
        // after the wait.
        if (m.IsUploader() && IsNotExist(torrent.error())) {
          deps_.Log.Errorf(
              "Could not add magnet link for {} \u2014 source data is gone, stopping the magnet-polling loop: {}",
              m.ShareUrl, torrent.error().Text());
          return;
        }
        deps_.Log.Errorf("Could not add magnet link: {}", torrent.error().Text());
        if (!waitNext()) return;
        continue;
      }
      auto t = *torrent;
      Go([this, share, t, stop] {
        if (WaitAny({&stop_, stop.get(), &t->GotInfo()}) != 2) return;
        // Stores the metainfo before the content starts, so a later start can load the share
        // through LoadTorrentInfo without fetching the info from peers again.
        SetMetaDataField(*share, *t);
        share->SaveToDb();
        downloadContents(share, t);
      });
      share->SetTorrent(t);
      if (!m.IsUploader()) {
        auto left = share->DBLeft();
        // A recorded zero means the data was complete in an earlier run, so no new start is
        // reported. With no record, or say 500 bytes left, it is.
        if (!left || *left != 0) {
          std::string ih = t->GetInfoHash().Hex();
          // The report runs as a task of its own, so a slow server does not hold up discovery and
          // the save below.
          if (deps_.Server) Go([this, ih] { deps_.Server->DownloadStarted(ih); });
        } else {
          deps_.Log.Debug("share already complete; not reporting download_started");
        }
      }
    }
    startDiscovery(share);
    deps_.Log.Infof("Download started for {}", share->GetFileName());
    share->SaveToDb();
    return;
  }
}

void ShareHost::startDiscovery(const std::shared_ptr<ShareInfo>& share) {
  if (deps_.StartPeerDiscovery) deps_.StartPeerDiscovery(share);
}

Result<std::shared_ptr<Torrent>> ShareHost::createTorrentFromMagnet(const std::shared_ptr<ShareInfo>& share,
                                                                    const std::string& magnet,
                                                                    const std::string& filePath) {
  // No info bytes are passed, since a magnet link does not carry them, so an encrypted storage
  // starts without piece hashes.
  auto storage = StorageForShare(share, DirOf(filePath), share->IsUploader());
  if (!storage.ok()) {
    deps_.Log.Errorf("getting storage: {}", storage.error().Text());
    return storage.error();
  }
  // The engine reads the link itself. This parse refuses a bad link before the engine sees it and
  // yields the sources that are kept below.
  auto parts = ParseMagnetLink(magnet);
  if (!parts.ok()) {
    deps_.Log.Errorf("parsing magnet link: {}", parts.error().Text());
    return parts.error();
  }
  auto* engine = Engine();
  if (!engine) return Error("no engine client");
  // The engine merges the link's trackers, web seeds and peer addresses.
  auto torrent = engine->AddMagnet(magnet, *storage);
  if (!torrent.ok()) {
    deps_.Log.Errorf("setting trackers: {}", torrent.error().Text());
    return torrent.error();
  }
  if (!parts->Sources.empty()) {
    std::lock_guard lock(mu_);
    sources_[parts->InfoHash] = parts->Sources;
  }
  return torrent;
}

// Records the data's modification time after a check. If the time cannot be read, the share keeps
// its old value and nothing is saved.
void ShareHost::NoteDataChecked(const std::shared_ptr<ShareInfo>& share) {
  const std::string path = share->GetFilePath();
  auto mtime = utils::GetLastModificationTime(path);
  if (!mtime.ok()) {
    deps_.Log.Warnf("data checked, but its modification time cannot be read: {}", mtime.error().Text());
    return;
  }
  share->SetLastModified(*mtime);
  share->SaveToDb();
}

// Returns a copy made under the lock, empty for an unknown hash. The key must be spelled as
// ParseMagnetLink writes it.
std::vector<std::string> ShareHost::MagnetSources(const std::string& infoHash) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(infoHash);
  return it == sources_.end() ? std::vector<std::string>{} : it->second;
}

void ShareHost::SetMetaDataField(ShareInfo& share, Torrent& torrent) {
  auto meta = torrent.MetaInfo();
  if (!meta.ok()) {
    deps_.Log.Errorf("Could not marshal info: {}", meta.error().Text());
    return;
  }
  share.SetMetaInfoBencoded(*meta);
}

// ---- Content ----

void ShareHost::downloadContents(const std::shared_ptr<ShareInfo>& share, const std::shared_ptr<Torrent>& torrent) {
  if (deps_.CloudHTTPDownload) deps_.CloudHTTPDownload(share, torrent);
  std::unique_ptr<torrentclient::PieceStateSubscription> sub;
  if (share->GetIsEncrypted() && deps_.EncryptedShareRequiresKey && torrent->NumPieces() > 0) {
    // Subscribed before the priority is raised, so that a change to piece 0 right after it is not
    // missed.
    sub = torrent->SubscribePieceStateChanges();
    // Piece 0 carries the decryption parameters every other piece needs.
    torrent->SetPiecePriority(0, torrentclient::PiecePriority::kNow);
    if (!waitForPiece(*torrent, *sub, 0, [] { return false; })) return;
  }
  if (torrent->Closed().HasFired()) return;
  torrent->DownloadAll();
  // No subscription means the share was not held back for piece 0, and a single encrypted file
  // needs nothing beyond it.
  if (!sub || !share->Meta().IsDirectory) return;
  // A folder's list of files can reach past piece 0, and until all of it
  // arrived every other piece waits in a spill file, to be placed at the
  // end. Its pieces come first, in order.
  auto learned = [&] { return !share->GetManifest().empty(); };
  // Ends as soon as the manifest is known, even in the middle of a piece, because waitForPiece
  // checks learned as well.
  for (int piece = 1; piece < torrent->NumPieces() && !learned(); ++piece) {
    torrent->SetPiecePriority(piece, torrentclient::PiecePriority::kNow);
    if (!waitForPiece(*torrent, *sub, piece, learned)) return;
  }
}

// True once the piece is complete or enough() says so; false when the torrent closes, the host
// stops or the subscription ends. Callers stop their work on false.
bool ShareHost::waitForPiece(Torrent& torrent, torrentclient::PieceStateSubscription& sub, int piece,
                             const std::function<bool()>& enough) {
  while (!torrent.PieceComplete(piece) && !enough()) {
    int got = WaitAny({&torrent.Closed(), &sub.Changes(), &stop_});
    if (got != 1) return false;
    // The change only serves as a wake-up and may concern another piece; the loop condition asks
    // the torrent for the actual state.
    auto change = sub.Changes().TryReceive();
    if (!change && sub.Changes().Ready()) return false;  // the subscription ended
  }
  return true;
}

bool ShareHost::WaitCompletionReported(const std::string& infoHash, std::chrono::milliseconds timeout) {
  // One fixed deadline for all rounds, so wake-ups for other hashes do not stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<Notification> signal;
    {
      std::lock_guard lock(mu_);
      if (reported_.count(infoHash)) return true;
      // Taken under the same lock as the lookup. A report that comes later must replace this very
      // signal and fire it, so none slips in between the check and the wait.
      signal = reportedSignal_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    WaitAnyFor({signal.get()}, deadline - now);
  }
}

}  // namespace brindlemo::client
