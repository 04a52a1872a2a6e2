// The dispatching disk I/O keeps a caller storage's piece hash (and reads)
// behind that piece's writes, which run on the worker pool: libtorrent asks
// for the hash as soon as it has issued the last block write.

#include <gtest/gtest.h>

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "torrentclient/dispatching_disk_io.h"

namespace brindlemo::torrentclient {
namespace {

namespace lt = libtorrent;
using namespace std::chrono_literals;

constexpr int kBlock = 16 * 1024;
constexpr int kPiece = 4 * kBlock;

// One in-memory piece being received, whose first block's write is slow (a
// busy disk): without ordering, a hash on another worker overtakes it.
class SlowFirstBlockStorage : public StorageClient,
                              public TorrentStorage,
                              public std::enable_shared_from_this<SlowFirstBlockStorage> {
 public:
  Result<std::shared_ptr<TorrentStorage>> OpenTorrent(const TorrentGeometry& g) override {
    std::lock_guard lock(mu_);
    bytes_.assign(static_cast<size_t>(g.total_length), '\0');
    return std::shared_ptr<TorrentStorage>(shared_from_this());
  }
  Status Close() override { return Ok(); }
  Result<size_t> ReadAt(int, int64_t offset, std::span<char> out) override {
    std::lock_guard lock(mu_);
    std::copy_n(bytes_.data() + offset, out.size(), out.data());
    return out.size();
  }
  Status WriteAt(int, int64_t offset, std::span<const char> data) override {
    if (offset == 0) std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mu_);
    std::copy(data.begin(), data.end(), bytes_.begin() + offset);
    return Ok();
  }
  Status WriteTo(int, const ByteSink& sink) override {
    std::string copy;
    {
      std::lock_guard lock(mu_);
      copy = bytes_;
    }
    return sink(copy);
  }
  Status MarkComplete(int) override { return Ok(); }
  Status MarkNotComplete(int) override { return Ok(); }
  Result<PieceCompletionStore::Completion> Completion(int) override {
    return PieceCompletionStore::Completion{false, true};
  }

 private:
  std::mutex mu_;
  std::string bytes_;  // guarded by mu_
};

TEST(DiskIoOrderTest, HashAndReadWaitForThePiecesWrites) {
  lt::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  lt::settings_pack settings;
  lt::counters counters;
  auto registry = std::make_shared<StorageRegistry>(4);
  auto storage = std::make_shared<SlowFirstBlockStorage>();
  lt::sha1_hash ih("0123456789abcdefghij");
  registry->Register(ToInfoHash(ih), storage);
  auto disk = MakeDispatchingDiskIo(ioc, settings, counters, registry);

  lt::file_storage fs;
  fs.set_piece_length(kPiece);
  fs.add_file("t.bin", kPiece);
  fs.set_num_pieces(1);
  std::string path = ".";
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio;
  auto holder = disk->new_torrent(lt::storage_params(fs, nullptr, path, lt::storage_mode_sparse, prio, ih), nullptr);

  std::string content(kPiece, '\0');
  for (int i = 0; i < kPiece; ++i) content[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
  int writes_done = 0;
  for (int b = 0; b < kPiece / kBlock; ++b) {
    lt::peer_request r{lt::piece_index_t{0}, b * kBlock, kBlock};
    bool blocked = disk->async_write(
        holder, r, content.data() + r.start, nullptr,
        [&](lt::storage_error const& e) {
          EXPECT_FALSE(e.ec) << e.ec.message();
          ++writes_done;
        },
        {});
    EXPECT_FALSE(blocked);
  }
  std::optional<lt::sha1_hash> digest;
  int writes_before_hash = -1;
  const auto test_thread = std::this_thread::get_id();
  disk->async_hash(holder, lt::piece_index_t{0}, {}, {},
                   [&](lt::piece_index_t, lt::sha1_hash const& h, lt::storage_error const& e) {
                     EXPECT_FALSE(e.ec) << e.ec.message();
                     EXPECT_EQ(std::this_thread::get_id(), test_thread);  // posted to the io_context
                     digest = h;
                     writes_before_hash = writes_done;
                   });
  std::string first_block;
  disk->async_read(holder, lt::peer_request{lt::piece_index_t{0}, 0, kBlock},
                   [&](lt::disk_buffer_holder buf, lt::storage_error const& e) {
                     EXPECT_FALSE(e.ec) << e.ec.message();
                     first_block.assign(buf.data(), static_cast<size_t>(kBlock));
                   },
                   {});
  disk->submit_jobs();

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!digest || first_block.empty()) && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_for(100ms);
  }
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, lt::hasher(content.data(), kPiece).final());
  EXPECT_EQ(writes_before_hash, kPiece / kBlock);
  EXPECT_TRUE(first_block == content.substr(0, kBlock)) << "the read overtook the first block's write";

  holder.reset();
  disk->abort(true);
}

}  // namespace
}  // namespace brindlemo::torrentclient
