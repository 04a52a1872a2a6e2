#pragma once
// The order of one caller storage's jobs on the worker pool: hashes and
// reads of a piece wait for its writes, and one job serves all the reads
// of a piece. Internal to the disk I/O.

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_request.hpp>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace brindlemo::torrentclient {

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
  using Handler = std::function<void(libtorrent::disk_buffer_holder, libtorrent::storage_error const&)>;
  struct Read {
    libtorrent::peer_request request;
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

}  // namespace brindlemo::torrentclient
