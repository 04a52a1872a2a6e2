/*
 * Lends out buffers through shared pointers whose deleter gives the buffer back to the pool
 * instead of freeing it.
 */
#include "cryptostorage/piece_buffers.h"

#include <algorithm>

namespace brindlemo::cryptostorage {

std::shared_ptr<PieceBuffers> PieceBuffers::Make(std::size_t keep) {
  return std::shared_ptr<PieceBuffers>(new PieceBuffers(keep));
}

std::shared_ptr<e2ee::Bytes> PieceBuffers::Get(std::size_t size) {
  std::unique_ptr<e2ee::Bytes> b;
  {
    std::lock_guard lock(mu_);
    // The largest idle buffer: shrinking one never touches its bytes.
    auto best = std::max_element(idle_.begin(), idle_.end(),
                                 [](const auto& x, const auto& y) { return x->capacity() < y->capacity(); });
    if (best != idle_.end()) {
      // The last entry fills the gap; the order of idle buffers carries no meaning.
      b = std::move(*best);
      *best = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!b) b = std::make_unique<e2ee::Bytes>();
  // Done outside the lock, since growing may allocate.
  b->resize(size);
  std::weak_ptr<PieceBuffers> pool = weak_from_this();
  return std::shared_ptr<e2ee::Bytes>(b.release(), [pool](e2ee::Bytes* p) {
    if (auto owner = pool.lock()) {
      owner->Recycle(p);
    } else {
      delete p;
    }
  });
}

std::size_t PieceBuffers::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void PieceBuffers::Recycle(e2ee::Bytes* b) {
  // Declared before the lock, so a surplus buffer is freed only after the mutex is released.
  std::unique_ptr<e2ee::Bytes> owned(b);
  std::lock_guard lock(mu_);
  if (idle_.size() < keep_) idle_.push_back(std::move(owned));
}

}  // namespace brindlemo::cryptostorage
