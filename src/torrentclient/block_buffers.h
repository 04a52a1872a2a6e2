#pragma once
// Buffers of one block (16 KiB) for the disk I/O: the blocks it reads for
// peers and the copies of received blocks it queues for the storage
// workers. Freed buffers are kept for the next blocks: allocated and freed
// afresh, each block made the heap grow and shrink again, a page fault per
// 4 KiB, a third of a seeding manager's time at a few hundred MB/s.
//
// Safe from any thread.

#include <libtorrent/disk_buffer_holder.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace brindlemo::torrentclient {

class BlockBuffers final : public libtorrent::buffer_allocator_interface {
 public:
  static constexpr std::size_t kBlock = 16 * 1024;

  // Keeps at most `spare` freed buffers.
  explicit BlockBuffers(std::size_t spare) : max_spare_(spare) {}
  ~BlockBuffers();
  BlockBuffers(const BlockBuffers&) = delete;
  BlockBuffers& operator=(const BlockBuffers&) = delete;

  // A buffer of at least `length` bytes, contents undefined; given back
  // with free_disk_buffer.
  char* Get(std::size_t length);
  void free_disk_buffer(char* buffer) override;

  // A buffer the engine frees when done with it.
  libtorrent::disk_buffer_holder Holder(std::size_t length);
  // A buffer given back when the last copy of the pointer goes.
  std::shared_ptr<char> Shared(std::size_t length);

 private:
  const std::size_t max_spare_;
  std::mutex mu_;
  std::vector<char*> spare_;  // each of at least kBlock bytes
};

}  // namespace brindlemo::torrentclient
