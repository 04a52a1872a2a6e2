#include "torrentclient/dispatching_disk_io.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>

#include "torrentclient/block_buffers.h"
#include "torrentclient/hash_debug.h"
#include "torrentclient/piece_jobs.h"
#include "torrentclient/plain_storage.h"
#include "torrentclient/torrent_hashes.h"
#include "torrentclient/write_backlog.h"
#include "utils/log.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

InfoHash ToInfoHash(const lt::sha1_hash& h) {
  InfoHash ih;
  std::memcpy(ih.bytes.data(), h.data(), 20);
  return ih;
}

lt::sha1_hash ToSha1(const InfoHash& ih) {
  return lt::sha1_hash(reinterpret_cast<const char*>(ih.bytes.data()));
}

namespace {

// Block buffers for every session's disk I/O. Never destroyed: the engine
// may free a buffer it sends after its disk I/O ended.
BlockBuffers& Blocks() {
  static auto* blocks = new BlockBuffers(1024);
  return *blocks;
}

lt::storage_error ToStorageError(const Error& e, lt::operation_t op) {
  lt::storage_error se;
  int code = e.Code() ? e.Code().value() : EIO;
  se.ec = lt::error_code(code, boost::system::generic_category());
  se.operation = op;
  return se;
}

lt::storage_error StorageErrorOf(const Error& e, lt::operation_t op) {
  utils::Log().WithError(e).Warn("storage operation failed");
  return ToStorageError(e, op);
}

lt::storage_error ReadOnlyError() {
  lt::storage_error se;
  se.ec = lt::error_code(EROFS, boost::system::generic_category());
  se.operation = lt::operation_t::file_write;
  return se;
}

}  // namespace

TorrentGeometry GeometryOf(const lt::file_storage& fs, const lt::sha1_hash& info_hash) {
  TorrentGeometry g;
  g.info_hash = ToInfoHash(info_hash);
  g.name = fs.name();
  g.piece_length = fs.piece_length();
  g.num_pieces = fs.num_pieces();
  g.total_length = fs.total_size();
  bool single = fs.num_files() == 1 && fs.file_path(lt::file_index_t{0}) == fs.name();
  if (!single) {
    for (lt::file_index_t i{0}; i < fs.end_file(); ++i) {
      if (fs.pad_file_at(i)) continue;
      TorrentFileEntry e;
      std::string rel = fs.file_path(i);
      // Paths below the torrent's name folder.
      if (rel.rfind(fs.name() + "/", 0) == 0) rel = rel.substr(fs.name().size() + 1);
      size_t start = 0;
      for (;;) {
        size_t slash = rel.find('/', start);
        e.path.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      e.length = fs.file_size(i);
      g.files.push_back(std::move(e));
    }
  }
  return g;
}

namespace {

// What a worker hashes a piece with, fed in pieces of any size: SHA-1 over
// all of it when `v1`, and the SHA-256 of each 16 KiB block of its first
// `size2` bytes into `v2` (a torrent with v2 hashes).
struct PieceHasher {
  bool v1 = true;
  lt::span<lt::sha256_hash> v2;
  int size2 = 0;
  int expected = 0;    // the piece's length
  bool debug = false;  // keep the bytes for the predictable-pattern check
  std::string captured;

  Status Update(std::span<const char> bytes) {
    if (v1) h1_.update(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())));
    if (debug) captured.append(bytes.data(), bytes.size());
    std::size_t used = 0;
    while (used < bytes.size() && offset_ < size2) {
      const int block_end = std::min(size2, (block_ + 1) * lt::default_block_size);
      const auto n = std::min<std::size_t>(bytes.size() - used, static_cast<std::size_t>(block_end - offset_));
      h2_.update(lt::span<char const>(bytes.data() + used, static_cast<std::ptrdiff_t>(n)));
      used += n;
      offset_ += static_cast<int>(n);
      if (offset_ == block_end) {
        if (block_ < v2.size()) v2[block_] = h2_.final();
        h2_.reset();
        ++block_;
      }
    }
    offset_ += static_cast<int>(bytes.size() - used);
    return Ok();
  }
  lt::sha1_hash Final() { return v1 ? h1_.final() : lt::sha1_hash(); }

 private:
  lt::hasher h1_;
  lt::hasher256 h2_;
  int offset_ = 0;
  int block_ = 0;
};

// Hands `length` bytes of a plain torrent from `start` to `sink`, a
// megabyte at a time.
Status ReadTo(PlainStorage& plain, std::int64_t start, int length, const ByteSink& sink) {
  constexpr int kChunk = 1 << 20;
  thread_local std::vector<char> buf(kChunk);
  for (int done = 0; done < length;) {
    const int n = std::min(kChunk, length - done);
    std::span<char> chunk(buf.data(), static_cast<std::size_t>(n));
    BR_TRY(plain.Read(start + done, chunk));
    BR_TRY(sink(chunk));
    done += n;
  }
  return Ok();
}

// Whether the torrent was added with what it had (its pieces, or as a
// seed): a recheck has none.
bool HoldsCompletion(const lt::add_torrent_params& p) {
  return !p.have_pieces.empty() || !p.verified_pieces.empty() || !p.unfinished_pieces.empty() ||
         (p.flags & lt::torrent_flags::seed_mode);
}

// The info hash the program added `torrent` under, which names it in the
// registry. The engine names a storage by the torrent's best hash at the
// time it opens it: a hybrid (v1 and v2) torrent added from a link naming
// its v1 hash alone learns its v2 hash with the metadata, and the storage
// opened then comes with the v2 hash (cut to 20 bytes) instead.
InfoHash AddedUnder(const StorageRegistry& reg, lt::storage_params const& p, const std::shared_ptr<void>& torrent) {
  const InfoHash best = ToInfoHash(p.info_hash);
  if (!torrent || reg.Knows(best)) return best;
  const lt::info_hash_t hashes = EngineTorrentHashes(torrent);
  if (hashes.has_v1() && reg.Knows(ToInfoHash(hashes.v1))) return ToInfoHash(hashes.v1);
  return best;
}

// Posts to the session's network thread until the disk I/O is aborted, for
// threads the disk I/O does not wait for (a plain download's flusher).
class NetworkPost {
 public:
  explicit NetworkPost(lt::io_context& ioc) : ioc_(&ioc) {}
  void operator()(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (ioc_ != nullptr) boost::asio::post(*ioc_, std::move(fn));
  }
  void Close() {
    std::lock_guard lock(mu_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mu_;
  lt::io_context* ioc_;  // guarded by mu_; null once closed
};

class DispatchingDiskIo final : public lt::disk_interface {
 public:
  DispatchingDiskIo(lt::io_context& ioc, std::shared_ptr<StorageRegistry> reg) : ioc_(ioc), reg_(std::move(reg)) {}
  // The engine may remove torrents after its waiting abort, so storage jobs
  // posted since then can still be running: they use this object until
  // they end.
  ~DispatchingDiskIo() override {
    post_->Close();
    std::unique_lock lock(jobs_mu_);
    jobs_cv_.wait(lock, [&] { return jobs_in_flight_ == 0; });
  }

  lt::storage_holder new_torrent(lt::storage_params const& p, std::shared_ptr<void> const& torrent) override {
    int idx = next_index_++;
    Slot slot;
    slot.ih = AddedUnder(*reg_, p, torrent);
    slot.latch = reg_->RemovalLatchFor(slot.ih);
    if (slot.latch) slot.latch->StorageOpened();
    if (auto client = reg_->Find(slot.ih)) {
      slot.geometry = GeometryOf(p.files, p.info_hash);
      // The engine client opens the storage when it adds a torrent with its
      // info; a magnet torrent's storage opens here, once the info is known.
      auto pre = reg_->Opened(slot.ih);
      auto opened = pre ? Result<std::shared_ptr<TorrentStorage>>(pre) : client->OpenTorrent(slot.geometry);
      if (opened.ok()) {
        slot.custom = *opened;
        reg_->SetOpened(slot.ih, slot.custom);
      } else {
        // new_torrent cannot fail: the error surfaces from check_files.
        slot.open_error = opened.error();
        slot.custom_failed = true;
      }
    } else {
      slot.read_only = reg_->ReadOnly(slot.ih);
      auto layout = std::make_shared<PlainLayout>(p.mapped_files ? *p.mapped_files : p.files, p.path);
      slot.plain = std::make_shared<PlainStorage>(layout, slot.read_only);
      if (p.files.v2()) slot.v2_files = std::make_shared<const lt::file_storage>(p.files);
      if (!slot.read_only) {
        slot.files = std::make_shared<PlainFiles>(layout, reg_->FileFlusher(), reg_->FlushWindowBytes());
        reg_->SetPlainFiles(slot.ih, slot.files);
      }
      slot.piece_length = p.files.piece_length();
      slot.num_pieces = p.files.num_pieces();
      slot.total_length = p.files.total_size();
    }
    slots_.emplace(idx, std::move(slot));
    return lt::storage_holder(lt::storage_index_t{static_cast<std::uint32_t>(idx)}, *this);
  }

  void remove_torrent(lt::storage_index_t idx) override {
    auto it = slots_.find(static_cast<int>(idx));
    if (it == slots_.end()) return;
    auto latch = it->second.latch;
    if (it->second.custom) {
      // Closing drops what the storage still holds for pieces not recorded,
      // so it waits for the records of pieces that passed before now (a
      // piece 0 that frees the pieces held for it, for one).
      std::function<void()> close = [st = it->second.custom, latch] {
        (void)st->Close();
        if (latch) latch->StorageReleased();
      };
      if (!latch || !latch->AfterJobs(close)) Run(std::move(close));
      slots_.erase(it);
      return;
    }
    auto files = it->second.files;
    if (files) files->Close();
    // Jobs still running keep the files they use open until they end.
    it->second.plain->Release();
    slots_.erase(it);
    if (!files) {
      if (latch) latch->StorageReleased();
      return;
    }
    // Released once the records it holds are written: the torrent's
    // records may be forgotten after that.
    Run([files, latch] {
      (void)files->FlushRecords();
      if (latch) latch->StorageReleased();
    });
  }

  void async_read(lt::storage_index_t idx, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) {
      RunAfterWrites(*s, static_cast<int>(r.piece), [this, plain = s->plain, start = PieceStart(*s, r.piece) + r.start,
                                                      r, handler = std::move(handler)]() mutable {
        lt::disk_buffer_holder holder = Blocks().Holder(static_cast<size_t>(r.length));
        Status read = plain->Read(start, std::span<char>(holder.data(), static_cast<size_t>(r.length)));
        lt::storage_error se;
        if (!read.ok()) se = StorageErrorOf(read.error(), lt::operation_t::file_read);
        boost::asio::post(ioc_, [h = std::move(handler), holder = std::move(holder), se]() mutable {
          h(std::move(holder), se);
        });
      });
      return;
    }
    if (!s->custom) return PostError(std::move(handler), *s->open_error, lt::operation_t::file_read);
    const int piece = static_cast<int>(r.piece);
    if (s->order->Writing(piece)) {
      // Not for a running job, which may serve it before those writes land.
      auto read = std::make_shared<PieceReads::Read>(PieceReads::Read{r, std::move(handler)});
      RunAfterWrites(*s, piece, [this, st = s->custom, read] { Serve(*st, *read); });
      return;
    }
    if (!s->reads->Add(piece, PieceReads::Read{r, std::move(handler)})) return;
    RunAfterWrites(*s, piece, [this, st = s->custom, reads = s->reads, piece] {
      for (auto batch = reads->Take(piece); !batch.empty(); batch = reads->Take(piece)) {
        for (auto& read : batch) Serve(*st, read);
      }
    });
  }

  bool async_write(lt::storage_index_t idx, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    Slot* s = Find(idx);
    if (s == nullptr) return false;
    if (!IsCustom(*s)) {
      if (s->read_only) {
        // An uploader's own files are never written, whatever peers send.
        boost::asio::post(ioc_, [h = std::move(handler)] { h(ReadOnlyError()); });
        return false;
      }
      if (auto failed = s->files->Failure()) {
        // A flush failed: what was written may be lost, so the torrent fails.
        boost::asio::post(ioc_, [h = std::move(handler), e = *failed] {
          h(ToStorageError(e, lt::operation_t::file_write));
        });
        return false;
      }
      s->files->WriteIssued();
      // The flushes pace the link as the engine's write queue does: two
      // windows behind, the peer stops reading until they caught up. The
      // engine pauses a peer only while one of its writes is outstanding:
      // a write that lands while the flushes are behind is reported done
      // only once they caught up.
      const bool behind = s->files->Behind([post = post_, peer = std::weak_ptr<lt::disk_observer>(o)] {
        (*post)([peer] {
          if (auto o = peer.lock()) o->on_disk();
        });
      });
      const std::int64_t start = PieceStart(*s, r.piece) + r.start;
      const bool queued_behind = QueueWrite(
          *s, r, buf, std::move(o),
          [plain = s->plain, start](std::span<const char> block) { return plain->Write(start, block); },
          [this, files = s->files, post = post_, r, h = std::move(handler)](const lt::storage_error* e) {
            files->WriteDone(r.piece, r.start, r.length, e != nullptr && !e->ec);
            if (e == nullptr) return;
            if (!e->ec && files->Behind([post, h, e = *e] { (*post)([h, e] { h(e); }); })) return;
            boost::asio::post(ioc_, [h, e = *e] { h(e); });
          });
      return queued_behind || behind;
    }
    if (!s->custom) {
      auto e = *s->open_error;
      boost::asio::post(ioc_, [h = std::move(handler), e] { h(StorageErrorOf(e, lt::operation_t::file_write)); });
      return false;
    }
    return QueueWrite(
        *s, r, buf, std::move(o),
        [st = s->custom, r](std::span<const char> block) { return st->WriteAt(static_cast<int>(r.piece), r.start, block); },
        [this, h = std::move(handler)](const lt::storage_error* e) {
          if (e != nullptr) boost::asio::post(ioc_, [h, e = *e] { h(e); });
        });
  }

  // A queued write finished (or was dropped): peers that stopped reading
  // because of the backlog go on once it has drained.
  void WriteLeftBacklog(int length) {
    auto go_on = backlog_.Finished(length);
    if (go_on.empty()) return;
    boost::asio::post(ioc_, [go_on = std::move(go_on)] {
      for (const auto& o : go_on) o->on_disk();
    });
  }

  void async_hash(lt::storage_index_t idx, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler)
      override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (IsCustom(*s) && !s->custom) {
      auto e = *s->open_error;
      boost::asio::post(ioc_, [h = std::move(handler), piece, e] {
        h(piece, lt::sha1_hash(), StorageErrorOf(e, lt::operation_t::file_read));
      });
      return;
    }
    PieceHasher hasher;
    hasher.v1 = !IsCustom(*s) ? bool(flags & lt::disk_interface::v1_hash) : true;
    hasher.v2 = v2;
    hasher.size2 = s->v2_files && !v2.empty() ? s->v2_files->piece_size2(piece) : 0;
    hasher.expected = IsCustom(*s) ? s->geometry.PieceSize(static_cast<int>(piece)) : PieceSize(*s, piece);
    hasher.debug = PredictableHashDebugEnabled();
    std::function<Status(const ByteSink&)> produce;
    if (IsCustom(*s)) {
      produce = [st = s->custom, piece](const ByteSink& sink) { return st->WriteTo(static_cast<int>(piece), sink); };
    } else {
      produce = [plain = s->plain, start = PieceStart(*s, piece), size = hasher.expected](const ByteSink& sink) {
        return ReadTo(*plain, start, size, sink);
      };
    }
    const int64_t plen = IsCustom(*s) ? s->geometry.piece_length : s->piece_length;
    RunAfterWrites(*s, static_cast<int>(piece), [this, hasher = std::move(hasher), produce = std::move(produce), piece,
                                                 plen, handler = std::move(handler)]() mutable {
      Status status = produce([&](std::span<const char> bytes) { return hasher.Update(bytes); });
      if (hasher.debug) {
        CheckPredictablePiece(static_cast<int>(piece), plen, hasher.captured, hasher.expected,
                              status.ok() ? "" : status.error().Text());
      }
      lt::storage_error se;
      if (!status.ok()) se = StorageErrorOf(status.error(), lt::operation_t::file_read);
      lt::sha1_hash digest = hasher.Final();
      boost::asio::post(ioc_, [h = std::move(handler), piece, digest, se] { h(piece, digest, se); });
    }, /*first=*/true);
  }

  void async_hash2(lt::storage_index_t idx, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s) && s->v2_files) {
      const int len = std::min(lt::default_block_size, s->v2_files->piece_size2(piece) - offset);
      RunAfterWrites(*s, static_cast<int>(piece), [this, plain = s->plain, start = PieceStart(*s, piece) + offset, len,
                                                   piece, handler = std::move(handler)]() mutable {
        lt::hasher256 h256;
        Status status = ReadTo(*plain, start, len, [&](std::span<const char> bytes) {
          h256.update(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())));
          return Ok();
        });
        lt::storage_error se;
        if (!status.ok()) se = StorageErrorOf(status.error(), lt::operation_t::file_read);
        boost::asio::post(ioc_, [h = std::move(handler), piece, digest = h256.final(), se] { h(piece, digest, se); });
      });
      return;
    }
    boost::asio::post(ioc_, [h = std::move(handler), piece] {
      lt::storage_error se;
      se.ec = lt::error_code(ENOTSUP, boost::system::generic_category());
      se.operation = lt::operation_t::file_read;
      h(piece, lt::sha256_hash(), se);
    });
  }

  void async_move_storage(lt::storage_index_t idx, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    (void)flags;
    if (!IsCustom(*s)) {
      Run([this, plain = s->plain, p = std::move(p), h = std::move(handler)]() mutable {
        Status moved = plain->Move(p);
        lt::storage_error se;
        if (!moved.ok()) se = StorageErrorOf(moved.error(), lt::operation_t::file_rename);
        const auto status = moved.ok() ? lt::status_t::no_error : lt::status_t::fatal_disk_error;
        boost::asio::post(ioc_, [h = std::move(h), status, path = plain->Layout()->SavePath(), se] {
          h(status, path, se);
        });
      });
      return;
    }
    boost::asio::post(ioc_, [h = std::move(handler), p] { h(lt::status_t::no_error, p, lt::storage_error()); });
  }

  void async_release_files(lt::storage_index_t idx, std::function<void()> handler) override {
    ReleaseThen(idx, std::move(handler));
  }

  void async_check_files(lt::storage_index_t idx, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) {
      // Completion comes from the piece-completion store. Without any
      // record (a recheck) files that exist are hashed piece by piece.
      const bool records = resume_data != nullptr && HoldsCompletion(*resume_data);
      Run([this, plain = s->plain, records, h = std::move(handler)]() mutable {
        const auto status = !records && plain->AnyFileExists() ? lt::status_t::need_full_check : lt::status_t::no_error;
        boost::asio::post(ioc_, [h = std::move(h), status] { h(status, lt::storage_error()); });
      });
      return;
    }
    if (!s->custom) {
      auto e = *s->open_error;
      boost::asio::post(ioc_, [h = std::move(handler), e] {
        h(lt::status_t::fatal_disk_error, StorageErrorOf(e, lt::operation_t::file_open));
      });
      return;
    }
    // Completion comes from the piece-completion store; nothing to check here.
    boost::asio::post(ioc_, [h = std::move(handler)] { h(lt::status_t::no_error, lt::storage_error()); });
  }

  void async_stop_torrent(lt::storage_index_t idx, std::function<void()> handler) override {
    ReleaseThen(idx, std::move(handler));
  }

  void async_rename_file(lt::storage_index_t idx, lt::file_index_t index, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) {
      Run([this, plain = s->plain, index, name = std::move(name), h = std::move(handler)]() mutable {
        Status renamed = plain->Rename(static_cast<std::size_t>(static_cast<int>(index)), name);
        lt::storage_error se;
        if (!renamed.ok()) {
          se = StorageErrorOf(renamed.error(), lt::operation_t::file_rename);
          se.file(index);
        }
        boost::asio::post(ioc_, [h = std::move(h), name = std::move(name), index, se] { h(name, index, se); });
      });
      return;
    }
    boost::asio::post(ioc_, [h = std::move(handler), name, index] { h(name, index, lt::storage_error()); });
  }

  void async_delete_files(lt::storage_index_t idx, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) {
      if (s->read_only) {
        // Never delete an uploader's own files.
        boost::asio::post(ioc_, [h = std::move(handler)] { h(lt::storage_error()); });
        return;
      }
      (void)options;
      Run([this, plain = s->plain, h = std::move(handler)]() mutable {
        Status deleted = plain->Delete();
        lt::storage_error se;
        if (!deleted.ok()) se = StorageErrorOf(deleted.error(), lt::operation_t::file_remove);
        boost::asio::post(ioc_, [h = std::move(h), se] { h(se); });
      });
      return;
    }
    boost::asio::post(ioc_, [h = std::move(handler)] { h(lt::storage_error()); });
  }

  void async_set_file_priority(
      lt::storage_index_t idx, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    boost::asio::post(ioc_, [h = std::move(handler), prio = std::move(prio)]() mutable {
      h(lt::storage_error(), std::move(prio));
    });
  }

  void async_clear_piece(lt::storage_index_t idx, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    auto st = s->custom;
    if (!st) {
      boost::asio::post(ioc_, [h = std::move(handler), index] { h(index); });
      return;
    }
    Run([this, st, index, handler = std::move(handler)]() mutable {
      (void)st->MarkNotComplete(static_cast<int>(index));
      boost::asio::post(ioc_, [h = std::move(handler), index] { h(index); });
    });
  }

  void update_stats_counters(lt::counters&) const override {}

  std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }

  void abort(bool wait) override {
    post_->Close();
    // Whatever waits for plain writes to land stops waiting.
    // The engine may end without releasing a caller's storage: the engine
    // client closes those once the records of the pieces that passed have
    // been handed over, which may still be queued now.
    for (auto& [idx, slot] : slots_) {
      if (slot.files) slot.files->Close();
    }
    // Jobs of our own storages post back to the session's io_context, which
    // must outlive them.
    if (wait) {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return jobs_in_flight_ == 0; });
    }
  }
  void submit_jobs() override {}
  void settings_updated() override {}

 private:
  struct Slot {
    InfoHash ih;
    std::shared_ptr<RemovalLatch> latch;  // told when the storage is released
    // Plain torrents.
    std::shared_ptr<PlainStorage> plain;
    std::shared_ptr<const lt::file_storage> v2_files;  // the torrent's files, when it has v2 hashes
    bool read_only = false;
    std::shared_ptr<PlainFiles> files;  // plain torrents the engine writes
    int64_t piece_length = 0;
    int num_pieces = 0;
    int64_t total_length = 0;
    // Caller-supplied storage.
    std::shared_ptr<TorrentStorage> custom;
    std::shared_ptr<PieceWriteOrder> order = std::make_shared<PieceWriteOrder>();
    std::shared_ptr<PieceReads> reads = std::make_shared<PieceReads>();
    bool custom_failed = false;
    std::optional<Error> open_error;
    TorrentGeometry geometry;
  };

  static bool IsCustom(const Slot& s) { return s.custom != nullptr || s.custom_failed; }

  Slot* Find(lt::storage_index_t idx) {
    auto it = slots_.find(static_cast<int>(idx));
    return it == slots_.end() ? nullptr : &it->second;
  }

  template <class H>
  void PostError(H handler, const Error& e, lt::operation_t op) {
    boost::asio::post(ioc_, [h = std::move(handler), e, op]() mutable { h(lt::disk_buffer_holder(), StorageErrorOf(e, op)); });
  }

  // Copies a block (the engine's buffer is valid only during its call) and
  // writes it with `write` on the pool; `done` gets the outcome there, or
  // null when the pool has stopped and the write never runs. True when the
  // blocks queued are past the backlog's high mark: the peer must stop
  // reading until told.
  bool QueueWrite(Slot& s, lt::peer_request const& r, char const* buf, std::shared_ptr<lt::disk_observer> o,
                  std::function<Status(std::span<const char>)> write,
                  std::function<void(const lt::storage_error*)> done) {
    std::shared_ptr<char> copy = Blocks().Shared(static_cast<size_t>(r.length));
    std::memcpy(copy.get(), buf, static_cast<size_t>(r.length));
    auto order = s.order;
    order->WriteIssued(static_cast<int>(r.piece));
    const bool behind = backlog_.Queued(r.length, std::move(o));
    auto job = Counted([this, order, r, copy = std::move(copy), write = std::move(write), done]() mutable {
      auto status = write(std::span<const char>(copy.get(), static_cast<size_t>(r.length)));
      lt::storage_error se;
      if (!status.ok()) se = StorageErrorOf(status.error(), lt::operation_t::file_write);
      done(&se);
      WriteLeftBacklog(r.length);
      // Hashes and reads of this piece that waited for its writes run here,
      // still on the pool.
      for (auto& waiting : order->WriteDone(static_cast<int>(r.piece))) waiting();
    });
    if (!reg_->Pool().Post(std::move(job))) {
      // The pool has stopped: neither the write nor what waits for it runs.
      JobDone();
      done(nullptr);
      WriteLeftBacklog(r.length);
      for (auto& dropped : order->WriteDone(static_cast<int>(r.piece))) {
        (void)dropped;
        JobDone();
      }
    }
    return behind;
  }

  // Where a plain torrent's piece starts in its stream, and its length.
  static std::int64_t PieceStart(const Slot& s, lt::piece_index_t piece) {
    return static_cast<std::int64_t>(static_cast<int>(piece)) * s.piece_length;
  }
  static int PieceSize(const Slot& s, lt::piece_index_t piece) {
    return static_cast<int>(std::min<std::int64_t>(s.piece_length, s.total_length - PieceStart(s, piece)));
  }

  // Closes a plain torrent's files (jobs still running keep those they
  // use open until they end), then answers. Answered at once: the session
  // stops its torrents this way as it shuts down, and runs only the
  // answers already queued.
  void ReleaseThen(lt::storage_index_t idx, std::function<void()> handler) {
    Slot* s = Find(idx);
    if (s != nullptr && !IsCustom(*s)) s->plain->Release();
    if (handler) boost::asio::post(ioc_, std::move(handler));
  }

  // Worker: one block read from a caller storage, answered on the network thread.
  void Serve(TorrentStorage& st, PieceReads::Read& read) {
    const lt::peer_request& r = read.request;
    lt::disk_buffer_holder holder = Blocks().Holder(static_cast<size_t>(r.length));
    auto n = st.ReadAt(static_cast<int>(r.piece), r.start, std::span<char>(holder.data(), static_cast<size_t>(r.length)));
    lt::storage_error se;
    if (!n.ok()) {
      se = StorageErrorOf(n.error(), lt::operation_t::file_read);
    } else if (static_cast<int>(*n) < r.length) {
      se = StorageErrorOf(Error("short read of piece " + std::to_string(static_cast<int>(r.piece))),
                          lt::operation_t::file_read);
    }
    boost::asio::post(ioc_, [h = std::move(read.handler), holder = std::move(holder), se]() mutable {
      h(std::move(holder), se);
    });
  }

  // A storage job, counted (abort waits for it) from now until it has run.
  template <class F>
  std::function<void()> Counted(F&& f) {
    {
      std::lock_guard lock(jobs_mu_);
      ++jobs_in_flight_;
    }
    return [this, f = std::forward<F>(f)]() mutable {
      f();
      JobDone();
    };
  }

  void JobDone() {
    std::lock_guard lock(jobs_mu_);
    if (--jobs_in_flight_ == 0) jobs_cv_.notify_all();
  }

  // Runs a storage job on the worker pool.
  template <class F>
  void Run(F&& f) {
    if (!reg_->Pool().Post(Counted(std::forward<F>(f)))) JobDone();
  }

  // Runs a job that must see every write of `piece` issued so far: on the
  // pool now (ahead of queued jobs when `first`), or on the worker that
  // finishes the piece's last write.
  template <class F>
  void RunAfterWrites(Slot& s, int piece, F&& f, bool first = false) {
    auto job = Counted(std::forward<F>(f));
    if (s.order->Defer(piece, job)) return;
    auto& pool = reg_->Pool();
    if (!(first ? pool.PostFirst(std::move(job)) : pool.Post(std::move(job)))) JobDone();
  }

  lt::io_context& ioc_;
  const std::shared_ptr<NetworkPost> post_ = std::make_shared<NetworkPost>(ioc_);
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  int jobs_in_flight_ = 0;  // guarded by jobs_mu_
  std::shared_ptr<StorageRegistry> reg_;
  // Blocks queued for the storages: a few pieces' worth at
  // most, so the download's speed, not its size, sets what they hold.
  WriteBacklog backlog_{16 * 1024 * 1024, 8 * 1024 * 1024};
  // Network thread only.
  std::map<int, Slot> slots_;
  int next_index_ = 0;
};

}  // namespace

std::unique_ptr<lt::disk_interface> MakeDispatchingDiskIo(lt::io_context& ioc, lt::settings_interface const& settings,
                                                          lt::counters& counters,
                                                          std::shared_ptr<StorageRegistry> registry) {
  (void)settings;
  (void)counters;
  return std::make_unique<DispatchingDiskIo>(ioc, std::move(registry));
}

}  // namespace brindlemo::torrentclient
