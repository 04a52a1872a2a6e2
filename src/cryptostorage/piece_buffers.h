#pragma once
// Piece-sized buffers, handed out again once their last holder lets go.
// A fresh buffer of a few MiB costs a zero fill and a page fault per page,
// more than sealing or opening it; an encrypted torrent needs one or more
// per piece (a generated piece, a piece being received, its plaintext).
//
// Safe from any thread. A buffer may outlive its pool (then it is freed).

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "e2ee/bytes.h"

namespace brindlemo::cryptostorage {

class PieceBuffers : public std::enable_shared_from_this<PieceBuffers> {
 public:
  // Keeps at most `keep` idle buffers for reuse.
  static std::shared_ptr<PieceBuffers> Make(std::size_t keep);

  // A buffer of exactly `size` bytes. Its contents are left over from an
  // earlier use: the caller overwrites every byte it reads back.
  std::shared_ptr<e2ee::Bytes> Get(std::size_t size);
  std::size_t Idle();

 private:
  explicit PieceBuffers(std::size_t keep) : keep_(keep) {}
  void Recycle(e2ee::Bytes* b);

  const std::size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<e2ee::Bytes>> idle_;  // guarded by mu_
};

}  // namespace brindlemo::cryptostorage
