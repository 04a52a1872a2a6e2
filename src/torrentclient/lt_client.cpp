// The engine client: the session, adding torrents and magnet links with
// their storage, closing, the alert thread and the uTP fallback.

#include "torrentclient/lt_client.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session_params.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <filesystem>
#include <random>

#include "torrentclient/dispatching_disk_io.h"
#include "torrentclient/engine_settings.h"
#include "torrentclient/listen_port.h"
#include "torrentclient/lt_addresses.h"
#include "torrentclient/lt_plugin.h"
#include "torrentclient/peer_close.h"
#include "torrentclient/peer_dial.h"
#include "torrentclient/torrent_paths.h"
#include "torrentclient/udp_buffers.h"
#include "utils/log.h"
#include "utils/text.h"
#include "webtorrent/lt_trackers.h"
#include "webtorrent/webtorrent.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

namespace {

using Clock = std::chrono::steady_clock;

// The file is at its final path and no ".part" file is beside it.
bool FinishedUnderFinalName(const std::string& save_path, const std::string& final_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path = fs::path(save_path) / final_path;
  // symlink_status does not follow links, so a symbolic link at the final path does not count as a
  // finished file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  // Only a clear "not found" passes. If the lookup of the ".part" name fails in another way, the
  // type differs and the file counts as unfinished.
  return fs::symlink_status(fs::path(path.string() + ".part"), ec).type() == fs::file_type::not_found;
}

}  // namespace

// Makes a 20-byte BitTorrent peer ID: a fixed 4-byte prefix and 16 random letters or digits.
std::string NewPeerId() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  // sizeof counts the closing NUL: 62 characters give 63, so the highest index drawn is 61 and the
  // NUL is never picked.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kChars)) - 2);
  std::string id = "brnd";
  for (int i = 0; i < 16; ++i) id.push_back(kChars[pick(rd)]);
  return id;
}

// Sets up shared state only; the session and the alert thread come with Start. ClientShared is a
// shared_ptr because each torrent's context holds it too.
LtClient::LtClient(EngineConfig config, std::string peer_id)
    : config_(std::move(config)), peer_id_(std::move(peer_id)) {
  shared_ = std::make_shared<ClientShared>();
  shared_->log = utils::Log().WithField("logger", "torrentclient").WithField("app", config_.app_name);
  shared_->local_peer_id = peer_id_;
  shared_->obfuscate_outgoing = !config_.disable_encryption;
  // With both transports allowed this starts as false: uTP is then switched on by SetOutgoingUtp
  // when a dial needs it. It starts as true only for uTP without TCP.
  shared_->outgoing_utp.store(config_.options.outgoing_utp && !config_.options.outgoing_tcp);
  shared_->close_callbacks = config_.close_callbacks;
  shared_->registry = std::make_shared<StorageRegistry>(config_.options.storage_workers, config_.options.flush_file,
                                                        config_.options.plain_flush_window);
  shared_->store = config_.options.piece_completion;
  log_handler_ = std::make_unique<EngineLogHandler>(shared_->log);
  if (config_.disable_encryption) {
    shared_->log.Debug("Disabling encryption for torrent client as per DISABLE_ENCRYPTION env var");
  }
  if (config_.turn_provider != nullptr) UpdateIceListWithTurnServers(ice_servers_, *config_.turn_provider,
                                                                      config_.options.stun_hosts);
}

// Brings the engine up in a fixed order: session, alert thread, wait for a listening port, then
// WebTorrent. The alert thread must run before the wait, because HandleAlert is what fires
// listening_. WebTorrent comes last, as its bridge reports the port found here.
Status LtClient::Start() {
  lt::session_params params(BuildSettings(config_, peer_id_));
  params.extensions.clear();  // no peer exchange: extensions are listed one by one below
  params.extensions.push_back(std::make_shared<BrSessionPlugin>());
  // The lambda captures its own shared_ptr to the registry, so the disk layer does not depend on
  // this object's lifetime.
  auto registry = shared_->registry;
  params.disk_io_constructor = [registry](lt::io_context& ioc, lt::settings_interface const& s,
                                          lt::counters& c) { return MakeDispatchingDiskIo(ioc, s, c, registry); };
  try {
    ses_ = std::make_unique<lt::session>(std::move(params));
    // The default extensions were cleared above, so metadata exchange, which magnet links need,
    // has to be added by hand.
    ses_->add_extension(&lt::create_ut_metadata_plugin);
    ses_->add_extension(&lt::create_smart_ban_plugin);
  } catch (const std::exception& e) {
    return Error(std::string("starting engine session: ") + e.what());
  }
  alert_thread_ = std::thread([this] { AlertLoop(); });
  // listening_ also fires when enough interfaces have failed, so a finished wait does not yet mean
  // success. The port check below tells the two apart.
  if (!listening_.WaitFor(std::chrono::seconds(10))) {
    std::lock_guard lock(mu_);
    return Error("engine did not start listening" + (listen_error_.empty() ? "" : ": " + listen_error_));
  }
  {
    std::lock_guard lock(mu_);
    if (listen_port_ == 0) return Error("engine could not listen: " + listen_error_);
  }
  if (!config_.disable_webtorrent && config_.webrtc) {
    bridge_engine_ = std::make_unique<LtBridgeEngine>(*this);
    shared_->webtorrent = std::make_shared<webtorrent::WebTorrent>(*bridge_engine_, *config_.webrtc, peer_id_);
  }
  return Ok();
}

// Accepts a whole metainfo file or a bare info dictionary. If the info hash is already known, the
// existing torrent is returned and the storage argument is not used.
Result<std::shared_ptr<Torrent>> LtClient::AddTorrent(std::string_view metainfo, const StorageChoice& storage) {
  lt::error_code ec;
  lt::bdecode_node node = lt::bdecode(lt::span<char const>(metainfo.data(), static_cast<std::ptrdiff_t>(metainfo.size())), ec);
  if (ec) return Error("parsing metainfo: " + ec.message());
  std::string wrapped;
  std::string_view full = metainfo;
  if (node.type() != lt::bdecode_node::dict_t) return Error("parsing metainfo: not a dictionary");
  if (!node.dict_find_dict("info")) {
    // A bare dictionary becomes the value of the 4-byte key "info": "d6:lengthi5ee" turns into
    // "d4:infod6:lengthi5eee". Its bytes stay as they were, so the info hash does too. full only
    // views wrapped, which must therefore outlive it.
    wrapped = "d4:info" + std::string(metainfo) + "e";
    full = wrapped;
  }
  std::shared_ptr<lt::torrent_info> ti;
  try {
    ti = std::make_shared<lt::torrent_info>(lt::span<char const>(full.data(), static_cast<std::ptrdiff_t>(full.size())),
                                            lt::from_span);
  } catch (const std::exception& e) {
    return Error(std::string("parsing metainfo: ") + e.what());
  }
  // Runs before Prepare, so a refused torrent has opened no storage and left nothing in the
  // registry.
  BR_TRY(CheckPlainPaths(*ti));
  InfoHash ih = ToInfoHash(ti->info_hashes().get_best());
  if (auto existing = FindTorrent(ih)) return existing;

  // Done before the engine receives ti. The trackers taken out are kept in the torrent's context,
  // from where the WebTorrent bridge adds them back to its announce list.
  auto ws_trackers = webtorrent::StripWebSocketTrackers(*ti);
  lt::add_torrent_params p;
  p.ti = ti;
  auto setup = Prepare(p, ih, storage, ti.get());
  if (!setup.ok()) return setup.error();
  setup->ctx->ws_trackers = std::move(ws_trackers);
  return AddPrepared(std::move(p), ih, storage, ti, std::move(*setup), "");
}

// Works like AddTorrent but without metadata: Prepare gets no torrent_info, so file names, piece
// records and priorities are not set up here. A link to a known torrent only adds to that torrent.
Result<std::shared_ptr<Torrent>> LtClient::AddMagnet(std::string_view magnet, const StorageChoice& storage) {
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(std::string(magnet), ec);
  if (ec) return Error("parsing magnet link: " + ec.message());
  InfoHash ih = ToInfoHash(p.info_hashes.get_best());
  if (ih.IsZero()) return Error("parsing magnet link: no info hash");
  if (auto existing = FindTorrent(ih)) {
    MergeMagnet(existing, p);
    return existing;
  }
  if (config_.options.drop_local_magnet_addresses) {
    std::erase_if(p.url_seeds, [](const std::string& u) { return UrlPointsAtLocalOnly(u); });
    std::erase_if(p.peers, [](const lt::tcp::endpoint& ep) { return IsLocalOnly(ep.address()); });
  }
  auto ws_trackers = webtorrent::StripWebSocketTrackers(p.trackers, p.tracker_tiers);
  auto setup = Prepare(p, ih, storage, nullptr);
  if (!setup.ok()) return setup.error();
  setup->ctx->ws_trackers = std::move(ws_trackers);
  // Copied out beforehand, since p is moved in the call below and the order in which arguments are
  // evaluated is not fixed.
  std::string name = p.name;
  return AddPrepared(std::move(p), ih, storage, nullptr, std::move(*setup), std::move(name));
}

// The returned shared_ptr keeps the torrent object alive even if another thread removes it from
// the client meanwhile.
std::shared_ptr<Torrent> LtClient::FindTorrent(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  auto it = torrents_.find(ih);
  return it == torrents_.end() ? nullptr : it->second;
}

// Returns a snapshot, so callers can walk it and call into the torrents without holding mu_.
std::vector<std::shared_ptr<Torrent>> LtClient::Torrents() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Torrent>> out;
  for (auto& [ih, t] : torrents_) out.push_back(t);
  return out;
}

void LtClient::SetRelayAddress(const std::string& ip, bool relayed) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return;
  std::lock_guard lock(shared_->relay_mu);
  if (relayed) {
    shared_->relay_addresses.insert(Unmapped(addr));
  } else {
    shared_->relay_addresses.erase(Unmapped(addr));
  }
}

// Zero means that no interface has begun to listen yet; after that it is the first port that did.
int LtClient::ListenPort() const {
  std::lock_guard lock(mu_);
  return listen_port_;
}

// Tears down from the users of the engine to what the engine uses: WebRTC, alert thread, session,
// disk workers, storages, tasks. Removal latches are told last, when nothing of the engine is
// left. A second call returns at once, without waiting for the first to finish.
Status LtClient::Close() {
  std::map<InfoHash, std::shared_ptr<LtTorrent>> torrents;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    // Taking the whole map means that a Remove from here on finds no entry and returns, leaving
    // the teardown to this method.
    torrents.swap(torrents_);
  }
  // WebRTC first: its bridge calls into the engine.
  if (shared_->webtorrent) shared_->webtorrent->Close();
  // Set before the alert is posted, so the woken loop sees it. Otherwise the loop could go back to
  // waiting.
  stop_alerts_ = true;
  // Any alert wakes the alert thread out of its wait.
  if (ses_) ses_->post_session_stats();
  // The loop uses ses_ and alerts that the session owns, so it must have ended before the session
  // goes.
  if (alert_thread_.joinable()) alert_thread_.join();
  if (ses_) {
    // abort() hands back a proxy whose destruction waits for the session's
    // end; tracker stop announces are bounded by stop_tracker_timeout.
    lt::session_proxy proxy = ses_->abort();
    // The torrents are marked closed while proxy is still in scope, which is before the wait for
    // the session's end.
    ses_.reset();
    for (auto& [ih, t] : torrents) t->MarkClosed();
  } else {
    for (auto& [ih, t] : torrents) t->MarkClosed();
  }
  // Every piece that passed has been handed to its storage now.
  shared_->registry->Pool().Stop();
  // The engine may end without releasing a storage: closing it writes the
  // records of the pieces it wrote (a second close is harmless).
  for (auto& [ih, t] : torrents) {
    if (auto st = shared_->registry->Opened(ih)) (void)st->Close();
  }
  // Finished before the latches below are told that the engine has ended.
  shared_->JoinTasks();
  for (auto& [ih, t] : torrents) t->ctx()->removal->EngineEnded();
  // Torrents removed just before: the engine that held them has ended too.
  std::vector<std::weak_ptr<RemovalLatch>> removing;
  {
    std::lock_guard lock(mu_);
    removing.swap(removing_);
  }
  for (auto& w : removing) {
    // A latch that nobody holds any more has no one waiting on it and is skipped.
    if (auto latch = w.lock()) latch->EngineEnded();
  }
  return Ok();
}

// Takes the torrent out of the maps first, then out of WebTorrent, the session and the registry.
// The maps decide who does the work: of two concurrent calls only the one that finds the entry
// goes on.
void LtClient::Remove(const std::shared_ptr<LtTorrent>& t) {
  {
    std::lock_guard lock(mu_);
    auto it = torrents_.find(t->GetInfoHash());
    // The same info hash may have been added again since. Comparing the object keeps a stale
    // torrent from removing its successor.
    if (it == torrents_.end() || it->second != t) return;
    torrents_.erase(it);
    by_handle_.erase(t->handle());
  }
  if (shared_->webtorrent) shared_->webtorrent->RemoveTorrent(RawInfoHash(t->GetInfoHash()));
  // The engine throws on a handle that is no longer valid. The steps below must run even then, or
  // the registry entry and the latch would be left behind.
  try {
    if (ses_) {
      ses_->remove_torrent(t->handle());
      // A call that waits for the network thread, which has then run the
      // removal: no storage of the torrent opens after this.
      (void)ses_->is_paused();
    }
  } catch (...) {
  }
  // Has to follow the wait above, because the engine's disk layer works through this registry.
  shared_->registry->Forget(t->GetInfoHash());
  t->ctx()->removal->RemovedFromSession();
  {
    std::lock_guard lock(mu_);
    // Each removal also clears out expired entries, so the list does not grow with every torrent
    // ever removed. Close later tells the remaining latches that the engine has ended.
    std::erase_if(removing_, [](const std::weak_ptr<RemovalLatch>& w) { return w.expired(); });
    removing_.push_back(t->ctx()->removal);
  }
  t->MarkClosed();
}

// Only queues the dial, from whatever thread calls. The alert thread makes it in StartUtpDials,
// because the uTP switch and the fallback state are used there without a lock. It may wait for
// about one round of AlertLoop, 200 ms when no alerts come.
void LtClient::DialOverUtp(lt::torrent_handle h, const lt::tcp::endpoint& ep) {
  {
    std::lock_guard lock(utp_dials_mu_);
    utp_dials_.emplace_back(std::move(h), ep);
  }
}

// Fills p and the torrent's context and registers the storage under the info hash, without
// touching the session. ti is null for a magnet link, and all work on pieces and files is then
// skipped.
Result<LtClient::Prepared> LtClient::Prepare(lt::add_torrent_params& p, const InfoHash& ih,
                                             const StorageChoice& storage, const lt::torrent_info* ti) {
  Prepared out;
  out.ctx = std::make_shared<TorrentContext>();
  out.ctx->ih = ih;
  out.ctx->client = shared_;
  // libtorrent sets both flags by default. Cleared, the torrent starts at once and stays out of
  // the engine's own queueing.
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  p.max_connections = 200;
  if (config_.options.torrent_upload_limit > 0) p.upload_limit = config_.options.torrent_upload_limit;
  // A raw pointer, so the engine does not own the context. It stays valid through the shared_ptr
  // that AddPrepared hands to the LtTorrent.
  p.userdata = lt::client_data_t(out.ctx.get());

  const StorageChoice* choice = &storage;
  // File storage without a base directory stands for the configured default, which may itself be a
  // custom storage.
  if (auto* fs = std::get_if<FileStorage>(&storage); fs && fs->base_dir.empty()) choice = &config_.default_storage;
  std::shared_ptr<TorrentStorage> opened;
  if (auto* custom = std::get_if<std::shared_ptr<StorageClient>>(choice)) {
    if (!*custom) return Error("adding torrent: no storage given");
    out.ctx->custom_storage = true;
    // With metadata at hand the storage is opened now, so that its completed pieces can be asked
    // for below. A magnet link has no geometry yet and only registers its storage client.
    if (ti != nullptr) {
      auto o = (*custom)->OpenTorrent(GeometryOf(ti->files(), ti->info_hashes().get_best()));
      if (!o.ok()) return Wrap("opening storage", o.error());
      opened = *o;
      shared_->registry->SetOpened(ih, opened);
    }
    shared_->registry->Register(ih, *custom);
    p.save_path = ".";
  } else {
    const auto& fs = std::get<FileStorage>(*choice);
    if (fs.base_dir.empty()) return Error("path is empty");
    // The root name must be a single path component. ".." or "a/b" could otherwise lead out of the
    // base directory or into a deeper one.
    if (fs.root_name == "." || fs.root_name == ".." || fs.root_name.find('/') != std::string::npos) {
      return Error("adding torrent: unsafe root name " + fs.root_name);
    }
    out.ctx->root_name = fs.root_name;
    p.save_path = fs.base_dir;
    out.part_files = fs.part_files;
    out.read_only = fs.read_only;
    shared_->registry->SetReadOnly(ih, fs.read_only);
  }

  if (ti != nullptr) {
    int n = ti->num_pieces();
    // Starts with every piece missing, and stays so when there is no record or the record cannot
    // be read.
    std::vector<bool> have(static_cast<size_t>(n), false);
    if (opened) {
      // A caller's storage knows its own pieces (a seed generates them all).
      for (int i = 0; i < n; ++i) {
        auto c = opened->Completion(i);
        // An error or an unknown state counts as missing, so only a definite "complete" is passed
        // on to the engine.
        have[static_cast<size_t>(i)] = c.ok() && c->known && c->complete;
      }
    } else if (shared_->store) {
      auto stored = shared_->store->CompletePieces(ih, n);
      if (stored.ok()) have = std::move(*stored);
    }
    int count = static_cast<int>(std::count(have.begin(), have.end(), true));
    if (out.read_only && count == 0) {
      // An uploader's files on first add: taken as complete and checked
      // lazily before each piece is first sent.
      p.flags |= lt::torrent_flags::seed_mode;
      have.assign(static_cast<size_t>(n), true);
    } else {
      p.have_pieces.resize(n, false);
      for (int i = 0; i < n; ++i) {
        if (have[static_cast<size_t>(i)]) p.have_pieces.set_bit(lt::piece_index_t{i});
      }
      // The bitfield is taken as given, without first checking the files on disk against it.
      p.flags |= lt::torrent_flags::no_verify_files;
    }
    // The LtTorrent starts from the same piece state that the engine is given.
    out.written = have;
    const auto& files = ti->files();
    out.final_named.assign(static_cast<std::size_t>(files.num_files()), false);
    // A torrent named "-" keeps no folder of its own.
    for (lt::file_index_t i{0}; i < files.end_file(); ++i) {
      std::string final_path = FinalFilePath(files, i, out.ctx->root_name);
      // With 7 of 10 pieces recorded, files start out under a ".part" name; with all 10 they keep
      // their plain names. A custom storage does its own naming, so it gets no suffix.
      bool part = out.part_files && !out.ctx->custom_storage && count < n;
      const auto pieces = FilePieces(files, i);
      // Records and disk must agree: no piece of the file is missing, the final name exists and no
      // ".part" lies beside it. The range test leaves out files that cover no piece, for which
      // "none missing" would say nothing.
      if (part && !files.pad_file_at(i) && pieces.first <= pieces.second && MissingPieces(have, pieces) == 0 &&
          FinishedUnderFinalName(p.save_path, final_path)) {
        // A file that came whole before the download stopped took its
        // final name then, once flushed; it keeps it.
        part = false;
        out.final_named[static_cast<std::size_t>(static_cast<int>(i))] = true;
      }
      if (part) {
        p.renamed_files[i] = final_path + ".part";
      } else if (final_path != files.file_path(i)) {
        p.renamed_files[i] = final_path;
      }
    }
    if (!out.read_only && count < n) {
      // Nothing is fetched until the owner asks (DownloadAll or priorities).
      // Piece priorities, not file priorities: a file at priority 0 sends
      // its pieces to libtorrent's own part file, which we do not use.
      p.piece_priorities.assign(static_cast<size_t>(n), lt::dont_download);
    }
  }
  // In upload mode the engine requests no pieces, so nothing is downloaded into read-only files.
  // This holds for magnet links too.
  if (out.read_only) p.flags |= lt::torrent_flags::upload_mode;
  return out;
}

// Hands the prepared torrent to the session and registers it. add_mu_ lets one add through at a
// time, so two callers who both missed the torrent earlier cannot add it twice. mu_ is taken only
// briefly, so lookups are not held up while add_torrent waits for the engine.
Result<std::shared_ptr<Torrent>> LtClient::AddPrepared(lt::add_torrent_params p, const InfoHash& ih,
                                                       const StorageChoice& storage,
                                                       std::shared_ptr<lt::torrent_info const> ti, Prepared prep,
                                                       std::string magnet_name) {
  std::lock_guard add_lock(add_mu_);
  if (auto existing = FindTorrent(ih)) return existing;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("adding torrent: client is closed");
  }
  // Set before the session gets the torrent, since the engine's disk layer may turn to the
  // registry as soon as it is added.
  shared_->registry->SetRemovalLatch(ih, prep.ctx->removal);
  lt::error_code ec;
  lt::torrent_handle h = ses_->add_torrent(std::move(p), ec);
  if (ec) {
    // Undoes the registration made by Prepare, as no torrent will use it.
    shared_->registry->Forget(ih);
    return Error("adding torrent: " + ec.message());
  }
  auto t = std::make_shared<LtTorrent>(h, prep.ctx, ti, prep.part_files, prep.read_only, std::move(prep.written),
                                       std::move(prep.final_named),
                                       std::move(magnet_name));
  prep.ctx->torrent = t;
  // The client's maps own the torrent, so a strong pointer back would keep both alive for good.
  t->set_client(weak_from_this());
  {
    std::lock_guard lock(mu_);
    // Both maps change under one lock, so lookups by hash and by handle agree. Alerts find the
    // torrent from here on.
    torrents_[ih] = t;
    by_handle_[h] = t;
  }
  t->Start();
  if (shared_->webtorrent) shared_->webtorrent->AddTorrent(RawInfoHash(ih));
  // A magnet torrent's metadata can arrive before the torrent is
  // registered above; its alert then found no torrent. Catch up.
  if (!ti) t->Resync();
  return std::shared_ptr<Torrent>(t);
}

// Adds a repeated link's trackers and peers to the running torrent. All of its trackers go into a
// single tier, whatever tiers the link gave them.
void LtClient::MergeMagnet(const std::shared_ptr<Torrent>& t, const lt::add_torrent_params& p) {
  std::vector<std::vector<std::string>> tiers;
  if (!p.trackers.empty()) tiers.push_back(p.trackers);
  (void)t->AddTrackers(tiers);
  std::vector<PeerAddress> peers;
  for (const auto& ep : p.peers) {
    // AddMagnet comes here before its own filter has run, so the rule is applied again.
    if (config_.options.drop_local_magnet_addresses && IsLocalOnly(ep.address())) continue;
    peers.push_back(PeerAddress{ep.address().to_string(), ep.port(), "", "", false});
  }
  t->AddPeers(peers);
}

// Gives null for a torrent already removed or not registered yet; callers must check.
std::shared_ptr<LtTorrent> LtClient::ByHandle(const lt::torrent_handle& h) {
  std::lock_guard lock(mu_);
  auto it = by_handle_.find(h);
  return it == by_handle_.end() ? nullptr : it->second;
}

// The one place that takes alerts from the session. Popped alerts belong to the session and are
// valid only until the next pop_alerts, so each batch is handled in full first. The 200 ms limit
// makes the uTP work below run even when the engine is silent.
void LtClient::AlertLoop() {
  std::vector<lt::alert*> alerts;
  while (!stop_alerts_) {
    ses_->wait_for_alert(std::chrono::milliseconds(200));
    alerts.clear();
    ses_->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      // Caught for each alert, so one failure neither ends the thread nor loses the rest of the
      // batch.
      try {
        HandleAlert(a);
      } catch (const std::exception& e) {
        shared_->log.Errorf("handling engine alert {}: {}", a->what(), e.what());
      }
    }
    StartUtpDials();
    // Turns off uTP that a fallback or a relayed peer had switched on, once no dial wants it any
    // more.
    if (outgoing_utp_on_ && !utp_fallback_.UtpWanted(Clock::now())) SetOutgoingUtp(false);
  }
}

void LtClient::LogAlert(const std::string& kind, const std::string& event, const std::string& msg, EngineLevel level) {
  EngineLogRecord r;
  r.text = config_.app_name + ": " + msg;
  r.level = level;
  r.names = {kind, event};
  log_handler_->Handle(r);
}

// Sends each alert to its handler, on the alert thread. Log and peer alerts are tested first
// because several of them are torrent alerts too, and would otherwise be caught by the general
// branch. That branch does not return, so a torrent's error both reaches the torrent and is logged
// at the end.
void LtClient::HandleAlert(lt::alert* a) {
  if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
    if (NetworkName(ls->socket_type) == "utp") {
      const int n = SizeUdpSocketBuffers(ls->port, kUdpSocketBufferBytes);
      shared_->log.Debugf("sized the buffers of {} UDP socket(s) on port {}", n, ls->port);
    }
    {
      std::lock_guard lock(mu_);
      // The first success sets the published port; later interfaces do not change it.
      if (listen_port_ == 0) listen_port_ = ls->port;
    }
    listening_.Fire();
    return;
  }
  if (auto* lf = lt::alert_cast<lt::listen_failed_alert>(a)) {
    {
      std::lock_guard lock(mu_);
      listen_error_ = lf->message();
    }
    shared_->log.Warnf("engine listen failed: {}", lf->message());
    // Another interface may still succeed; give it a moment.
    listen_failures_++;
    // With two listen addresses the wait in Start ends at the fourth failure. Start then finds no
    // port and reports the last message kept above.
    if (listen_failures_ >= static_cast<int>(config_.options.listen_addresses.size()) * 2) listening_.Fire();
    return;
  }
  if (lt::alert_cast<lt::alerts_dropped_alert>(a)) {
    shared_->log.Warnf("engine dropped alerts: {}", a->message());
    // Any change may have been among the lost alerts, so every torrent catches up by itself. The
    // list is copied first so that mu_ is not held while they do.
    std::vector<std::shared_ptr<LtTorrent>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [ih, t] : torrents_) all.push_back(t);
    }
    for (auto& t : all) t->Resync();
    return;
  }
  if (auto* pl = lt::alert_cast<lt::peer_log_alert>(a)) {
    LogAlert("peer", pl->event_type, pl->message(), EngineLevel::kDebug);
    return;
  }
  if (auto* tl = lt::alert_cast<lt::torrent_log_alert>(a)) {
    std::string msg = tl->log_message();
    LogAlert("torrent", EventNameOf(msg), tl->message(), EngineLevel::kDebug);
    return;
  }
  if (auto* sl = lt::alert_cast<lt::log_alert>(a)) {
    std::string msg = sl->log_message();
    LogAlert("session", EventNameOf(msg), msg, EngineLevel::kDebug);
    return;
  }
  if (auto* pd = lt::alert_cast<lt::peer_disconnected_alert>(a)) {
    OnPeerClosed(*pd);
    return;
  }
  if (auto* pc = lt::alert_cast<lt::peer_connect_alert>(a)) {
    if (pc->direction == lt::peer_connect_alert::direction_t::out && NetworkName(pc->socket_type) == "utp") {
      utp_fallback_.UtpDialStarted(EndpointText(pc->endpoint));
    }
    return;
  }
  if (auto* ta = dynamic_cast<lt::torrent_alert*>(a)) {
    auto t = ByHandle(ta->handle);
    if (lt::alert_cast<lt::metadata_received_alert>(a)) {
      if (t) t->OnMetadata();
    } else if (auto* fr = lt::alert_cast<lt::file_renamed_alert>(a)) {
      if (t) t->OnFileRenamed(static_cast<int>(fr->index), true, "");
    } else if (auto* ff = lt::alert_cast<lt::file_rename_failed_alert>(a)) {
      if (t) t->OnFileRenamed(static_cast<int>(ff->index), false, ff->error.message());
    } else if (lt::alert_cast<lt::torrent_checked_alert>(a)) {
      // Passes the time the alert was posted, which can be earlier than the time it is handled.
      if (t) t->OnChecked(a->timestamp());
    } else if (auto* hf = lt::alert_cast<lt::hash_failed_alert>(a)) {
      // A piece the program wrote itself (WritePiece) that fails its
      // check is reported here; its waiters must hear of it.
      if (t) t->NotifyPieceChange(static_cast<int>(hf->piece_index));
    } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
      if (t) t->SetFailure(Error("engine error: " + te->error.message()));
    }
  }
  if (a->category() & lt::alert_category::error) {
    LogAlert("alert", a->what(), a->message(), EngineLevel::kWarning);
  } else if (a->category() & lt::alert_category::performance_warning) {
    LogAlert("alert", a->what(), a->message(), EngineLevel::kWarning);
  }
}

// Logs the end of a connection by who caused it. Only a failed TCP dial leads to a uTP attempt; a
// failed uTP dial does not, so the two cannot go round in a loop.
void LtClient::OnPeerClosed(const lt::peer_disconnected_alert& pd) {
  const PeerClose close = DescribePeerClose(pd.error, pd.op, pd.reason);
  auto entry = shared_->log.WithField("peer_id", HexString(std::string_view(pd.pid.data(), pd.pid.size())))
                   .WithField("network", NetworkName(pd.socket_type))
                   .WithField("remote_addr", EndpointText(pd.endpoint));
  if (auto t = ByHandle(pd.handle)) entry = entry.WithField("info_hash", t->GetInfoHash().Hex());
  entry = entry.WithField("reason", close.reason).WithField("event", "peer_closed");
  if (close.by_us) {
    entry.Info("Closed peer connection");
  } else if (close.dial_failed) {
    entry.Debug("Peer connection attempt failed");
    if (NetworkName(pd.socket_type) == "tcp") TryUtpFallback(pd);
  } else {
    entry.Debug("Peer connection ended by the other side");
  }
}

// Tries a peer again over uTP after TCP failed, if both transports are allowed and the peer is not
// marked as TCP only. The fallback state has the last word through TcpDialFailed.
void LtClient::TryUtpFallback(const lt::peer_disconnected_alert& pd) {
  if (!config_.options.outgoing_tcp || !config_.options.outgoing_utp) return;
  // A refusal is an answer from the remote end rather than a lost or blocked attempt, so uTP is
  // not tried.
  if (pd.error == boost::asio::error::connection_refused) return;
  const std::string ep = EndpointText(pd.endpoint);
  auto t = ByHandle(pd.handle);
  if (!t || t->TcpOnlyPeer(ep)) return;
  if (!utp_fallback_.TcpDialFailed(ep, Clock::now())) return;
  shared_->log.WithField("remote_addr", ep).Debug("TCP dial failed; trying the peer over uTP");
  // Must come before connect_peer: with outgoing uTP off, the engine would not use it for this
  // peer.
  SetOutgoingUtp(true);
  // The torrent may have left the engine since the alert was posted, and its handle then throws.
  // There is nothing left to dial for.
  try {
    pd.handle.connect_peer(pd.endpoint, {}, lt::pex_utp | lt::pex_encryption);
  } catch (...) {
  }
}

void LtClient::StartUtpDials() {
  std::vector<std::pair<lt::torrent_handle, lt::tcp::endpoint>> dials;
  {
    std::lock_guard lock(utp_dials_mu_);
    // Swapped out so that DialOverUtp can go on queueing while these dials are made.
    dials.swap(utp_dials_);
  }
  for (auto& [h, ep] : dials) {
    if (!config_.options.outgoing_utp) {
      shared_->log.WithField("remote_addr", EndpointText(ep)).Warn("Not dialling a relayed peer: outgoing uTP is off");
      continue;
    }
    // Without outgoing TCP, outgoing uTP is always on.
    if (config_.options.outgoing_tcp) {
      // Recorded with the time before uTP goes on. AlertLoop asks this state whether uTP is still
      // wanted, and would otherwise switch it off again in the same round.
      utp_fallback_.UtpDialWanted(EndpointText(ep), Clock::now());
      SetOutgoingUtp(true);
    }
    (void)DialPeer(h, ep, {}, lt::pex_utp | lt::pex_encryption);
  }
}

// Runs on the alert thread, so outgoing_utp_on_ needs no lock; the stored copy in shared_ is there
// for other threads. The early return avoids applying unchanged settings.
void LtClient::SetOutgoingUtp(bool on) {
  if (on == outgoing_utp_on_) return;
  outgoing_utp_on_ = on;
  shared_->outgoing_utp.store(on);
  lt::settings_pack s;
  s.set_bool(lt::settings_pack::enable_outgoing_utp, on);
  ses_->apply_settings(std::move(s));
}

// Shorthand that fills an EngineConfig. Settings without a parameter here keep that type's
// defaults.
Result<std::shared_ptr<Client>> CreateTorrentClient(const std::string& peer_id, int listen_port,
                                                    const std::string& app_name, bool engine_debug,
                                                    TurnConfigProvider* turn_provider, bool disable_webtorrent,
                                                    bool disable_dht, bool disable_encryption,
                                                    StorageChoice default_storage,
                                                    std::vector<PeerCloseCallback> close_callbacks,
                                                    std::shared_ptr<PieceCompletionStore> piece_completion) {
  EngineConfig c;
  c.peer_id = peer_id;
  c.listen_port = listen_port;
  c.app_name = app_name;
  c.engine_debug = engine_debug;
  c.turn_provider = turn_provider;
  c.disable_webtorrent = disable_webtorrent;
  c.disable_dht = disable_dht;
  c.disable_encryption = disable_encryption;
  c.default_storage = std::move(default_storage);
  c.close_callbacks = std::move(close_callbacks);
  c.options.piece_completion = std::move(piece_completion);
  return CreateTorrentClient(std::move(c));
}

// Any other implementation of Client gives an empty list.
std::vector<IceServer> EngineIceServers(const Client& client) {
  if (auto* c = dynamic_cast<const LtClient*>(&client)) return c->IceServers();
  return {};
}

// Picks the peer ID and port, then builds and starts the client. If no common port is found, the
// port stays 0 and starting goes on with a warning.
Result<std::shared_ptr<Client>> CreateTorrentClient(EngineConfig config) {
  std::string peer_id = config.peer_id.empty() ? NewPeerId() : config.peer_id;
  if (config.listen_port == 0) {
    // One port for every interface, so the port we publish accepts at
    // whichever of our addresses a peer learns.
    auto port = ChooseListenPort(config.options.listen_addresses);
    if (port.ok()) {
      config.listen_port = *port;
    } else {
      utils::Log().WithError(port.error()).Warn("engine listens on a port per interface");
    }
  }
  // The client must be owned by a shared_ptr, since AddPrepared hands out weak_from_this. If Start
  // fails, this pointer is the last one and the client is destroyed on return.
  auto client = std::make_shared<LtClient>(std::move(config), peer_id);
  BR_TRY(client->Start());
  return std::shared_ptr<Client>(client);
}

}  // namespace brindlemo::torrentclient
