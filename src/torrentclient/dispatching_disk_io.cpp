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
#include <libtorrent/torrent.hpp>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "torrentclient/hash_debug.h"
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

// What the registry holds for `ih` in `m`, or null; the caller holds mu_.
template <class T>
std::shared_ptr<T> EntryOf(const std::map<InfoHash, std::shared_ptr<T>>& m, const InfoHash& ih) {
  auto it = m.find(ih);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

void StorageRegistry::Register(const InfoHash& ih, std::shared_ptr<StorageClient> client) {
  std::lock_guard lock(mu_);
  clients_[ih] = std::move(client);
}

void StorageRegistry::SetReadOnly(const InfoHash& ih, bool read_only) {
  std::lock_guard lock(mu_);
  if (read_only) {
    read_only_.insert(ih);
  } else {
    read_only_.erase(ih);
  }
}

void StorageRegistry::Forget(const InfoHash& ih) {
  std::lock_guard lock(mu_);
  clients_.erase(ih);
  opened_.erase(ih);
  latches_.erase(ih);
  plain_files_.erase(ih);
  read_only_.erase(ih);
}

void StorageRegistry::SetPlainFiles(const InfoHash& ih, std::shared_ptr<PlainFiles> files) {
  std::lock_guard lock(mu_);
  plain_files_[ih] = std::move(files);
}

std::shared_ptr<PlainFiles> StorageRegistry::PlainFilesOf(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(plain_files_, ih);
}

void StorageRegistry::SetRemovalLatch(const InfoHash& ih, std::shared_ptr<RemovalLatch> latch) {
  std::lock_guard lock(mu_);
  latches_[ih] = std::move(latch);
}

std::shared_ptr<RemovalLatch> StorageRegistry::RemovalLatchFor(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(latches_, ih);
}

std::shared_ptr<StorageClient> StorageRegistry::Find(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(clients_, ih);
}

bool StorageRegistry::Knows(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return latches_.count(ih) != 0;
}

bool StorageRegistry::ReadOnly(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return read_only_.count(ih) > 0;
}

void StorageRegistry::SetOpened(const InfoHash& ih, std::shared_ptr<TorrentStorage> storage) {
  std::lock_guard lock(mu_);
  if (storage) {
    opened_[ih] = std::move(storage);
  } else {
    opened_.erase(ih);
  }
}

std::shared_ptr<TorrentStorage> StorageRegistry::Opened(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(opened_, ih);
}

namespace {

// Buffers handed to libtorrent for reads served by our own storages.
struct HeapBufferAllocator final : lt::buffer_allocator_interface {
  void free_disk_buffer(char* b) override { delete[] b; }
};
HeapBufferAllocator g_heap_allocator;

// The writes of one caller storage still running on the pool, per piece, and
// the jobs that must see those writes (hashes, reads). libtorrent asks for a
// piece's hash as soon as it has issued the last block write, and the pool
// may run that hash before the write has landed; such a job waits here and
// runs on the worker that finishes the piece's last write.
class PieceWriteOrder {
 public:
  // Network thread: a write of `piece` is about to be queued.
  void WriteIssued(int piece) {
    std::lock_guard lock(mu_);
    ++pieces_[piece].outstanding;
  }
  // Worker: a write of `piece` has finished. Returns the jobs now free to run.
  std::vector<std::function<void()>> WriteDone(int piece) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find(piece);
    if (it == pieces_.end() || --it->second.outstanding > 0) return {};
    auto ready = std::move(it->second.waiting);
    pieces_.erase(it);
    return ready;
  }
  // Whether writes of `piece` are still running.
  bool Writing(int piece) {
    std::lock_guard lock(mu_);
    return pieces_.count(piece) != 0;
  }
  // Network thread: keeps `job` until the piece's writes have finished;
  // false (the caller runs it) when none is outstanding.
  bool Defer(int piece, std::function<void()>& job) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find(piece);
    if (it == pieces_.end()) return false;
    it->second.waiting.push_back(std::move(job));
    return true;
  }

 private:
  struct Piece {
    int outstanding = 0;
    std::vector<std::function<void()>> waiting;
  };
  std::mutex mu_;
  std::unordered_map<int, Piece> pieces_;  // guarded by mu_
};

// The block reads of one caller storage waiting to be served, per piece.
// A seeder is asked for all blocks of a piece at once, and an encrypted
// storage makes the whole piece before it can serve any: one job serves a
// piece's reads, including those that arrive while it runs, so the other
// workers stay free for other pieces instead of waiting on the same one.
class PieceReads {
 public:
  using Handler = std::function<void(lt::disk_buffer_holder, lt::storage_error const&)>;
  struct Read {
    lt::peer_request request;
    Handler handler;
  };
  // Network thread: true when no job serves `piece` yet; the caller then
  // starts one.
  bool Add(int piece, Read read) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = pieces_.try_emplace(piece);
    it->second.push_back(std::move(read));
    return fresh;
  }
  // Worker: the reads that arrived for `piece` since the last call; none
  // (and the piece's job ends) once they are all served.
  std::vector<Read> Take(int piece) {
    std::lock_guard lock(mu_);
    auto it = pieces_.find(piece);
    if (it == pieces_.end()) return {};
    std::vector<Read> reads = std::move(it->second);
    if (reads.empty()) pieces_.erase(it);
    return reads;
  }

 private:
  std::mutex mu_;
  std::unordered_map<int, std::vector<Read>> pieces_;  // guarded by mu_
};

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

// The info hash the program added `torrent` under, which names it in the
// registry. The engine names a storage by the torrent's best hash at the
// time it opens it: a hybrid (v1 and v2) torrent added from a link naming
// its v1 hash alone learns its v2 hash with the metadata, and the storage
// opened then comes with the v2 hash (cut to 20 bytes) instead.
InfoHash AddedUnder(const StorageRegistry& reg, lt::storage_params const& p, const std::shared_ptr<void>& torrent) {
  const InfoHash best = ToInfoHash(p.info_hash);
  if (!torrent || reg.Knows(best)) return best;
  const lt::info_hash_t& hashes = static_cast<const lt::torrent*>(torrent.get())->info_hash();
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
  DispatchingDiskIo(lt::io_context& ioc, lt::settings_interface const& sett, lt::counters& cnt,
                    std::shared_ptr<StorageRegistry> reg)
      : ioc_(ioc), inner_(lt::default_disk_io_constructor(ioc, sett, cnt)), reg_(std::move(reg)) {}
  // The session may still run handlers of the inner storage's jobs after it
  // destroyed this object; those that would come back here check alive_.
  // The engine may remove torrents after its waiting abort, so storage jobs
  // posted since then can still be running: they use this object until
  // they end.
  ~DispatchingDiskIo() override {
    *alive_ = false;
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
      slot.inner = inner_->new_torrent(p, torrent);
      slot.read_only = reg_->ReadOnly(slot.ih);
      if (!slot.read_only) {
        slot.files = std::make_shared<PlainFiles>(p.mapped_files ? *p.mapped_files : p.files, p.path,
                                                  reg_->FileFlusher(), reg_->FlushWindowBytes());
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
      auto st = it->second.custom;
      Run([st, latch] {
        (void)st->Close();
        if (latch) latch->StorageReleased();
      });
      slots_.erase(it);
      return;
    }
    auto files = it->second.files;
    if (files) files->Close();
    slots_.erase(it);  // the inner holder removes the inner storage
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
    if (s == nullptr || !IsCustom(*s)) {
      if (s) inner_->async_read(s->inner, r, std::move(handler), flags);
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
      if (!s->files) return inner_->async_write(s->inner, r, buf, std::move(o), std::move(handler), flags);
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
      // engine pauses a peer only while one of its writes is outstanding,
      // and the engine's writes land at once: a write that lands while the
      // flushes are behind is reported done only once they caught up.
      const bool behind = s->files->Behind([post = post_, peer = std::weak_ptr<lt::disk_observer>(o)] {
        (*post)([peer] {
          if (auto o = peer.lock()) o->on_disk();
        });
      });
      const bool exceeded = inner_->async_write(
          s->inner, r, buf, std::move(o),
          [files = s->files, post = post_, r, h = std::move(handler)](lt::storage_error const& e) {
            files->WriteDone(r.piece, r.start, r.length, !e.ec);
            if (!e.ec && files->Behind([post, h, e] { (*post)([h, e] { h(e); }); })) return;
            h(e);
          },
          flags);
      return exceeded || behind;
    }
    if (!s->custom) {
      auto e = *s->open_error;
      boost::asio::post(ioc_, [h = std::move(handler), e] { h(StorageErrorOf(e, lt::operation_t::file_write)); });
      return false;
    }
    // The buffer is valid only during this call.
    std::vector<char> copy(buf, buf + r.length);
    auto st = s->custom;
    auto order = s->order;
    order->WriteIssued(static_cast<int>(r.piece));
    const bool behind = backlog_.Queued(r.length, std::move(o));
    auto write = Counted([this, st, order, r, copy = std::move(copy), handler = std::move(handler)]() mutable {
      auto status = st->WriteAt(static_cast<int>(r.piece), r.start, copy);
      lt::storage_error se;
      if (!status.ok()) se = StorageErrorOf(status.error(), lt::operation_t::file_write);
      boost::asio::post(ioc_, [h = std::move(handler), se] { h(se); });
      WriteLeftBacklog(r.length);
      // Hashes and reads of this piece that waited for its writes run here,
      // still on the pool.
      for (auto& job : order->WriteDone(static_cast<int>(r.piece))) job();
    });
    if (!reg_->Pool().Post(std::move(write))) {
      // The pool has stopped: neither the write nor what waits for it runs.
      JobDone();
      WriteLeftBacklog(r.length);
      for (auto& dropped : order->WriteDone(static_cast<int>(r.piece))) {
        (void)dropped;
        JobDone();
      }
    }
    return behind;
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
    if (!IsCustom(*s)) {
      if (PredictableHashDebugEnabled()) {
        auto inner = s->inner_index();
        int64_t plen = s->piece_length;
        int expected = static_cast<int>(std::min<int64_t>(
            plen, s->total_length - static_cast<int64_t>(static_cast<int>(piece)) * plen));
        inner_->async_hash(inner, piece, v2, flags,
                           [this, alive = alive_, inner, plen, expected, handler = std::move(handler)](
                               lt::piece_index_t p, lt::sha1_hash const& h, lt::storage_error const& e) mutable {
                             if (*alive) DebugCheckPiece(inner, p, plen, expected);
                             handler(p, h, e);
                           });
        return;
      }
      inner_->async_hash(s->inner, piece, v2, flags, std::move(handler));
      return;
    }
    if (!s->custom) {
      auto e = *s->open_error;
      boost::asio::post(ioc_, [h = std::move(handler), piece, e] {
        h(piece, lt::sha1_hash(), StorageErrorOf(e, lt::operation_t::file_read));
      });
      return;
    }
    auto st = s->custom;
    int64_t plen = s->geometry.piece_length;
    int expected = s->geometry.PieceSize(static_cast<int>(piece));
    RunAfterWrites(*s, static_cast<int>(piece), [this, st, piece, plen, expected, handler = std::move(handler)]() mutable {
      lt::hasher hasher;
      bool debug = PredictableHashDebugEnabled();
      std::string captured;
      auto status = st->WriteTo(static_cast<int>(piece), [&](std::span<const char> bytes) -> Status {
        hasher.update(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())));
        if (debug) captured.append(bytes.data(), bytes.size());
        return Ok();
      });
      if (debug) {
        CheckPredictablePiece(static_cast<int>(piece), plen, captured, expected,
                              status.ok() ? "" : status.error().Text());
      }
      lt::storage_error se;
      if (!status.ok()) se = StorageErrorOf(status.error(), lt::operation_t::file_read);
      lt::sha1_hash digest = hasher.final();
      boost::asio::post(ioc_, [h = std::move(handler), piece, digest, se] { h(piece, digest, se); });
    }, /*first=*/true);
  }

  void async_hash2(lt::storage_index_t idx, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) return inner_->async_hash2(s->inner, piece, offset, flags, std::move(handler));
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
    if (!IsCustom(*s)) {
      return inner_->async_move_storage(
          s->inner, std::move(p), flags,
          [files = s->files, h = std::move(handler)](lt::status_t st, std::string const& path,
                                                     lt::storage_error const& e) {
            if (files && !e.ec) files->Moved(path);
            h(st, path, e);
          });
    }
    boost::asio::post(ioc_, [h = std::move(handler), p] { h(lt::status_t::no_error, p, lt::storage_error()); });
  }

  void async_release_files(lt::storage_index_t idx, std::function<void()> handler) override {
    Slot* s = Find(idx);
    if (s != nullptr && !IsCustom(*s)) return inner_->async_release_files(s->inner, std::move(handler));
    if (handler) boost::asio::post(ioc_, std::move(handler));
  }

  void async_check_files(lt::storage_index_t idx, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) return inner_->async_check_files(s->inner, resume_data, std::move(links), std::move(handler));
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
    Slot* s = Find(idx);
    if (s != nullptr && !IsCustom(*s)) return inner_->async_stop_torrent(s->inner, std::move(handler));
    if (handler) boost::asio::post(ioc_, std::move(handler));
  }

  void async_rename_file(lt::storage_index_t idx, lt::file_index_t index, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) {
      return inner_->async_rename_file(
          s->inner, index, std::move(name),
          [files = s->files, h = std::move(handler)](std::string const& new_name, lt::file_index_t i,
                                                     lt::storage_error const& e) {
            if (files && !e.ec) files->Renamed(i, new_name);
            h(new_name, i, e);
          });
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
      return inner_->async_delete_files(s->inner, options, std::move(handler));
    }
    boost::asio::post(ioc_, [h = std::move(handler)] { h(lt::storage_error()); });
  }

  void async_set_file_priority(
      lt::storage_index_t idx, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) return inner_->async_set_file_priority(s->inner, std::move(prio), std::move(handler));
    boost::asio::post(ioc_, [h = std::move(handler), prio = std::move(prio)]() mutable {
      h(lt::storage_error(), std::move(prio));
    });
  }

  void async_clear_piece(lt::storage_index_t idx, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    Slot* s = Find(idx);
    if (s == nullptr) return;
    if (!IsCustom(*s)) return inner_->async_clear_piece(s->inner, index, std::move(handler));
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

  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t idx) const override {
    auto it = slots_.find(static_cast<int>(idx));
    if (it == slots_.end() || IsCustom(it->second)) return {};
    return inner_->get_status(it->second.inner);
  }

  void abort(bool wait) override {
    inner_->abort(wait);
    post_->Close();
    // Whatever waits for plain writes to land stops waiting.
    for (auto& [idx, slot] : slots_) {
      if (slot.files) slot.files->Close();
      // The engine may end without releasing a storage: closing it here
      // writes the records of the pieces it wrote (a second close is
      // harmless).
      if (slot.custom) Run([st = slot.custom] { (void)st->Close(); });
    }
    // Jobs of our own storages post back to the session's io_context, which
    // must outlive them.
    if (wait) {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return jobs_in_flight_ == 0; });
    }
  }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

 private:
  struct Slot {
    InfoHash ih;
    std::shared_ptr<RemovalLatch> latch;  // told when the storage is released
    lt::storage_holder inner;  // plain torrents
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

    lt::storage_index_t inner_index() const { return inner; }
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

  // Reads a hashed plain piece back block by block (network thread) and
  // checks it against the predictable pattern on the worker pool. The read
  // handlers may run after this object is gone, so they use only what they
  // hold: the check touches nothing here and is not counted.
  void DebugCheckPiece(lt::storage_index_t inner, lt::piece_index_t piece, int64_t plen, int expected) {
    struct Collect {
      std::string bytes;
      int outstanding = 0;
      std::string error;
    };
    auto c = std::make_shared<Collect>();
    c->bytes.resize(static_cast<size_t>(std::max(expected, 0)));
    constexpr int kBlock = 16 * 1024;
    int blocks = (expected + kBlock - 1) / kBlock;
    c->outstanding = blocks;
    if (blocks == 0) return;
    for (int b = 0; b < blocks; ++b) {
      lt::peer_request r;
      r.piece = piece;
      r.start = b * kBlock;
      r.length = std::min(kBlock, expected - r.start);
      inner_->async_read(inner, r,
                         [reg = reg_, c, r, piece, plen, expected](lt::disk_buffer_holder buf,
                                                                   lt::storage_error const& e) {
                           if (e.ec) {
                             if (c->error.empty()) c->error = e.ec.message();
                           } else if (buf) {
                             std::memcpy(c->bytes.data() + r.start, buf.data(), static_cast<size_t>(r.length));
                           }
                           if (--c->outstanding == 0) {
                             (void)reg->Pool().Post([c, piece, plen, expected] {
                               CheckPredictablePiece(static_cast<int>(piece), plen, c->bytes, expected, c->error);
                             });
                           }
                         });
    }
    inner_->submit_jobs();
  }

  // Worker: one block read from a caller storage, answered on the network thread.
  void Serve(TorrentStorage& st, PieceReads::Read& read) {
    const lt::peer_request& r = read.request;
    char* buf = new char[static_cast<size_t>(r.length)];
    lt::disk_buffer_holder holder(g_heap_allocator, buf, r.length);
    auto n = st.ReadAt(static_cast<int>(r.piece), r.start, std::span<char>(buf, static_cast<size_t>(r.length)));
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
  std::unique_ptr<lt::disk_interface> inner_;
  // Set to false when this object is destroyed (network thread only).
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  int jobs_in_flight_ = 0;  // guarded by jobs_mu_
  std::shared_ptr<StorageRegistry> reg_;
  // Blocks queued for caller-supplied storages: a few pieces' worth at
  // most, so the download's speed, not its size, sets what they hold.
  WriteBacklog backlog_{32 * 1024 * 1024, 16 * 1024 * 1024};
  // Network thread only.
  std::map<int, Slot> slots_;
  int next_index_ = 0;
};

}  // namespace

std::unique_ptr<lt::disk_interface> MakeDispatchingDiskIo(lt::io_context& ioc, lt::settings_interface const& settings,
                                                          lt::counters& counters,
                                                          std::shared_ptr<StorageRegistry> registry) {
  return std::make_unique<DispatchingDiskIo>(ioc, settings, counters, std::move(registry));
}

}  // namespace brindlemo::torrentclient
