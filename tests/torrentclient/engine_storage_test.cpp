// Torrents over a caller's own storage (how encrypted shares plug in), an
// uploader's read-only files, close callbacks, and what the engine refuses
// from outside (magnet addresses at this machine, unsafe metainfo names).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "torrentclient/engine_fixture.h"
#include "utils/sync.h"

namespace brindlemo::torrentclient {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteRandomFile;

// Keeps a whole torrent in memory: complete from the start (a seed) or
// filled by WriteAt and made final by MarkComplete (a download).
class MemoryStorage : public StorageClient, public TorrentStorage, public std::enable_shared_from_this<MemoryStorage> {
 public:
  // `content` matters for a seed only; a download's is replaced by zeros in OpenTorrent, once the
  // length is known.
  explicit MemoryStorage(std::string content, bool seed) : content_(std::move(content)), seed_(seed) {}

  Result<std::shared_ptr<TorrentStorage>> OpenTorrent(const TorrentGeometry& g) override {
    std::lock_guard lock(mu_);
    geometry_ = g;
    opens_++;
    if (!seed_) content_.assign(static_cast<size_t>(g.total_length), '\0');
    // Gives the receive buffer its full size up front, since WriteAt copies into it by position
    // and never grows it.
    recv_ = content_;
    // The same object serves as client and as torrent storage, so a test can look into it while
    // the engine uses it. It must be owned by a shared_ptr, or shared_from_this throws.
    return std::shared_ptr<TorrentStorage>(shared_from_this());
  }
  Status Close() override { return Ok(); }

  // A download serves only pieces that MarkComplete made final; a seed serves everything.
  Result<size_t> ReadAt(int piece, int64_t offset, std::span<char> out) override {
    std::lock_guard lock(mu_);
    if (!seed_ && !done_.count(piece)) return Error("piece " + std::to_string(piece) + " is not complete");
    int64_t start = static_cast<int64_t>(piece) * geometry_.piece_length + offset;
    // Cuts a read at the end of the content. With 9 MiB + 5 bytes and 4 MiB pieces, a 16 KiB read
    // of piece 2 at offset 1 MiB starts at 9 MiB and returns 5 bytes.
    size_t n = std::min(out.size(), content_.size() - static_cast<size_t>(start));
    std::copy_n(content_.data() + start, n, out.data());
    return n;
  }
  // Writes go to the receive buffer alone, so ReadAt and Content do not show them before
  // MarkComplete. The range is not checked: the caller must stay inside the torrent.
  Status WriteAt(int piece, int64_t offset, std::span<const char> data) override {
    std::lock_guard lock(mu_);
    int64_t start = static_cast<int64_t>(piece) * geometry_.piece_length + offset;
    std::copy(data.begin(), data.end(), recv_.begin() + start);
    return Ok();
  }
  // Unlike ReadAt, hands out a piece that is not final yet, taken from the receive buffer. The
  // sink runs on a copy after the lock is released, so it may call back into this storage without
  // deadlocking on the non-recursive mutex.
  Status WriteTo(int piece, const ByteSink& sink) override {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      const std::string& src = seed_ || done_.count(piece) ? content_ : recv_;
      bytes = src.substr(static_cast<size_t>(piece) * geometry_.piece_length,
                         static_cast<size_t>(geometry_.PieceSize(piece)));
    }
    return sink(bytes);
  }
  // Copies the piece and records it under one lock, so no reader finds a piece marked final while
  // its old bytes are still in place.
  Status MarkComplete(int piece) override {
    std::lock_guard lock(mu_);
    int64_t start = static_cast<int64_t>(piece) * geometry_.piece_length;
    std::copy_n(recv_.data() + start, geometry_.PieceSize(piece), content_.begin() + start);
    done_.insert(piece);
    return Ok();
  }
  // Forgets the record only; the bytes stay in both buffers. A seed still reports the piece
  // complete, since seed_ outweighs done_.
  Status MarkNotComplete(int piece) override {
    std::lock_guard lock(mu_);
    done_.erase(piece);
    return Ok();
  }
  Result<PieceCompletionStore::Completion> Completion(int piece) override {
    std::lock_guard lock(mu_);
    return PieceCompletionStore::Completion{seed_ || done_.count(piece) > 0, true};
  }

  // Returns a copy made under the lock, as the engine may be calling the storage from its own
  // threads.
  std::string Content() {
    std::lock_guard lock(mu_);
    return content_;
  }
  size_t Done() {
    std::lock_guard lock(mu_);
    return done_.size();
  }
  int Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }

 private:
  // Guards the buffers, the record set, the geometry and the open count.
  std::mutex mu_;
  std::string content_;
  // Bytes as they arrive, at the same offsets as in content_; MarkComplete moves them over one
  // piece at a time.
  std::string recv_;
  bool seed_;
  // Indexes of the pieces made final; a set, so marking a piece twice counts once.
  std::set<int> done_;
  TorrentGeometry geometry_;
  int opens_ = 0;
};

struct Pair {
  // Declared first, so destroyed last: the folder is removed only after the engines using it have
  // been closed and released.
  TempDir dir;
  std::shared_ptr<Client> seeder, downloader;
  Pair(EngineConfig seed_cfg, EngineConfig dl_cfg) {
    seeder = *CreateTorrentClient(std::move(seed_cfg));
    downloader = *CreateTorrentClient(std::move(dl_cfg));
  }
  // Also runs when a test has closed an engine itself, so it relies on a second Close being
  // harmless.
  ~Pair() {
    (void)downloader->Close();
    (void)seeder->Close();
  }
  PeerAddress SeederAddress() const {
    return PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", true};
  }
};

// With uTP off for outgoing connections the engines dial over TCP, which is what lets a test
// expect "tcp" as the network.
constexpr testing::EngineOptionsForTest kTcp{true, false};

TEST(CallerStorageTest, PiecesFlowThroughTheCallersStorageAndCompletionWaitsForIt) {
  // These locals are captured by reference in the close callback, so they are declared before the
  // engines and outlive them.
  std::mutex closed_mu;
  std::vector<PeerConnInfo> closed;
  Notification closed_seen;
  EngineConfig dl_cfg = testing::QuietConfig(nullptr, kTcp);
  // The null entry stands for an absent callback: the engine has to pass over it and still reach
  // the second one.
  dl_cfg.close_callbacks = {nullptr, [&](const PeerConnInfo& info) {
                              std::lock_guard lock(closed_mu);
                              closed.push_back(info);
                              closed_seen.Fire();
                            }};
  Pair p(testing::QuietConfig(nullptr, kTcp), std::move(dl_cfg));

  // With 4 MiB pieces this makes three: two full ones and a last one of 1 MiB + 5 bytes, so a
  // short final piece goes through the storage too.
  WriteRandomFile(p.dir / "wire.bin", 9 * 1024 * 1024 + 5, 11);
  std::string content = ReadFile(p.dir / "wire.bin");
  auto info = buildInfoFromFilePath(p.dir / "wire.bin", static_cast<int64_t>(content.size()), nullptr);
  ASSERT_TRUE(info.ok());

  auto seed_storage = std::make_shared<MemoryStorage>(content, true);
  auto seeding = p.seeder->AddTorrent(info->bencoded, std::shared_ptr<StorageClient>(seed_storage));
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  EXPECT_TRUE((*seeding)->Complete().WaitFor(15s)) << "a storage that has every piece is complete at once";

  auto dl_storage = std::make_shared<MemoryStorage>("", false);
  auto got = p.downloader->AddTorrent(info->bencoded, std::shared_ptr<StorageClient>(dl_storage));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto& t = **got;
  EXPECT_FALSE(t.Complete().HasFired());
  t.DownloadAll();
  t.AddPeers({p.SeederAddress()});
  ASSERT_TRUE(t.Complete().WaitFor(15s)) << (t.Failure() ? t.Failure()->Text() : "no failure");
  EXPECT_EQ(dl_storage->Done(), 3u) << "complete only once the storage made every piece final";
  EXPECT_EQ(dl_storage->Content(), content);
  EXPECT_EQ(dl_storage->Opens(), 1);
  EXPECT_EQ(t.BytesMissing(), 0);

  // The seeder goes away: the downloader's connection closes, and only the
  // present close callback runs, with the peer's details.
  (void)p.seeder->Close();
  ASSERT_TRUE(closed_seen.WaitFor(15s));
  // Declared after the engines, so it is released before they are destroyed; a close callback run
  // by their shutdown can then take the mutex.
  std::lock_guard lock(closed_mu);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].peer_id, p.seeder->PeerId());
  EXPECT_EQ(closed[0].network, "tcp");
  EXPECT_EQ(closed[0].info_hash, info->info_hash.Hex());
  EXPECT_EQ(closed[0].pieces_announced, 3);
}

// Sets up everything that could bring the old bytes back: a connected peer that holds the
// original, requests unpaused and the whole torrent wanted. The edited piece must still stay
// incomplete and the file as the user left it.
TEST(ReadOnlySeedTest, ChangedSourceIsNeverWrittenBack) {
  Pair p(testing::QuietConfig(nullptr, kTcp), testing::QuietConfig(nullptr, kTcp));
  std::string src = p.dir / "src/file.bin";
  WriteRandomFile(src, 9 * 1024 * 1024, 5);
  std::string dl = p.dir / "dl";
  std::filesystem::create_directories(dl);
  // The downloader has the original and offers it to the seeder.
  std::filesystem::copy_file(src, dl + "/file.bin");
  // Makes the seeding helper use read-only file storage on the first engine. It holds a plain
  // reference to that engine, so it must not outlive the pair.
  testing::TestOwner owner(*p.seeder);
  auto seeding = *SeedFileWithProgress(owner, src, nullptr, nullptr);
  auto meta = *seeding->MetaInfo();
  auto other = *p.downloader->AddTorrent(meta, FileStorage{dl, false, true});
  ASSERT_TRUE(other->Complete().WaitFor(5s));

  // The user edits the shared file; a check finds the changed piece.
  {
    // Opened for reading as well as writing because output mode alone would truncate the file, and
    // the edit has to leave all other bytes alone.
    std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 10 of piece 1 with 4 MiB pieces, so pieces 0 and 2 still match their hashes.
    f.seekp(4 * 1024 * 1024 + 10);
    f.write("changed!", 8);
  }
  // Taken before the recheck starts, so a later write by the engine shows up as a difference.
  std::string edited = ReadFile(src);
  // Subscribed before the check is started, so none of its changes go by unseen.
  auto sub = seeding->SubscribePieceStateChanges();
  seeding->VerifyData();
  seeding->SetRequestsPaused(false);
  seeding->DownloadAll();
  seeding->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(p.downloader->ListenPort()), "", "", true}});
  // The recheck reports each piece it changes; wait until it has settled.
  auto settled = [&] {
    return seeding->PieceComplete(0) && !seeding->PieceComplete(1) && seeding->PieceComplete(2);
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && !settled()) {
    (void)WaitAnyFor({&sub->Changes()}, 100ms);
    // Empties the queue, since several changes may be waiting after one wake-up. Their contents do
    // not matter: settled() reads the current state.
    while (sub->Changes().TryReceive()) {
    }
  }
  EXPECT_FALSE(seeding->PieceComplete(1)) << "the changed piece is no longer served";
  EXPECT_TRUE(seeding->PieceComplete(0));
  EXPECT_TRUE(seeding->PieceComplete(2));
  // The other side holds the old piece 1 and is connected: give a piece
  // wrongly fetched back every chance to arrive.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(seeding->PieceComplete(1));
  EXPECT_EQ(ReadFile(src), edited) << "the uploader's file was written";
}

TEST(FreeNameTest, ADownloadGivenAnotherNameLeavesTheSameNamedDataAlone) {
  // The user already has "pics" (a file, then a folder) in the download
  // folder; the download lands in "pics (1)".
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    TempDir dir;
    std::string src = dir / "src/pics";
    if (folder) {
      WriteRandomFile(src + "/a.bin", 3 * 1024 * 1024, 11);
      WriteRandomFile(src + "/b.bin", 2 * 1024 * 1024, 12);
    } else {
      std::filesystem::create_directories(dir / "src");
      WriteRandomFile(src, 5 * 1024 * 1024, 13);
    }
    auto total = totalLength(src);
    ASSERT_TRUE(total.ok());
    auto info = buildInfoFromFilePath(src, total->size, nullptr, 1);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    std::string dl = dir / "dl";
    // Where the download would land under the torrent's own name, so without the other name it
    // would collide with this file.
    std::string mine = folder ? dl + "/pics/a.bin" : dl + "/pics";
    std::filesystem::create_directories(std::filesystem::path(mine).parent_path());
    std::ofstream(mine) << "the user's own";

    auto engine = *CreateTorrentClient(testing::QuietConfig(nullptr));
    // The fourth field replaces the torrent's top-level name: the folder's name for a folder, the
    // file's own name for a single file.
    auto t = *engine->AddTorrent(info->bencoded, FileStorage{dl, true, false, "pics (1)"});
    // The whole content, piece by piece, as the cloud pull writes it.
    std::string content = folder ? ReadFile(src + "/a.bin") + ReadFile(src + "/b.bin") : ReadFile(src);
    // Pieces run across file borders, so a folder is written from its files joined in torrent
    // order, a.bin before b.bin.
    for (int i = 0; i < t->NumPieces(); ++i) {
      // substr stops at the end of the content, which gives the last piece its shorter length when
      // the total is not a multiple of the piece length.
      auto piece = content.substr(static_cast<size_t>(i) * kPlainPieceLength, kPlainPieceLength);
      ASSERT_TRUE(t->WritePiece(i, piece).ok());
    }
    ASSERT_TRUE(t->Complete().WaitFor(20s));
    EXPECT_EQ(ReadFile(mine), "the user's own");
    if (folder) {
      EXPECT_EQ(ReadFile(dl + "/pics (1)/a.bin"), ReadFile(src + "/a.bin"));
      EXPECT_EQ(ReadFile(dl + "/pics (1)/b.bin"), ReadFile(src + "/b.bin"));
    } else {
      EXPECT_EQ(ReadFile(dl + "/pics (1)"), content);
    }
    (void)engine->Close();
  }
}

TEST(RemovalTest, ADroppedTorrentIsReportedGoneOnceItsStorageIsReleased) {
  // With storage and a piece written, as a magnet without its info (no
  // storage at all), and at the engine's close: each is reported gone.
  TempDir dir;
  // Two pieces long while only one is written below, so the torrent is dropped as an unfinished
  // download.
  std::string src = dir / "src.bin";
  WriteRandomFile(src, 2 * kPlainPieceLength, 3);
  auto info = buildInfoFromFilePath(src, 2 * kPlainPieceLength, nullptr, 1);
  ASSERT_TRUE(info.ok());
  auto store = OpenSqlitePieceCompletion(dir.path());
  ASSERT_TRUE(store.ok());
  auto engine = *CreateTorrentClient(testing::QuietConfig(*store));
  std::filesystem::create_directories(dir / "dl");
  auto t = *engine->AddTorrent(info->bencoded, FileStorage{dir / "dl", true, false});
  std::string piece = ReadFile(src).substr(0, static_cast<size_t>(kPlainPieceLength));
  ASSERT_TRUE(t->WritePiece(0, piece).ok());
  t->Drop();
  // Closed has fired by the time Drop returns, while Removed comes later, once the storage is let
  // go, and has to be waited for.
  ASSERT_TRUE(t->Closed().HasFired());
  ASSERT_TRUE(t->Removed().WaitFor(10s));

  // A well-formed hash of 40 hex digits with no peers given, and DHT is off, so the info never
  // arrives and no storage is opened.
  auto magnet = *engine->AddMagnet("magnet:?xt=urn:btih:" + std::string(40, 'a'), FileStorage{dir / "dl", true, false});
  magnet->Drop();
  ASSERT_TRUE(magnet->Removed().WaitFor(10s));

  // The same info can be added again after its removal, and the new handle starts with a Removed
  // of its own that has not fired.
  auto again = *engine->AddTorrent(info->bencoded, FileStorage{dir / "dl", true, false});
  EXPECT_FALSE(again->Removed().HasFired());
  ASSERT_TRUE(engine->Close().ok());
  EXPECT_TRUE(again->Removed().WaitFor(10s));
}

TEST(ExternalInputTest, MagnetAddressesAtThisMachineAreDropped) {
  TempDir dir;
  auto c = *CreateTorrentClient(testing::QuietConfig(nullptr, kTcp));
  // Two of the web seeds point at a loopback and a link-local host and the third at an outside
  // one; the peers are a loopback, an unspecified and a link-local address.
  std::string magnet =
      "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x"
      "&ws=http%3A%2F%2F127.0.0.1%3A8042%2Fshutdown&ws=http%3A%2F%2F%5Bfe80%3A%3A1%5D%2Fa"
      "&ws=http%3A%2F%2Fseed.example%2Fa&x.pe=127.0.0.1:8042&x.pe=0.0.0.0:1&x.pe=169.254.1.1:2";
  auto t = c->AddMagnet(magnet, FileStorage{dir.path(), true, false});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_FALSE((*t)->GotInfo().HasFired());
  // Until the info arrives the size is unknown, and the largest value keeps that from being read
  // as nothing left to fetch.
  EXPECT_EQ((*t)->BytesMissing(), std::numeric_limits<int64_t>::max());
  // The link is built from what the engine kept, so it shows which addresses were dropped. Finding
  // the outside host in it proves that web seeds are not simply all removed.
  std::string link = (*t)->MagnetLink();
  EXPECT_EQ(link.find("127.0.0.1"), std::string::npos) << link;
  EXPECT_EQ(link.find("fe80"), std::string::npos) << link;
  EXPECT_NE(link.find("seed.example"), std::string::npos) << link;
  auto again = c->AddMagnet(magnet, FileStorage{dir.path(), true, false});
  ASSERT_TRUE(again.ok());
  // Adding a link whose info hash is already present returns the existing torrent, not a second
  // one.
  EXPECT_EQ(again->get(), t->get());
  (void)c->Close();
  EXPECT_TRUE((*t)->Closed().HasFired());
}

TEST(ExternalInputTest, MetainfoNamesMustBePlainPathElements) {
  TempDir dir;
  auto c = *CreateTorrentClient(testing::QuietConfig(nullptr, kTcp));
  std::string pieces(20, 'x');
  // Builds a bencoded info by hand, as the engine's own builder would start from real files. Keys
  // must be in sorted order, so the length or files entry comes before the name, and each string
  // carries its byte count in front.
  auto info_with = [&](const std::string& name, const std::string& files) {
    return "d" + files + "4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi16384e6:pieces20:" + pieces + "e";
  };
  const std::string one_file = "6:lengthi10e";
  struct Case {
    const char* label;
    std::string info;
  };
  // The second case would climb out of the download folder, and the empty first element of the
  // third would turn into a leading slash when the path is joined.
  const Case cases[] = {
      {"dot-dot name", info_with("..", one_file)},
      {"dot-dot in path", info_with("ok", "5:filesld6:lengthi10e4:pathl2:..4:evileee")},
      {"absolute-looking path", info_with("ok", "5:filesld6:lengthi10e4:pathl0:4:evileee")},
  };
  // Either outcome passes: the engine may refuse the metainfo, or accept it under a name that is a
  // single plain path element.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto t = c->AddTorrent(k.info, FileStorage{dir / "dl", true, false});
    if (t.ok()) {
      // The engine's own parser may have made the name safe; it must be.
      std::string name = (*t)->Name();
      EXPECT_TRUE(name != ".." && name != "." && name.find('/') == std::string::npos) << name;
      (*t)->Drop();
    }
  }
  // Where "dl/../evil" would end up, one level above the download folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "evil"));
  (void)c->Close();
}

TEST(EngineConfigTest, IceListIsBuiltOnceIntoTheConfiguration) {
  // Counts its calls, to show that the engine asks for TURN servers once and reuses the answer.
  struct CountingTurn : TurnConfigProvider {
    int calls = 0;
    Result<std::vector<TurnServerInfo>> GetTurnConfigs() override {
      calls++;
      return std::vector<TurnServerInfo>{{"turn.example:3478", "user", "secret"}};
    }
  } turn;
  EngineConfig cfg = testing::QuietConfig(nullptr, kTcp);
  // Passed as a plain pointer, so the provider has to outlive the engine; it does, being declared
  // first.
  cfg.turn_provider = &turn;
  // Exactly 20 bytes, the length BitTorrent fixes for a peer id, so it can be used unchanged.
  cfg.peer_id = "brndABCDEFGHIJKLMNOP";
  auto c = *CreateTorrentClient(std::move(cfg));
  EXPECT_EQ(c->PeerId(), "brndABCDEFGHIJKLMNOP");
  EXPECT_GT(c->ListenPort(), 0);
  auto ice = EngineIceServers(*c);
  ASSERT_EQ(ice.size(), 2u);
  // The provider gave a bare host and port; the engine added the scheme and the transport, with
  // the TCP form as the second URL.
  EXPECT_EQ(ice[1].urls[1], "turn:turn.example:3478?transport=tcp");
  // Checked after the list has been read, so a second call made by reading it would show here.
  EXPECT_EQ(turn.calls, 1);
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->Close().ok()) << "closing twice is harmless";
}

}  // namespace
}  // namespace brindlemo::torrentclient
