/*
 * Tracks one torrent of the libtorrent session: which pieces are written, when the download counts
 * as complete, and what its peers and trackers are. Metadata comes with the constructor or later
 * through OnMetadata. OnPieceWritten then updates written_, and once no piece is left
 * MaybeCompleteLocked starts the flushes and the renames from ".part" that come before complete_
 * fires. Torrent state sits under mu_; the token, source and tracker records shared with the
 * plugin sit under ctx_->mu. Methods ending in Locked collect follow-up work, which their callers
 * run after releasing mu_.
 */
#include "torrentclient/lt_torrent.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "torrentclient/dispatching_disk_io.h"
#include "torrentclient/lt_addresses.h"
#include "torrentclient/lt_client.h"
#include "torrentclient/lt_hooks.h"
#include "torrentclient/peer_dial.h"
#include "torrentclient/piece_records.h"
#include "torrentclient/torrent_paths.h"
#include "webtorrent/webtorrent.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

namespace {

using Clock = TorrentContext::Clock;

}  // namespace

class LtSubscription final : public PieceStateSubscription {
 public:
  Channel<int>& Changes() override { return ch_; }
  ~LtSubscription() override { ch_.Close(); }

 private:
  friend class LtTorrent;
  // Holds up to 4096 piece numbers. NotifyPieceChange ignores a failed send, so a slow reader can
  // miss numbers and must reread the torrent's state rather than add up what it receives.
  Channel<int> ch_{4096};
};

// Gives the hash as raw bytes, not hex. The length is passed along because the bytes may include
// zeros, which would cut a C string short.
std::string RawInfoHash(const InfoHash& ih) {
  return std::string(reinterpret_cast<const char*>(ih.bytes.data()), ih.bytes.size());
}

LtTorrent::LtTorrent(lt::torrent_handle h, std::shared_ptr<TorrentContext> ctx,
                     std::shared_ptr<lt::torrent_info const> ti, bool part_files, bool read_only,
                     std::vector<bool> initially_written, std::vector<bool> final_named, std::string magnet_name)
    : h_(std::move(h)),
      ctx_(std::move(ctx)),
      part_files_(part_files),
      read_only_(read_only),
      magnet_name_(std::move(magnet_name)) {
  // Runs without mu_: no other thread can reach the object during construction. Completion is left
  // to Start, because MaybeCompleteLocked may call shared_from_this, which needs a shared_ptr that
  // already owns the torrent.
  if (ti) SetInfoLocked(std::move(ti), std::move(initially_written), final_named);
}

// Completes a torrent that had all its pieces when its metadata became known, since no later piece
// report would do it. Does nothing before the metadata; OnMetadata calls it again then.
void LtTorrent::Start() {
  if (got_info_.HasFired()) {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(mu_);
      after = MaybeCompleteLocked();
    }
    // Run without mu_, because these actions flush files and take mu_ themselves.
    for (auto& f : after) f();
  }
}

std::string LtTorrent::Name() const {
  std::lock_guard lock(mu_);
  if (ti_) return ti_->name();
  return magnet_name_;
}

std::optional<Error> LtTorrent::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// Without metadata the size is unknown, so the largest int64 is returned and a caller cannot
// mistake the torrent for a finished one. Plain files use the engine's count; custom storage, or
// an engine call that throws, falls back to adding up the pieces not marked in written_.
int64_t LtTorrent::BytesMissing() const {
  std::shared_ptr<lt::torrent_info const> ti;
  {
    std::lock_guard lock(mu_);
    ti = ti_;
  }
  if (!ti) return std::numeric_limits<int64_t>::max();
  try {
    // A caller's storage may hold passed pieces back: only what it wrote counts.
    if (!ctx_->custom_storage) {
      auto st = h_.status({});
      return std::max<int64_t>(0, ti->total_size() - st.total_done);
    }
  } catch (...) {
  }
  {
    std::lock_guard lock(mu_);
    int64_t missing = 0;
    for (int i = 0; i < ti->num_pieces(); ++i) {
      // Asks for each piece's own size because the last may be shorter: 250 bytes in pieces of 100
      // with only piece 0 written gives 100 + 50 = 150 missing.
      if (!written_[static_cast<size_t>(i)]) missing += ti->piece_size(lt::piece_index_t{i});
    }
    return missing;
  }
}

int64_t LtTorrent::TotalLength() const {
  std::lock_guard lock(mu_);
  return ti_ ? ti_->total_size() : 0;
}

int LtTorrent::NumPieces() const {
  std::lock_guard lock(mu_);
  return ti_ ? ti_->num_pieces() : 0;
}

int LtTorrent::PieceLength() const {
  std::lock_guard lock(mu_);
  return ti_ ? ti_->piece_length() : 0;
}

int LtTorrent::NumCompletedPieces() const {
  try {
    if (!ctx_->custom_storage) return h_.status({}).num_pieces;
  } catch (...) {
  }
  {
    std::lock_guard lock(mu_);
    // Reached for custom storage, where a passed piece may still be held back, and when the engine
    // no longer knows the torrent.
    return written_count_;
  }
}

bool LtTorrent::PieceComplete(int piece) const {
  {
    // Passed its check: the engine counts it as had only once its writes
    // have landed, which can come after the pass is reported.
    std::lock_guard lock(mu_);
    if (piece >= 0 && static_cast<size_t>(piece) < written_.size() && written_[static_cast<size_t>(piece)]) {
      return true;
    }
  }
  try {
    // Also asked for numbers outside written_, such as any piece before the metadata is here.
    return h_.have_piece(lt::piece_index_t{piece});
  } catch (...) {
    return false;
  }
}

// Merges the engine's current figures into last_stats_. If the engine throws, the byte counters
// keep the highest values seen, while the peer count is simply replaced by the latest one.
PayloadStats LtTorrent::Stats() const {
  PayloadStats s;
  try {
    auto st = h_.status({});
    s.bytes_read_data = st.total_payload_download;
    s.bytes_written_data = st.total_payload_upload;
    s.connected_peers = st.num_peers;
  } catch (...) {
  }
  std::lock_guard lock(mu_);
  // Counters never go down, also across a pause.
  last_stats_.bytes_read_data = std::max(last_stats_.bytes_read_data, s.bytes_read_data);
  last_stats_.bytes_written_data = std::max(last_stats_.bytes_written_data, s.bytes_written_data);
  last_stats_.connected_peers = s.connected_peers;
  return last_stats_;
}

std::vector<PeerInfo> LtTorrent::Peers() const {
  std::vector<lt::peer_info> raw;
  try {
    h_.get_peer_info(raw);
  } catch (...) {
    return {};
  }
  std::vector<PeerInfo> out;
  // Guards sources and received_tokens, which AddPeers and the peer plugin fill. It is taken after
  // the engine call, so the plugin is not kept waiting on it meanwhile.
  std::lock_guard lock(ctx_->mu);
  for (const auto& pi : raw) {
    // Only connections past the handshake: before it there is no peer id.
    if (pi.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
    PeerInfo p;
    p.peer_id.assign(pi.pid.data(), pi.pid.size());
    p.transport = (pi.flags & lt::peer_info::utp_socket) ? "utp" : "tcp";
    p.ip = pi.ip.address().to_string();
    p.port = pi.ip.port();
    p.incoming = !(pi.flags & lt::peer_info::local_connection);
    // The key must be the same EndpointText form that AddPeers stored. Peers the engine found by
    // itself or that dialled in have no entry and keep the default source.
    auto src = ctx_->sources.find(EndpointText(pi.ip));
    if (src != ctx_->sources.end()) p.source = src->second;
    p.pieces.resize(static_cast<size_t>(pi.pieces.size()));
    for (int i = 0; i < pi.pieces.size(); ++i) p.pieces[static_cast<size_t>(i)] = pi.pieces[lt::piece_index_t{i}];
    // Tokens are stored under the raw peer id bytes, not hex, just as p.peer_id holds them.
    auto tok = ctx_->received_tokens.find(p.peer_id);
    if (tok != ctx_->received_tokens.end()) p.cloud_token = tok->second;
    p.payload_downloaded = pi.total_download;
    p.payload_uploaded = pi.total_upload;
    p.download_rate = pi.payload_down_speed;
    p.upload_rate = pi.payload_up_speed;
    out.push_back(std::move(p));
  }
  return out;
}

void LtTorrent::SetPiecePriority(int piece, PiecePriority priority) {
  lt::download_priority_t prio = lt::default_priority;
  switch (priority) {
    case PiecePriority::kNone: prio = lt::dont_download; break;
    case PiecePriority::kNormal: prio = lt::default_priority; break;
    // libtorrent priorities run from 0 to 7 with 4 as the default, so 6 ranks above normal pieces
    // and below the top priority used for kNow.
    case PiecePriority::kHigh: prio = lt::download_priority_t{6}; break;
    case PiecePriority::kNow: prio = lt::top_priority; break;
  }
  try {
    h_.piece_priority(lt::piece_index_t{piece}, prio);
  } catch (...) {
  }
}

// Resets both file and piece priorities, so earlier choices made through SetPiecePriority are
// lost. Does nothing before the metadata, as the numbers of files and pieces are unknown.
void LtTorrent::DownloadAll() {
  std::shared_ptr<lt::torrent_info const> ti;
  {
    std::lock_guard lock(mu_);
    ti = ti_;
  }
  if (!ti) return;
  try {
    h_.prioritize_files(std::vector<lt::download_priority_t>(static_cast<size_t>(ti->num_files()),
                                                             lt::default_priority));
    h_.prioritize_pieces(std::vector<lt::download_priority_t>(static_cast<size_t>(ti->num_pieces()),
                                                              lt::default_priority));
  } catch (...) {
  }
}

void LtTorrent::SetRequestsPaused(bool paused) {
  if (read_only_) return;  // an uploader's torrent never requests
  try {
    if (paused) {
      // Upload mode stops piece requests but leaves the torrent running and its peers connected,
      // unlike pausing it.
      h_.set_flags(lt::torrent_flags::upload_mode);
    } else {
      h_.unset_flags(lt::torrent_flags::upload_mode);
    }
  } catch (...) {
  }
}

// Hands a whole piece to the engine. Ok means it was queued, not that it passed its hash check or
// was written; that shows up later through OnPieceWritten. Before the metadata NumPieces is 0, so
// every piece number is refused.
Status LtTorrent::WritePiece(int piece, std::string_view data) {
  if (read_only_) return Error("writing piece " + std::to_string(piece) + ": the torrent's files are read-only");
  if (piece < 0 || piece >= NumPieces()) return Error("writing piece " + std::to_string(piece) + ": no such piece");
  try {
    h_.add_piece(lt::piece_index_t{piece}, std::vector<char>(data.begin(), data.end()));
  } catch (const std::exception& e) {
    return Error(std::string("writing piece ") + std::to_string(piece) + ": " + e.what());
  }
  return Ok();
}

// Asks for a full recheck and returns a notification that fires when its result has been taken
// over by OnChecked, when the recheck cannot start, or when the torrent closes. Overlapping calls
// share pending_checks_, so one result can release several waiters.
std::shared_ptr<Notification> LtTorrent::VerifyData() {
  auto checked = std::make_shared<Notification>();
  {
    std::lock_guard lock(mu_);
    if (closed_flag_) {
      checked->Fire();
      return checked;
    }
    // Registered under the same lock as the closed_flag_ test, so MarkClosed either sees this
    // entry and fires it or has already set the flag.
    pending_checks_.push_back(checked);
    // The engine ignores a recheck asked for while it still checks the
    // torrent as added; it is then asked once that check is reported.
    recheck_deferred_ = true;
    // The far future makes OnChecked reject any report until StartDeferredRecheck puts in the real
    // start time.
    recheck_since_ = lt::time_point::max();
  }
  recheck_requested_.store(true);
  try {
    const auto state = h_.status({}).state;
    // The flag was set before the state was read. If the running check ends in between, OnChecked
    // finds the flag and starts the recheck, and the call below then finds it cleared, so the
    // recheck starts once.
    if (state == lt::torrent_status::checking_resume_data || state == lt::torrent_status::checking_files) return checked;
    StartDeferredRecheck();
  } catch (...) {
    FirePendingChecks();  // no such torrent in the engine: nothing to wait for
  }
  return checked;
}

// WebSocket trackers are kept out of libtorrent and stored in ctx_->ws_trackers for the WebRTC
// side; the others go to the engine.
Status LtTorrent::AddTrackers(const std::vector<std::vector<std::string>>& tiers) {
  bool added_ws = false;
  try {
    for (size_t t = 0; t < tiers.size(); ++t) {
      for (const auto& url : tiers[t]) {
        if (webtorrent::IsWebSocketTracker(url)) {
          std::lock_guard lock(ctx_->mu);
          webtorrent::MergeTrackers(ctx_->ws_trackers, {{static_cast<int>(std::min<size_t>(t, 255)), url}});
          added_ws = true;
          continue;
        }
        lt::announce_entry ae(url);
        // The engine stores a tier in one byte. Without the clamp tier 256 would wrap to 0 and
        // become the first choice; with it, 256 and above all become 255.
        ae.tier = static_cast<std::uint8_t>(std::min<size_t>(t, 255));
        h_.add_tracker(ae);
      }
    }
  } catch (const std::exception& e) {
    return Error(std::string("adding trackers: ") + e.what());
  }
  // Announced after the loop, once all the new trackers are stored and ctx_->mu is released.
  if (added_ws && ctx_->client->webtorrent) ctx_->client->webtorrent->AddTorrent(RawInfoHash(ctx_->ih));
  return Ok();
}

// Builds a .torrent file from the current trackers and the stored info section. Fails until the
// metadata is known.
Result<std::string> LtTorrent::MetaInfo() const {
  std::shared_ptr<lt::torrent_info const> ti;
  {
    std::lock_guard lock(mu_);
    ti = ti_;
  }
  if (!ti) return Error("torrent has no info yet");
  std::vector<lt::announce_entry> trackers;
  try {
    trackers = h_.trackers();
  } catch (...) {
    trackers = ti->trackers();
  }
  for (const auto& ws : ctx_->WsTrackers()) {
    lt::announce_entry ae(ws.url);
    ae.tier = static_cast<std::uint8_t>(ws.tier);
    trackers.push_back(ae);
  }
  // Stable, so trackers keep their order within a tier. WebSocket trackers were appended last and
  // therefore follow the engine's own in the same tier.
  std::stable_sort(trackers.begin(), trackers.end(),
                   [](const lt::announce_entry& a, const lt::announce_entry& b) { return a.tier < b.tier; });
  // Keys in sorted order: announce, announce-list, info. The info bytes
  // are copied as they are so the info hash never changes.
  std::string out = "d";
  if (!trackers.empty()) {
    out += "8:announce";
    lt::bencode(std::back_inserter(out), lt::entry(trackers.front().url));
    lt::entry::list_type tiers;
    int current = -1;
    for (const auto& t : trackers) {
      // A change of tier opens a new list. Trackers a, b and c on tiers 0, 0 and 2 give [[a, b],
      // [c]]: the gap in numbers is not kept.
      if (static_cast<int>(t.tier) != current || tiers.empty()) {
        tiers.emplace_back(lt::entry::list_type{});
        current = t.tier;
      }
      tiers.back().list().emplace_back(t.url);
    }
    out += "13:announce-list";
    lt::bencode(std::back_inserter(out), lt::entry(tiers));
  }
  auto info = ti->info_section();
  out += "4:info";
  out.append(info.data(), static_cast<size_t>(info.size()));
  out += "e";
  return out;
}

std::string LtTorrent::MagnetLink() const {
  try {
    // The engine does not hold the WebSocket trackers, so they are added to its link. The fallback
    // below carries the info hash alone.
    return webtorrent::AddMagnetTrackers(lt::make_magnet_uri(h_), ctx_->WsTrackers());
  } catch (...) {
    return "magnet:?xt=urn:btih:" + ctx_->ih.Hex();
  }
}

// Makes direct connections to this peer give way until the time runs out: the plugin's tick closes
// open ones and PreferCheck refuses new ones. The id is the raw peer id, as the plugin compares
// it.
void LtTorrent::PreferRelayedPeer(const std::string& peer_id) {
  std::lock_guard lock(ctx_->mu);
  ctx_->relay_wanted[peer_id] = Clock::now() + kRelayWantedFor;
}

// Read when an extension handshake is built, so peers already past theirs do not see a new token.
// An empty token is not sent.
void LtTorrent::SetCloudToken(const std::string& token) {
  std::lock_guard lock(ctx_->mu);
  ctx_->cloud_token = token;
}

WebRtcPeerConnStats LtTorrent::GetWebRtcPeerConnStats() const {
  return ctx_->client->webtorrent ? ctx_->client->webtorrent->GetWebRtcPeerConnStats() : WebRtcPeerConnStats{};
}

// Takes over metadata that a magnet torrent received. May be called again, from Resync for
// example; the second call stops at the ti_ test.
void LtTorrent::OnMetadata() {
  std::shared_ptr<lt::torrent_info const> ti;
  try {
    ti = h_.torrent_file();
  } catch (...) {
    return;
  }
  if (!ti) return;
  // Checked before anything uses the paths. Metadata that fails this check sets the failure first
  // and then drops the torrent, so waiters on failed_ can read the reason.
  auto plain = CheckPlainPaths(*ti);
  if (!plain.ok()) {
    SetFailure(Wrap("refusing torrent metadata", plain.error()));
    Drop();
    return;
  }
  std::vector<bool> written(static_cast<size_t>(ti->num_pieces()), false);
  std::map<int, std::string> renames;
  {
    std::lock_guard lock(mu_);
    if (ti_) return;
    SetInfoLocked(ti, written, {});
    // Copied, not moved: RenameWhole and FlushFilesThenRename still need the final paths.
    renames = part_renames_;
  }
  // Incomplete plain files carry ".part" until they are whole and flushed;
  // the rename is queued before any piece write of the torrent.
  for (const auto& [index, final_path] : renames) {
    try {
      h_.rename_file(lt::file_index_t{index}, final_path + ".part");
    } catch (...) {
    }
  }
  got_info_.Fire();
  Start();
}

// Records that a piece was written, or with complete false that it was lost, and starts what
// follows from it. Repeated reports are harmless to the counts, which change only when the piece's
// state does.
void LtTorrent::OnPieceWritten(int piece, bool complete) {
  std::vector<std::function<void()>> after;
  std::vector<int> whole;  // files whose last missing piece this was
  {
    std::lock_guard lock(mu_);
    if (!ti_) {
      // A magnet torrent can pass pieces before its metadata reaches us.
      early_written_[piece] = complete;
    } else if (piece >= 0 && piece < ti_->num_pieces()) {
      if (written_[static_cast<size_t>(piece)] != complete) {
        written_[static_cast<size_t>(piece)] = complete;
        written_count_ += complete ? 1 : -1;
        whole = CountFilePiecesLocked(piece, complete);
      }
    }
    if (complete) after = MaybeCompleteLocked();
  }
  // Called after mu_ is released, since the flush callback ends in RenameWhole, which locks it.
  RenameOnceFlushed(whole);
  NotifyPieceChange(piece);
  for (auto& f : after) f();
}

// Adjusts the count of pieces left for each file the piece touches and returns the files that just
// became whole. A lost piece raises the count again, which makes a RenameWhole already queued for
// that file back out.
std::vector<int> LtTorrent::CountFilePiecesLocked(int piece, bool complete) {
  std::vector<int> whole;
  if (pieces_left_.empty()) return whole;
  const auto& fs = ti_->files();
  // Widened before multiplying: piece 3000 at 1 MiB starts at byte 3145728000, beyond a 32-bit
  // int.
  const std::int64_t start = static_cast<std::int64_t>(piece) * fs.piece_length();
  const std::int64_t end = start + fs.piece_size(lt::piece_index_t{piece});
  // With 100-byte pieces, piece 2 covers bytes 200 to 299. A file at 150 to 249 and one starting
  // at 250 are both adjusted, while one starting at 300 ends the loop.
  for (lt::file_index_t i = fs.file_index_at_offset(start); i < fs.end_file() && fs.file_offset(i) < end; ++i) {
    int& left = pieces_left_[static_cast<std::size_t>(static_cast<int>(i))];
    if (left < 0) continue;  // not waiting for its final name
    left += complete ? -1 : 1;
    // A file renamed earlier can reach 0 again after losing and regaining a piece; it has left
    // part_renames_ and is not renamed twice.
    if (left == 0 && part_renames_.count(static_cast<int>(i)) != 0) whole.push_back(static_cast<int>(i));
  }
  return whole;
}

void LtTorrent::RenameOnceFlushed(const std::vector<int>& whole) {
  if (whole.empty()) return;
  auto files = ctx_->client->registry->PlainFilesOf(ctx_->ih);
  if (!files) return;  // the final renames take them
  // Weak, so a queued flush does not keep a removed torrent alive.
  std::weak_ptr<LtTorrent> weak = weak_from_this();
  for (int index : whole) {
    // Its data reaches the disk under the ".part" name first, as at the end.
    files->AfterFlush([weak, index] {
      if (auto self = weak.lock()) self->RenameWhole(index);
    });
  }
}

// Moves one whole file from part_renames_ to pending_renames_ and asks the engine for its final
// name. An entry in part_renames_ implies that pieces_left_ is filled, which is why the lookup
// comes before the index.
void LtTorrent::RenameWhole(int index) {
  std::string final_path;
  {
    std::lock_guard lock(mu_);
    auto it = part_renames_.find(index);
    // Taken by the final renames meanwhile, or missing a piece again.
    if (it == part_renames_.end() || pieces_left_[static_cast<std::size_t>(index)] != 0) return;
    final_path = std::move(it->second);
    part_renames_.erase(it);
    // Entered before the engine is asked, because OnFileRenamed ignores a report for an index that
    // is not pending.
    pending_renames_.insert(index);
  }
  try {
    h_.rename_file(lt::file_index_t{index}, final_path);
  } catch (...) {
  }
}

void LtTorrent::OnFileRenamed(int index, bool ok, const std::string& why) {
  bool fire = false;
  {
    std::lock_guard lock(mu_);
    // Skips the renames to ".part" from OnMetadata, which are not pending, and a second report of
    // the same rename from Resync.
    if (pending_renames_.erase(index) == 0) return;
    if (!ok) {
      if (!failure_) failure_ = Error("renaming downloaded file: " + why);
      failed_.Fire();
      return;
    }
    // A file renamed while the rest still downloads completes nothing.
    fire = renaming_ && pending_renames_.empty();
    if (fire) renaming_ = false;
  }
  if (!fire) return;
  // The new names reach the disk before the download counts as complete.
  auto self = shared_from_this();
  // Posted as a record job so the folder flush does not hold up the caller; self keeps the torrent
  // alive until it has run.
  PostRecordJob(ctx_, [self] { self->FlushFoldersThenComplete(); });
}

// Compares a finished check with written_ and passes on each difference. A report can start a
// waiting recheck, be too old, or be the result asked for; only the last goes past the early
// returns.
void LtTorrent::OnChecked(lt::time_point posted) {
  // Only a recheck asked for through VerifyData: the check after a magnet
  // torrent's metadata hashes nothing here, and the piece list read below
  // can be older than a piece that passed and was written meanwhile.
  if (StartDeferredRecheck()) return;
  {
    // A report of a check that ran before the one asked for (the check
    // when the torrent was added) is not its result.
    std::lock_guard lock(mu_);
    if (posted < recheck_since_) return;
  }
  // Clears the request, so one recheck is taken over once and checks nobody asked for are ignored.
  if (!recheck_requested_.exchange(false)) return;
  struct Report {
    LtTorrent& t;
    // Fires on each way out from here, including the early returns, so callers of VerifyData do
    // not wait forever. On the normal path it runs after all pieces are updated.
    ~Report() { t.FirePendingChecks(); }
  } report{*this};
  std::shared_ptr<lt::torrent_info const> ti;
  {
    std::lock_guard lock(mu_);
    ti = ti_;
  }
  if (!ti) return;
  lt::torrent_status st;
  try {
    st = h_.status(lt::torrent_handle::query_pieces);
  } catch (...) {
    return;
  }
  auto storage = ctx_->custom_storage ? ctx_->client->registry->Opened(ctx_->ih) : nullptr;
  for (int i = 0; i < ti->num_pieces() && i < st.pieces.size(); ++i) {
    bool have = st.pieces[lt::piece_index_t{i}];
    // Had but held back by the storage is not written yet.
    if (have && storage && storage->Held(i)) have = false;
    bool was;
    {
      std::lock_guard lock(mu_);
      was = written_[static_cast<size_t>(i)];
    }
    if (have == was) continue;
    // The stored record is corrected along with written_, in both directions, for plain files
    // only.
    if (!ctx_->custom_storage && ctx_->client->store) (void)ctx_->client->store->Set(ctx_->ih, i, have);
    // Called without mu_, which it takes itself. A recheck can therefore also finish the download
    // or make it incomplete again.
    OnPieceWritten(i, have);
  }
}

void LtTorrent::SetFailure(Error e) {
  {
    std::lock_guard lock(mu_);
    // The first failure is kept; later ones are often only its consequences.
    if (!failure_) failure_ = std::move(e);
  }
  failed_.Fire();
}

// Asks the engine directly for metadata and finished renames, and feeds them to the usual
// handlers. This brings the torrent up to date without relying on their alerts; both handlers
// ignore what was already handled.
void LtTorrent::Resync() {
  bool has_info;
  {
    std::lock_guard lock(mu_);
    has_info = ti_ != nullptr;
  }
  try {
    if (!has_info) {
      if (h_.status({}).has_metadata) OnMetadata();
      return;
    }
    std::set<int> pending;
    {
      std::lock_guard lock(mu_);
      // Copied because OnFileRenamed locks mu_ and erases from the set during the loop.
      pending = pending_renames_;
    }
    if (pending.empty()) return;
    auto current = h_.torrent_file();
    if (!current) return;
    for (int index : pending) {
      std::string path = current->files().file_path(lt::file_index_t{index});
      if (!path.ends_with(".part")) OnFileRenamed(index, true, "");
    }
  } catch (...) {
  }
}

// Starts the recheck VerifyData asked for, if it has not started yet. The flag is cleared under
// mu_, so of two threads arriving together one starts it and the other gets false.
bool LtTorrent::StartDeferredRecheck() {
  {
    std::lock_guard lock(mu_);
    if (!recheck_deferred_) return false;
    recheck_deferred_ = false;
    // Taken before the engine is asked, so the recheck's own report cannot look older than it:
    // with a start at 12 s, a report posted at 10 s is dropped and one at 15 s counts.
    recheck_since_ = lt::clock_type::now();
  }
  try {
    h_.force_recheck();
  } catch (...) {
    FirePendingChecks();
  }
  return true;
}

void LtTorrent::FirePendingChecks() {
  std::vector<std::shared_ptr<Notification>> checks;
  {
    std::lock_guard lock(mu_);
    // Swapped out so each notification is fired once, and outside the lock.
    checks.swap(pending_checks_);
  }
  for (auto& c : checks) c->Fire();
}

// Sets the metadata and everything counted from it. The caller holds mu_, except the constructor.
// A written list that is too short is filled up with false.
void LtTorrent::SetInfoLocked(std::shared_ptr<lt::torrent_info const> ti, std::vector<bool> written,
                              const std::vector<bool>& final_named) {
  ti_ = std::move(ti);
  written_ = std::move(written);
  written_.resize(static_cast<size_t>(ti_->num_pieces()), false);
  // Reports that came before the metadata override the given list, as they are newer.
  for (const auto& [piece, complete] : early_written_) {
    if (piece >= 0 && piece < ti_->num_pieces()) written_[static_cast<size_t>(piece)] = complete;
  }
  early_written_.clear();
  written_count_ = static_cast<int>(std::count(written_.begin(), written_.end(), true));
  part_renames_.clear();
  pieces_left_.clear();
  // A plain download that still misses pieces is written by this process
  // (an uploader's own files never are, so theirs never complete so):
  // its files are flushed before it counts as complete.
  flush_files_ = !ctx_->custom_storage && written_count_ < ti_->num_pieces();
  if (part_files_ && flush_files_) {
    // Each file takes its final name once its pieces have all passed and
    // reached the disk: most of a folder's renames happen while the rest
    // downloads, not between the last byte and completion.
    const auto& fs = ti_->files();
    // -1 marks a file CountFilePiecesLocked skips. With pieces 0 and 1 written, a file over pieces
    // 1 to 3 gets 2, while one over piece 0 alone keeps -1 and waits for FlushFilesThenRename.
    pieces_left_.assign(static_cast<std::size_t>(fs.num_files()), -1);
    for (lt::file_index_t i{0}; i < fs.end_file(); ++i) {
      const auto index = static_cast<std::size_t>(static_cast<int>(i));
      if (fs.pad_file_at(i) || (index < final_named.size() && final_named[index])) continue;
      part_renames_.emplace(static_cast<int>(i), FinalFilePath(fs, i, ctx_->root_name));
      // An empty file (made at the end) or one already whole waits for the
      // final renames.
      if (const int left = MissingPieces(written_, FilePieces(fs, i)); left > 0) pieces_left_[index] = left;
    }
  }
  got_info_.Fire();
}

// Decides whether the download can finish now and returns the work for the caller to run after
// unlocking. Custom storage is synced, freshly downloaded plain files are flushed and renamed, and
// files that were whole from the start complete at once.
std::vector<std::function<void()>> LtTorrent::MaybeCompleteLocked() {
  std::vector<std::function<void()>> after;
  if (!ti_ || written_count_ < ti_->num_pieces() || complete_.HasFired() || renaming_ || syncing_) return after;
  if (!ctx_->custom_storage && !flush_files_) {
    after.push_back([this] { complete_.Fire(); });
    return after;
  }
  // Set under the lock before the work runs, so another piece report cannot start a second flush.
  syncing_ = true;
  auto self = shared_from_this();
  if (ctx_->custom_storage) {
    after.push_back([self] { self->SyncThenComplete(); });
  } else {
    after.push_back([self] { self->FlushFilesThenRename(); });
  }
  return after;
}

void LtTorrent::SyncThenComplete() {
  auto st = ctx_->client->registry->Opened(ctx_->ih);
  Status synced = Timed([&] { return st ? st->Sync() : Status(Error("storage is not open")); });
  {
    std::lock_guard lock(mu_);
    // Cleared on failure too, so a later report of a written piece can try the sync again.
    syncing_ = false;
  }
  if (!synced.ok()) return FailCompletion(Wrap("flushing the downloaded data", synced.error()));
  complete_.Fire();
}

// Flushes the data under the ".part" names before giving the final ones, so a final name does not
// appear on data that may not have reached the disk. If the flush fails, flush_files_ and
// part_renames_ stay as they are for another attempt.
void LtTorrent::FlushFilesThenRename() {
  auto files = ctx_->client->registry->PlainFilesOf(ctx_->ih);
  Status flushed = Timed([&] { return files ? files->FlushAll() : Status(Error("storage is not open")); });
  std::map<int, std::string> renames;
  bool renaming = false;
  {
    std::lock_guard lock(mu_);
    syncing_ = false;
    if (flushed.ok()) {
      flush_files_ = false;
      renames = std::move(part_renames_);
      // A moved-from map has no guaranteed content, and RenameWhole must find nothing left here.
      part_renames_.clear();
      // All are pending before the first rename is asked for; otherwise an early report could find
      // the set empty and complete the download too soon.
      for (const auto& r : renames) pending_renames_.insert(r.first);
      // Renames of whole files started earlier may still be under way.
      renaming_ = !pending_renames_.empty();
      renaming = renaming_;
    }
  }
  if (!flushed.ok()) return FailCompletion(Wrap("flushing the downloaded data", flushed.error()));
  // With renames pending, the last OnFileRenamed continues from here instead. This also holds when
  // renames is empty but an earlier RenameWhole is unanswered.
  if (!renaming) return FlushFoldersThenComplete();
  for (const auto& [index, final_path] : renames) {
    try {
      h_.rename_file(lt::file_index_t{index}, final_path);
    } catch (...) {
    }
  }
}

// The last step for plain files. Empty files have no piece to trigger them, so they are made here,
// before the folder flush that also has to cover their names.
void LtTorrent::FlushFoldersThenComplete() {
  auto files = ctx_->client->registry->PlainFilesOf(ctx_->ih);
  if (!files) return FailCompletion(Wrap("flushing the download's folders", Error("storage is not open")));
  Status placed = files->PlaceEmptyFiles();
  if (!placed.ok()) return FailCompletion(Wrap("creating the download's empty files", placed.error()));
  Status flushed = files->FlushFolders();
  if (!flushed.ok()) return FailCompletion(Wrap("flushing the download's folders", flushed.error()));
  complete_.Fire();
}

// Runs the flush and logs how long it took, also when it failed; the status is passed on
// unchanged.
template <class F>
Status LtTorrent::Timed(F&& flush) {
  const auto started = Clock::now();
  Status done = flush();
  ctx_->client->log.WithField("info_hash", ctx_->ih.Hex())
      .Debugf("flushed the downloaded data in {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return done;
}

void LtTorrent::FailCompletion(Error err) {
  // Logged first, since the error is moved away on the next line.
  ctx_->client->log.WithField("info_hash", ctx_->ih.Hex()).WithError(err).Error("download not complete");
  SetFailure(std::move(err));
}

std::unique_ptr<PieceStateSubscription> LtTorrent::SubscribePieceStateChanges() {
  // The torrent keeps a weak reference; the caller owns the subscription.
  struct Owned final : PieceStateSubscription {
    std::shared_ptr<LtSubscription> sub;
    Channel<int>& Changes() override { return sub->Changes(); }
  };
  auto sub = std::make_shared<LtSubscription>();
  bool closed;
  {
    std::lock_guard lock(mu_);
    // Read under the lock that MarkClosed takes: a subscription is either in subs_ when it closes
    // them or sees the flag and gets a closed channel, so its reader does not wait for changes
    // that cannot come.
    closed = closed_flag_;
    if (!closed) subs_.push_back(sub);
  }
  if (closed) sub->Changes().Close();
  auto owned = std::make_unique<Owned>();
  owned->sub = std::move(sub);
  return owned;
}

void LtTorrent::NotifyPieceChange(int piece) {
  std::vector<std::shared_ptr<LtSubscription>> subs;
  {
    std::lock_guard lock(mu_);
    // Subscriptions whose owner has let go are removed here, so no unsubscribe call is needed.
    std::erase_if(subs_, [](const std::weak_ptr<LtSubscription>& w) { return w.expired(); });
    for (auto& w : subs_) {
      if (auto s = w.lock()) subs.push_back(std::move(s));
    }
  }
  // A full channel already tells the subscriber that something changed.
  for (auto& s : subs) (void)s->ch_.TrySend(piece);
}

// Ends subscriptions and pending checks before closed_ fires. Later calls return at the flag, so
// it may be called more than once.
void LtTorrent::MarkClosed() {
  std::vector<std::shared_ptr<LtSubscription>> subs;
  {
    std::lock_guard lock(mu_);
    if (closed_flag_) return;
    closed_flag_ = true;
    for (auto& w : subs_) {
      if (auto s = w.lock()) subs.push_back(std::move(s));
    }
    subs_.clear();
  }
  for (auto& s : subs) s->ch_.Close();
  FirePendingChecks();
  closed_.Fire();
}

// Records each peer's source and dials it. Addresses that do not parse and port 0 are skipped
// without an error.
void LtTorrent::AddPeers(const std::vector<PeerAddress>& peers) {
  for (const auto& p : peers) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(p.ip, ec);
    if (ec || p.port == 0) continue;
    lt::tcp::endpoint ep(addr, p.port);
    if (ctx_->client->IsRelayAddress(addr)) {
      // A relay tunnel's listener carries only uTP.
      {
        std::lock_guard lock(ctx_->mu);
        ctx_->sources[EndpointText(ep)] = p.source;
      }
      DialOverUtp(ep);
      continue;
    }
    // Cloud peers dialled directly ("M") are reached over TCP only.
    const bool tcp_only = p.tcp_only || p.source == "M";
    {
      std::lock_guard lock(ctx_->mu);
      ctx_->sources[EndpointText(ep)] = p.source;
      // Stored before the dial, because the plugin looks the endpoint up as soon as the connection
      // is made.
      if (tcp_only) ctx_->tcp_only.insert(EndpointText(ep));
    }
    // The flag comes back as the peer's discovery name in the plugin's log: "Tr" peers show as
    // tracker, and those without a flag as direct.
    lt::peer_source_flags_t src = p.source == "Tr" ? lt::peer_info::tracker : lt::peer_source_flags_t{};
    lt::pex_flags_t flags = lt::pex_encryption;
    if (!tcp_only) flags |= lt::pex_utp;
    (void)DialPeer(h_, ep, src, flags);
  }
}

// Passes the dial to the client, whose alert thread owns the switch for outgoing uTP. Nothing is
// dialled once the client is gone.
void LtTorrent::DialOverUtp(const lt::tcp::endpoint& ep) {
  if (auto c = client_.lock()) c->DialOverUtp(h_, ep);
}

void LtTorrent::Drop() {
  if (auto c = client_.lock()) {
    c->Remove(shared_from_this());
  } else {
    // Without a client there is no session to remove the torrent from, so its waiters and the
    // removal latch are released directly.
    MarkClosed();
    ctx_->removal->EngineEnded();
  }
}

// Any other Torrent implementation gives a default handle, so callers must check is_valid before
// use.
lt::torrent_handle LtHandleOf(const Torrent& t) {
  auto* lt_torrent = dynamic_cast<const LtTorrent*>(&t);
  return lt_torrent ? lt_torrent->handle() : lt::torrent_handle();
}

std::vector<webtorrent::TierUrl> WebSocketTrackersOf(const Torrent& t) {
  auto* lt_torrent = dynamic_cast<const LtTorrent*>(&t);
  return lt_torrent ? lt_torrent->ctx()->WsTrackers() : std::vector<webtorrent::TierUrl>{};
}

}  // namespace brindlemo::torrentclient
