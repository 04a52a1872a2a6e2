/*
 * Recycles block buffers through one mutex-guarded stack of spares: Get pops, free_disk_buffer
 * pushes or deletes, and Holder and Shared arrange the return themselves.
 */
#include "torrentclient/block_buffers.h"

namespace brindlemo::torrentclient {

BlockBuffers::~BlockBuffers() {
  for (char* b : spare_) delete[] b;
}

char* BlockBuffers::Get(std::size_t length) {
  // A spare is only sure to hold kBlock bytes, so longer requests always allocate.
  if (length > kBlock) return new char[length];
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      char* b = spare_.back();
      spare_.pop_back();
      return b;
    }
  }
  return new char[kBlock];
}

void BlockBuffers::free_disk_buffer(char* buffer) {
  // Every buffer handed out holds a block at least.
  {
    std::lock_guard lock(mu_);
    if (spare_.size() < max_spare_) {
      spare_.push_back(buffer);
      return;
    }
  }
  delete[] buffer;
}

libtorrent::disk_buffer_holder BlockBuffers::Holder(std::size_t length) {
  return libtorrent::disk_buffer_holder(*this, Get(length), static_cast<int>(length));
}

std::shared_ptr<char> BlockBuffers::Shared(std::size_t length) {
  // The deleter captures this, so the BlockBuffers must outlive every copy.
  return std::shared_ptr<char>(Get(length), [this](char* b) { free_disk_buffer(b); });
}

}  // namespace brindlemo::torrentclient
