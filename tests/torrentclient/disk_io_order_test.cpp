// The dispatching disk I/O over a caller storage: a piece's hash (and reads)
// wait for that piece's writes, which run on the worker pool (libtorrent asks
// for the hash as soon as it has issued the last block write), and one job
// serves all reads of a piece, so a piece that is slow to make up does not
// tie up the other workers; and writes that the storage does not keep up
// with stop the peer instead of piling up.

#include <gtest/gtest.h>

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "torrentclient/dispatching_disk_io.h"
#include "utils/sync.h"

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

// A dispatching disk I/O over one caller storage, driven from this thread
// as libtorrent's network thread would.
class DiskIoTest : public ::testing::Test {
 protected:
  void Open(std::shared_ptr<StorageClient> storage, int pieces, int workers) {
    registry = std::make_shared<StorageRegistry>(workers);
    lt::sha1_hash ih("0123456789abcdefghij");
    registry->Register(ToInfoHash(ih), std::move(storage));
    disk = MakeDispatchingDiskIo(ioc, settings, counters, registry);
    lt::file_storage fs;
    fs.set_piece_length(kPiece);
    fs.add_file("t.bin", static_cast<std::int64_t>(pieces) * kPiece);
    fs.set_num_pieces(pieces);
    std::string path = ".";
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio;
    holder = disk->new_torrent(lt::storage_params(fs, nullptr, path, lt::storage_mode_sparse, prio, ih), nullptr);
  }
  void TearDown() override {
    holder.reset();
    if (disk) disk->abort(true);
  }
  // Runs the completion handlers until `done` holds (at most 5 s).
  template <class Pred>
  void RunUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(20ms);
  }

  lt::io_context ioc;
  boost::asio::executor_work_guard<lt::io_context::executor_type> work = boost::asio::make_work_guard(ioc);
  lt::settings_pack settings;
  lt::counters counters;
  std::shared_ptr<StorageRegistry> registry;
  std::unique_ptr<lt::disk_interface> disk;
  lt::storage_holder holder;
};

TEST_F(DiskIoTest, HashAndReadWaitForThePiecesWrites) {
  Open(std::make_shared<SlowFirstBlockStorage>(), 1, 4);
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

  RunUntil([&] { return digest && !first_block.empty(); });
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, lt::hasher(content.data(), kPiece).final());
  EXPECT_EQ(writes_before_hash, kPiece / kBlock);
  EXPECT_TRUE(first_block == content.substr(0, kBlock)) << "the read overtook the first block's write";
}

// A seeding storage whose piece 0 cannot be read until the test opens its
// gate (a piece being generated); it notes how many piece-0 reads overlap.
class GatedPieceStorage : public StorageClient,
                          public TorrentStorage,
                          public std::enable_shared_from_this<GatedPieceStorage> {
 public:
  explicit GatedPieceStorage(std::string content) : content_(std::move(content)) {}
  Result<std::shared_ptr<TorrentStorage>> OpenTorrent(const TorrentGeometry&) override {
    return std::shared_ptr<TorrentStorage>(shared_from_this());
  }
  Status Close() override { return Ok(); }
  Result<size_t> ReadAt(int piece, int64_t offset, std::span<char> out) override {
    if (piece == 0) {
      int now = ++piece0_readers;
      int seen = max_piece0_readers.load();
      while (now > seen && !max_piece0_readers.compare_exchange_weak(seen, now)) {
      }
      gate.WaitFor(5s);
      --piece0_readers;
    }
    std::copy_n(content_.data() + piece * kPiece + offset, out.size(), out.data());
    return out.size();
  }
  Status WriteAt(int, int64_t, std::span<const char>) override { return Error("read only"); }
  Status WriteTo(int, const ByteSink&) override { return Error("not hashed here"); }
  Status MarkComplete(int) override { return Ok(); }
  Status MarkNotComplete(int) override { return Ok(); }
  Result<PieceCompletionStore::Completion> Completion(int) override {
    return PieceCompletionStore::Completion{true, true};
  }

  Notification gate;
  std::atomic<int> piece0_readers{0};
  std::atomic<int> max_piece0_readers{0};

 private:
  const std::string content_;
};

TEST_F(DiskIoTest, ReadsOfOnePieceLeaveTheOtherWorkersFree) {
  std::string content(2 * kPiece, '\0');
  for (int i = 0; i < 2 * kPiece; ++i) content[static_cast<size_t>(i)] = static_cast<char>(i * 13 + i / 509);
  auto storage = std::make_shared<GatedPieceStorage>(content);
  Open(storage, 2, 2);

  std::map<std::pair<int, int>, std::string> got;  // (piece, offset) -> bytes
  int answers = 0;
  auto read = [&](int piece, int block) {
    lt::peer_request r{lt::piece_index_t{piece}, block * kBlock, kBlock};
    disk->async_read(holder, r,
                     [&, piece, r](lt::disk_buffer_holder buf, lt::storage_error const& e) {
                       EXPECT_FALSE(e.ec) << e.ec.message();
                       got[{piece, r.start}].assign(buf.data(), static_cast<size_t>(kBlock));
                       ++answers;
                     },
                     {});
  };
  // Every block of piece 0, then one of piece 1: with two workers, piece 1
  // is served while piece 0 is still held up.
  for (int b = 0; b < kPiece / kBlock; ++b) read(0, b);
  read(1, 2);
  disk->submit_jobs();
  RunUntil([&] { return got.count({1, 2 * kBlock}) != 0; });
  EXPECT_EQ(got.count({1, 2 * kBlock}), 1u) << "a held-up piece kept the other worker waiting";
  EXPECT_EQ(got.size(), 1u);

  // A read arriving while piece 0's job runs joins it.
  read(0, 1);
  storage->gate.Fire();
  RunUntil([&] { return answers == kPiece / kBlock + 2; });
  ASSERT_EQ(answers, kPiece / kBlock + 2);
  for (const auto& [key, bytes] : got) {
    EXPECT_TRUE(bytes == content.substr(static_cast<size_t>(key.first * kPiece + key.second), kBlock))
        << "piece " << key.first << " offset " << key.second;
  }
  EXPECT_EQ(storage->max_piece0_readers, 1);
}

// A receiving storage whose writes wait for the test's gate (a disk that
// does not keep up).
class GatedWriteStorage : public StorageClient,
                          public TorrentStorage,
                          public std::enable_shared_from_this<GatedWriteStorage> {
 public:
  Result<std::shared_ptr<TorrentStorage>> OpenTorrent(const TorrentGeometry&) override {
    return std::shared_ptr<TorrentStorage>(shared_from_this());
  }
  Status Close() override { return Ok(); }
  Result<size_t> ReadAt(int, int64_t, std::span<char>) override { return Error("not read here"); }
  Status WriteAt(int, int64_t, std::span<const char>) override {
    gate.WaitFor(30s);
    return Ok();
  }
  Status WriteTo(int, const ByteSink&) override { return Error("not hashed here"); }
  Status MarkComplete(int) override { return Ok(); }
  Status MarkNotComplete(int) override { return Ok(); }
  Result<PieceCompletionStore::Completion> Completion(int) override {
    return PieceCompletionStore::Completion{false, true};
  }

  Notification gate;
};

struct CountingObserver : lt::disk_observer {
  void on_disk() override { ++calls; }
  int calls = 0;  // the test's thread only (handlers are posted to it)
};

TEST_F(DiskIoTest, ABacklogOfWritesStopsThePeerUntilItDrains) {
  auto storage = std::make_shared<GatedWriteStorage>();
  struct OpenGateOnExit {
    GatedWriteStorage& s;
    ~OpenGateOnExit() { s.gate.Fire(); }
  } open_gate{*storage};
  constexpr int kPieces = 800;  // 50 MiB
  Open(storage, kPieces, 2);
  auto observer = std::make_shared<CountingObserver>();
  const std::string block(kBlock, 'x');
  int queued = 0;
  bool behind = false;
  while (!behind && queued < kPieces * (kPiece / kBlock)) {
    lt::peer_request r{lt::piece_index_t{queued / (kPiece / kBlock)}, (queued % (kPiece / kBlock)) * kBlock, kBlock};
    behind = disk->async_write(holder, r, block.data(), observer, [](lt::storage_error const&) {}, {});
    ++queued;
  }
  disk->submit_jobs();
  ASSERT_TRUE(behind) << "a disk that does not keep up never said it was behind";
  EXPECT_LE(static_cast<int64_t>(queued) * kBlock, 40LL * 1024 * 1024) << "the queue grew without bound";
  ioc.run_for(std::chrono::milliseconds(200));  // nothing drains while the disk is stuck
  EXPECT_EQ(observer->calls, 0);

  storage->gate.Fire();
  RunUntil([&] { return observer->calls > 0; });
  EXPECT_EQ(observer->calls, 1) << "the stopped peer is told once to go on";
}

}  // namespace
}  // namespace brindlemo::torrentclient
