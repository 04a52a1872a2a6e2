// Two engines in one process on 127.0.0.1 share plain content over TCP and
// over uTP; a restart resumes from the piece-completion store; the cloud
// token reaches the other side.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/stock_client.h"
#include "utils/text.h"

namespace brindlemo::torrentclient {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteRandomFile;

// uTP closes slowly on loopback; the restart cases do not need it.
constexpr testing::EngineOptionsForTest kTcpOnly{true, false};

// Scaffolding for one transfer: two engines, each with its own completion store, so the downloader
// cannot take the seeder's finished pieces for its own. Members are destroyed in reverse order,
// which makes `dir` go last, after the engines and stores that work inside it.
struct Engines {
  TempDir dir;
  std::shared_ptr<PieceCompletionStore> seed_store, dl_store;
  std::shared_ptr<Client> seeder, downloader;

  // The options reach only the downloader. It is the side that dials in these tests, so
  // restricting it is enough to settle the transport, and the seeder keeps its default settings.
  // The store folders are created before the stores are opened in them.
  explicit Engines(testing::EngineOptionsForTest dl_opts = {}) {
    std::filesystem::create_directories(dir / "seedstore");
    std::filesystem::create_directories(dir / "dlstore");
    seed_store = *OpenSqlitePieceCompletion(dir / "seedstore");
    dl_store = *OpenSqlitePieceCompletion(dir / "dlstore");
    seeder = *CreateTorrentClient(testing::QuietConfig(seed_store));
    downloader = *CreateTorrentClient(testing::QuietConfig(dl_store, dl_opts));
  }
  // Closes the downloading side first, while its peer is still up. The null checks cover a test
  // that has reset either pointer. Closing here also covers a test that leaves early through a
  // failed ASSERT.
  ~Engines() {
    if (downloader) (void)downloader->Close();
    if (seeder) (void)seeder->Close();
  }
};

// Waits for the download to complete, noting the transports and cloud
// tokens of the peers seen on the way.
struct Observed {
  bool complete = false;
  // Sets, because the same peer is sampled on every poll: a steady connection leaves one entry,
  // and a second entry means that another transport or peer turned up at some moment.
  std::set<std::string> transports;
  std::set<std::string> tokens;
  std::set<std::string> peer_ids;
  std::set<std::string> addresses;
};

// Polls rather than blocking once on completion, because the peer list has to be sampled while
// connections are up. Peers are read before each wait, so even a download that finishes in the
// first 20 ms gets one sample. A timeout is reported through `complete` and not asserted here,
// which lets the caller add the torrent's failure text.
Observed AwaitComplete(Torrent& t, std::chrono::milliseconds deadline) {
  Observed o;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& p : t.Peers()) {
      o.transports.insert(p.transport);
      o.peer_ids.insert(p.peer_id);
      o.addresses.insert(p.ip + ":" + std::to_string(p.port));
      // Peers without a token are left out, so an empty set means no sampled peer had sent one.
      // The magnet test relies on this.
      if (!p.cloud_token.empty()) o.tokens.insert(p.cloud_token);
    }
    // This wait also paces the loop: it returns early on completion and otherwise lets about 20 ms
    // pass before the next sample. The deadline can therefore be overrun by one such wait.
    if (t.Complete().WaitFor(20ms)) {
      o.complete = true;
      return o;
    }
  }
  return o;
}

struct TransferCase {
  const char* name;
  bool folder;
  // Transports the downloader may dial, and the one it must end up on.
  bool outgoing_tcp;
  bool outgoing_utp;
  const char* transport;
};

class PlainTransferTest : public ::testing::TestWithParam<TransferCase> {};

// Seeds a file or folder, hands its metainfo straight to the downloader and gives it the seeder's
// address by hand, so no tracker or other peer discovery is needed. Afterwards both the connection
// details and the bytes on disk are compared.
TEST_P(PlainTransferTest, DownloadIsByteIdenticalOverChosenTransport) {
  const auto& tc = GetParam();
  Engines e(testing::EngineOptionsForTest{tc.outgoing_tcp, tc.outgoing_utp});

  std::string src = e.dir / "src";
  std::vector<std::pair<std::string, size_t>> files;
  std::string shared_path;
  if (tc.folder) {
    // Sizes such as 3 MiB + 7 and 1000 keep file ends off block boundaries, so the writer has to
    // split data between neighbouring files. The empty file adds nothing to the byte total but
    // goes through the same checks at the end.
    files = {{"share/b.txt", 3 * 1024 * 1024 + 7}, {"share/a/c.bin", 2 * 1024 * 1024}, {"share/A.txt", 1000},
             {"share/empty", 0}};
    // The folder's own name is part of the torrent, so its files land in dl/share/. That is why
    // the same relative path works under both `src` and `dl`, for the folder cases as well as the
    // single file.
    shared_path = src + "/share";
  } else {
    files = {{"big.bin", 6 * 1024 * 1024 + 123}};
    shared_path = src + "/big.bin";
  }
  uint32_t seed = 1;
  // Each file gets its own seed and so its own content. With equal contents, data written into the
  // wrong file could go unnoticed.
  for (const auto& [rel, size] : files) WriteRandomFile(src + "/" + rel, size, seed++);

  testing::TestOwner owner(*e.seeder);
  auto seeding = SeedFileWithProgress(owner, shared_path, nullptr, nullptr);
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  ASSERT_TRUE((*seeding)->Complete().WaitFor(5s)) << "a fresh seed is complete at once";
  (*seeding)->SetCloudToken("cloud-tok-1");

  auto meta = (*seeding)->MetaInfo();
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  std::string dl = e.dir / "dl";
  std::filesystem::create_directories(dl);
  auto got = e.downloader->AddTorrent(*meta, FileStorage{dl, true, false});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto& t = **got;
  // Metainfo already carries the info part, so this has to have fired without any peer. A magnet
  // link has to wait for it.
  EXPECT_TRUE(t.GotInfo().HasFired());
  EXPECT_EQ(t.GetInfoHash(), (*seeding)->GetInfoHash());
  t.DownloadAll();
  t.AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(e.seeder->ListenPort()), "Tr", "", false}});

  auto o = AwaitComplete(t, 15s);
  ASSERT_TRUE(o.complete) << "download did not complete; failure: "
                          << (t.Failure() ? t.Failure()->Text() : std::string("none"));
  // Comparing whole sets is stricter than looking for one entry: a single sample showing another
  // transport fails the case, and so does an empty set.
  EXPECT_EQ(o.transports, std::set<std::string>{tc.transport});
  EXPECT_EQ(o.tokens, std::set<std::string>{"cloud-tok-1"});
  EXPECT_EQ(o.peer_ids, std::set<std::string>{e.seeder->PeerId()});
  // The downloader dials, so the port it sees is the seeder's listening port. On an incoming TCP
  // connection it would normally be an ephemeral one.
  EXPECT_EQ(o.addresses, std::set<std::string>{"127.0.0.1:" + std::to_string(e.seeder->ListenPort())});
  EXPECT_EQ(t.BytesMissing(), 0);
  int64_t total = 0;
  for (const auto& f : files) total += static_cast<int64_t>(f.second);
  // At least, not exactly: a block may be sent more than once, which raises the counters above the
  // content size. For the folder cases the total is 3145735 + 2097152 + 1000 + 0 = 5243887 bytes.
  EXPECT_GE(t.Stats().bytes_read_data, total);
  EXPECT_GE((*seeding)->Stats().bytes_written_data, total);
  for (const auto& [rel, size] : files) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(dl + "/" + rel), ReadFile(src + "/" + rel));
    EXPECT_FALSE(std::filesystem::exists(dl + "/" + rel + ".part"));
  }
}

// The lambda turns `name` into the last part of the test's name, as in ".../FileTcp". GoogleTest
// needs these to be unique and made of letters, digits and underscores, so keep to that when
// adding a case.
INSTANTIATE_TEST_SUITE_P(Transports, PlainTransferTest,
                         ::testing::Values(TransferCase{"FileTcp", false, true, false, "tcp"},
                                           TransferCase{"FileUtp", false, false, true, "utp"},
                                           TransferCase{"FolderTcp", true, true, false, "tcp"},
                                           TransferCase{"FolderUtp", true, false, true, "utp"},
                                           // Both allowed, as between two managers: TCP first.
                                           TransferCase{"FileBothAllowed", false, true, true, "tcp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Here the content comes from libtorrent; the seeder in `Engines` stays idle and only the
// downloader is used.
TEST(StockClientTransferTest, AHybridFolderFromAStockClientIsByteIdenticalWithoutItsPadding) {
  // libtorrent makes hybrid (v1 and v2) torrents by default, with padding
  // between the files: none of it may become a file here.
  Engines e(kTcpOnly);
  // Version 2 torrents start each file on a piece boundary. With the 64 KiB pieces used below,
  // a.bin is 307213 bytes, four full pieces and 45069 bytes more, so a file after it needs 20467
  // bytes of padding. b.bin is exactly 16 pieces and needs none.
  const std::vector<std::pair<std::string, size_t>> files = {
      {"share/a.bin", 300 * 1024 + 13}, {"share/sub/b.bin", 1024 * 1024}, {"share/c.txt", 5}, {"share/d.bin", 70000}};
  uint32_t seed = 3;
  for (const auto& [rel, size] : files) WriteRandomFile(e.dir / ("src/" + rel), size, seed++);
  namespace lt = libtorrent;
  lt::file_storage fs;
  lt::add_files(fs, e.dir / "src/share");
  lt::create_torrent ct(fs, 64 * 1024);
  // Takes the parent of "share", since the paths in the file storage begin with that folder's
  // name. The hashes must be set before generate() is called.
  lt::set_piece_hashes(ct, e.dir / "src");
  std::string meta;
  lt::bencode(std::back_inserter(meta), ct.generate());
  // Guards the test itself: if the library stopped making hybrid torrents by default, the rest
  // could pass without covering them.
  ASSERT_TRUE(lt::torrent_info(meta, lt::from_span).info_hashes().has_v2());

  testing::StockClient source({});
  source.Add(meta, e.dir / "src", /*seed=*/true);
  auto got = e.downloader->AddTorrent(meta, FileStorage{e.dir / "dl", true, false});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto& t = **got;
  t.DownloadAll();
  t.AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(source.Port()), "Tr", "", false}});
  ASSERT_TRUE(t.Complete().WaitFor(testing::kPromptly)) << (t.Failure() ? t.Failure()->Text() : "no failure");
  for (const auto& [rel, size] : files) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(e.dir / ("dl/" + rel)), ReadFile(e.dir / ("src/" + rel)));
  }
  // libtorrent lists its padding as files in a ".pad" folder, so that folder would appear here if
  // padding were written out like content.
  EXPECT_FALSE(std::filesystem::exists(e.dir / "dl/share/.pad"));
}

// Downloads once, closes everything, damages the file on disk and opens a second engine on the
// same store. `Engines` does not fit because the clients and stores have to go away halfway
// through, while the folder stays.
TEST(PlainTransferRestartTest, RestartResumesFromCompletionStoreWithoutHashing) {
  TempDir dir;
  std::string src = dir / "src/file.bin";
  WriteRandomFile(src, 9 * 1024 * 1024, 42);
  std::filesystem::create_directories(dir / "dlstore");
  std::filesystem::create_directories(dir / "seedstore");
  std::string dl = dir / "dl";
  std::filesystem::create_directories(dl);
  std::string meta;
  {
    auto seed_store = *OpenSqlitePieceCompletion(dir / "seedstore");
    auto dl_store = *OpenSqlitePieceCompletion(dir / "dlstore");
    auto seeder = *CreateTorrentClient(testing::QuietConfig(seed_store));
    auto downloader = *CreateTorrentClient(testing::QuietConfig(dl_store, kTcpOnly));
    testing::TestOwner owner(*seeder);
    auto seeding = SeedFileWithProgress(owner, src, nullptr, nullptr);
    ASSERT_TRUE(seeding.ok());
    // Copied out of the inner scope, because the second engine adds the same torrent after the
    // first seeder is gone.
    meta = *(*seeding)->MetaInfo();
    auto t = *downloader->AddTorrent(meta, FileStorage{dl, true, false});
    t->DownloadAll();
    t->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", false}});
    ASSERT_TRUE(AwaitComplete(*t, 15s).complete);
    (void)downloader->Close();
    (void)seeder->Close();
    EXPECT_TRUE(t->Closed().HasFired()) << "closing the client closes its torrents";
  }
  // Damage the downloaded copy: a restart that re-hashed would notice.
  {
    // Opening for both reading and writing keeps the existing content, so one byte changes and the
    // size does not. Offset 5 MiB lies in piece 1, which covers 4 to 8 MiB.
    std::fstream f(dl + "/file.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5 * 1024 * 1024);
    f.put('\x5a');
  }
  auto dl_store = *OpenSqlitePieceCompletion(dir / "dlstore");
  auto again = *CreateTorrentClient(testing::QuietConfig(dl_store, kTcpOnly));
  auto t = *again->AddTorrent(meta, FileStorage{dl, true, false});
  // No peer is added and the seeder is closed, so nothing can be fetched again: completion can
  // only come from what the store recorded.
  EXPECT_TRUE(t->Complete().WaitFor(5s));
  // 9 MiB in 4 MiB pieces: two full ones and a last one of 1 MiB. The damaged piece 1 is counted
  // too, which shows that it was not hashed again.
  EXPECT_EQ(t->NumCompletedPieces(), 3);
  EXPECT_EQ(t->BytesMissing(), 0);
  EXPECT_FALSE(std::filesystem::exists(dl + "/file.bin.part"));
  auto same = again->AddTorrent(meta, FileStorage{dl, true, false});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), t.get()) << "adding the same info hash hands back the torrent";
  (void)again->Close();
}

// The seeder lives outside the inner scope and serves both runs; only the downloader and its store
// are closed and reopened.
TEST(PlainTransferRestartTest, PartialDownloadKeepsPartNameAndResumes) {
  TempDir dir;
  std::string src = dir / "src/file.bin";
  WriteRandomFile(src, 9 * 1024 * 1024, 7);
  std::filesystem::create_directories(dir / "dlstore");
  std::filesystem::create_directories(dir / "seedstore");
  std::string dl = dir / "dl";
  std::filesystem::create_directories(dl);
  auto seed_store = *OpenSqlitePieceCompletion(dir / "seedstore");
  auto seeder = *CreateTorrentClient(testing::QuietConfig(seed_store));
  testing::TestOwner owner(*seeder);
  auto seeding = *SeedFileWithProgress(owner, src, nullptr, nullptr);
  std::string meta = *seeding->MetaInfo();
  {
    auto dl_store = *OpenSqlitePieceCompletion(dir / "dlstore");
    auto downloader = *CreateTorrentClient(testing::QuietConfig(dl_store, kTcpOnly));
    auto t = *downloader->AddTorrent(meta, FileStorage{dl, true, false});
    // Subscribed before any peer is added, so the first change cannot slip by unseen.
    auto sub = t->SubscribePieceStateChanges();
    // Without DownloadAll, this is the only piece asked for. That keeps the download partial
    // however fast the loopback is, and makes the first reported change predictable.
    t->SetPiecePriority(1, PiecePriority::kNow);
    t->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", false}});
    auto changed = sub->Changes().Receive();
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(*changed, 1);
    EXPECT_FALSE(t->Complete().HasFired());
    EXPECT_TRUE(std::filesystem::exists(dl + "/file.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(dl + "/file.bin"));
    (void)downloader->Close();
    EXPECT_FALSE(sub->Changes().Receive().has_value()) << "closing ends subscriptions";
  }
  auto dl_store = *OpenSqlitePieceCompletion(dir / "dlstore");
  auto downloader = *CreateTorrentClient(testing::QuietConfig(dl_store, kTcpOnly));
  auto t = *downloader->AddTorrent(meta, FileStorage{dl, true, false});
  // Checked before a peer is added, so this state comes from the store and not from a new
  // download.
  EXPECT_TRUE(t->PieceComplete(1));
  EXPECT_EQ(t->NumCompletedPieces(), 1);
  t->DownloadAll();
  t->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", false}});
  ASSERT_TRUE(AwaitComplete(*t, 15s).complete);
  // The comparison also covers piece 1, whose bytes were written by the first run into the ".part"
  // file.
  EXPECT_EQ(ReadFile(dl + "/file.bin"), ReadFile(src));
  (void)downloader->Close();
  (void)seeder->Close();
}

TEST(PlainTransferRestartTest, AFileThatCameWholeTakesItsNameAndKeepsItAcrossARestart) {
  // A folder's file takes its final name once its pieces have all passed
  // and reached the disk, while the rest still downloads; after a restart
  // it keeps that name, and the rest still arrives under ".part" names.
  TempDir dir;
  const std::string src = dir / "src/share";
  // a.bin fills the first piece (of 4 MiB), b.bin the next ones.
  WriteRandomFile(src + "/a.bin", 4 * 1024 * 1024, 31);
  // The content is 12 MiB + 5 bytes, four pieces in all: a.bin is piece 0, b.bin fills pieces 1
  // and 2, and its last 5 bytes make piece 3. No piece holds data of both files.
  WriteRandomFile(src + "/b.bin", 8 * 1024 * 1024 + 5, 32);
  for (const char* d : {"dlstore", "seedstore", "dl"}) std::filesystem::create_directories(dir / d);
  auto seeder = *CreateTorrentClient(testing::QuietConfig(*OpenSqlitePieceCompletion(dir / "seedstore")));
  testing::TestOwner owner(*seeder);
  auto seeding = *SeedFileWithProgress(owner, src, nullptr, nullptr);
  const std::string meta = *seeding->MetaInfo();
  const std::string dl = dir / "dl/share/";
  const PeerAddress seed_peer{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", false};
  // Opens the store anew on each call, so the second engine reads what was saved on disk. Call it
  // only after the previous downloader has closed.
  auto downloader_config = [&] {
    EngineConfig cfg = testing::QuietConfig(*OpenSqlitePieceCompletion(dir / "dlstore"), kTcpOnly);
    // 64 KiB is a small part of a 4 MiB piece, so piece 1 alone fills the window many times and
    // brings the flush that the rename of a.bin waits for.
    cfg.options.plain_flush_window = 64 << 10;
    return cfg;
  };
  auto same_file = [&](const std::string& name) { return ReadFile(dl + name) == ReadFile(src + "/" + name); };
  {
    auto downloader = *CreateTorrentClient(downloader_config());
    auto t = *downloader->AddTorrent(meta, FileStorage{dir / "dl", true, false});
    // The piece numbers used below hold only for this length, so stop here if the engine picks
    // another.
    ASSERT_EQ(t->PieceLength(), 4 * 1024 * 1024);
    t->SetPiecePriority(0, PiecePriority::kNow);
    t->AddPeers({seed_peer});
    // Waits up to about 5 s (500 times 10 ms). A timeout just ends the loop, and the expectations
    // further down report it.
    for (int i = 0; i < 500 && !t->PieceComplete(0); ++i) std::this_thread::sleep_for(10ms);
    // The rename waits for a window flush after the piece passed (one of
    // b.bin's first piece at the latest); b.bin's last piece never comes.
    t->SetPiecePriority(1, PiecePriority::kNormal);
    for (int i = 0; i < 500 && !std::filesystem::exists(dl + "a.bin"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(same_file("a.bin"));
    EXPECT_FALSE(std::filesystem::exists(dl + "a.bin.part"));
    // Pieces 2 and 3 were never asked for, so b.bin cannot be whole and must not have its final
    // name yet.
    EXPECT_FALSE(std::filesystem::exists(dl + "b.bin"));
    EXPECT_FALSE(t->Complete().HasFired());
    (void)downloader->Close();
  }
  auto downloader = *CreateTorrentClient(downloader_config());
  auto t = *downloader->AddTorrent(meta, FileStorage{dir / "dl", true, false});
  EXPECT_TRUE(t->PieceComplete(0));
  EXPECT_FALSE(std::filesystem::exists(dl + "a.bin.part")) << "the whole file is not renamed back";
  t->DownloadAll();
  t->AddPeers({seed_peer});
  auto o = AwaitComplete(*t, 15s);
  ASSERT_TRUE(o.complete) << (t->Failure() ? t->Failure()->Text() : "no failure");
  for (const char* name : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(same_file(name));
    EXPECT_FALSE(std::filesystem::exists(dl + name + ".part"));
  }
  (void)downloader->Close();
  (void)seeder->Close();
}

TEST(MagnetDownloadTest, MetadataThenContentFromAMagnetLink) {
  Engines e(kTcpOnly);
  std::string src = e.dir / "src/share";
  WriteRandomFile(src + "/one.bin", 5 * 1024 * 1024, 21);
  WriteRandomFile(src + "/sub/two.bin", 1234, 22);
  testing::TestOwner owner(*e.seeder);
  auto seeding = *SeedFileWithProgress(owner, src, nullptr, nullptr);
  std::string dl = e.dir / "dl";
  std::filesystem::create_directories(dl);
  // The link identifies the torrent but carries no piece list, hence the zero pieces just below.
  // The info part has to come from a peer, so the peer must be added before waiting for it.
  auto got = e.downloader->AddMagnet(seeding->MagnetLink(), FileStorage{dl, true, false});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto& t = **got;
  EXPECT_EQ(t.NumPieces(), 0);
  t.AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(e.seeder->ListenPort()), "Tr", "", false}});
  ASSERT_TRUE(t.GotInfo().WaitFor(10s));
  // 5 MiB + 1234 bytes is 5244114 bytes, one full 4 MiB piece and a shorter second one.
  EXPECT_EQ(t.NumPieces(), 2);
  EXPECT_EQ(t.Name(), "share");
  t.DownloadAll();
  auto o = AwaitComplete(t, 15s);
  ASSERT_TRUE(o.complete) << (t.Failure() ? t.Failure()->Text() : "no failure");
  EXPECT_TRUE(o.tokens.empty()) << "no cloud token set, none sent";
  EXPECT_EQ(ReadFile(dl + "/share/one.bin"), ReadFile(src + "/one.bin"));
  EXPECT_EQ(ReadFile(dl + "/share/sub/two.bin"), ReadFile(src + "/sub/two.bin"));
  EXPECT_FALSE(std::filesystem::exists(dl + "/share/one.bin.part"));
  auto meta = t.MetaInfo();
  ASSERT_TRUE(meta.ok());
  auto again = e.downloader->AddTorrent(*meta, FileStorage{dl, true, false});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), &t) << "the metainfo it composes names the same info hash";
}

TEST(UnnamedShareTest, TorrentNamedDashKeepsNoFolderOfItsOwn) {
  Engines e(kTcpOnly);
  std::string src = e.dir / "src";
  WriteRandomFile(src + "/a.bin", 100 * 1024, 31);
  WriteRandomFile(src + "/sub/b.bin", 2000, 32);
  testing::TestOwner owner(*e.seeder);
  // A share of "." has no name of its own: "-".
  auto seeding = SeedFileWithProgress(owner, src + "/.", nullptr, nullptr);
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  EXPECT_EQ((*seeding)->Name(), "-");
  std::string dl = e.dir / "dl";
  std::filesystem::create_directories(dl);
  // The files are expected directly in `dl`. Treating "-" as an ordinary folder name would put
  // them in dl/-/ instead.
  auto t = *e.downloader->AddTorrent(*(*seeding)->MetaInfo(), FileStorage{dl, true, false});
  t->DownloadAll();
  t->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(e.seeder->ListenPort()), "", "", false}});
  ASSERT_TRUE(AwaitComplete(*t, 15s).complete) << (t->Failure() ? t->Failure()->Text() : "no failure");
  EXPECT_EQ(ReadFile(dl + "/a.bin"), ReadFile(src + "/a.bin"));
  EXPECT_EQ(ReadFile(dl + "/sub/b.bin"), ReadFile(src + "/sub/b.bin"));
  EXPECT_FALSE(std::filesystem::exists(dl + "/-"));
}

TEST(PredictableHashDebugTest, DownloadReportsTheFirstBadBlockAndStillPasses) {
  Engines e(kTcpOnly);
  // Piece data in the test pattern, with one wrong block in piece 1.
  const int64_t size = 5 * 1024 * 1024;
  std::string data;
  data.reserve(static_cast<size_t>(size));
  // Each 16-byte block spells its own offset in hex, so the block at 32 reads "0000000000000020".
  // The expected content can thus be worked out from the position alone.
  for (int64_t off = 0; off < size; off += 16) data += fmt::format("{:016x}", off);
  const int64_t bad = 4 * 1024 * 1024 + 32;
  // The replacement is also exactly 16 characters long, so no later block moves and this stays the
  // only one that differs.
  data.replace(static_cast<size_t>(bad), 16, "not-the-pattern!");
  std::string src = e.dir / "src/pattern.bin";
  std::filesystem::create_directories(e.dir / "src");
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before it is seeded.
  std::ofstream(src, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  testing::TestOwner owner(*e.seeder);
  auto seeding = *SeedFileWithProgress(owner, src, nullptr, nullptr);
  std::string dl = e.dir / "dl";
  std::filesystem::create_directories(dl);
  // Set before the downloader adds the torrent, so that the variable is in place for the whole
  // download.
  setenv("BRINDLEMO_PREDICTABLE_HASH_DEBUG", "1", 1);
  ::testing::internal::CaptureStdout();
  auto t = *e.downloader->AddTorrent(*seeding->MetaInfo(), FileStorage{dl, true, false});
  t->DownloadAll();
  t->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(e.seeder->ListenPort()), "", "", false}});
  // Kept in a variable and checked later. An ASSERT here would return at once, leaving stdout
  // captured and the variable set for the tests that follow.
  bool complete = AwaitComplete(*t, 15s).complete;
  (void)e.downloader->Close();  // every debug check has run once the engine stops
  std::string out = ::testing::internal::GetCapturedStdout();
  unsetenv("BRINDLEMO_PREDICTABLE_HASH_DEBUG");
  EXPECT_TRUE(complete) << "the check never changes verification";
  // With the numbers filled in: written and expectedLen are 5 MiB - 4 MiB = 1048576, the global
  // offset is 4194304 + 32 = 4194336, and the wanted block is that offset in hex,
  // "0000000000400020".
  EXPECT_NE(out.find(fmt::format("PIECEHASHDBG piece=1 written={} expectedLen={} err=<nil> BAD first-bad-block "
                                 "pieceOffset=32 global={} want \"{:016x}\" got \"not-the-pattern!\"",
                                 size - 4 * 1024 * 1024, size - 4 * 1024 * 1024, bad, bad)),
            std::string::npos)
      << out;
  // Piece 0 follows the pattern throughout, so it must not be mentioned.
  EXPECT_EQ(out.find("piece=0"), std::string::npos) << out;
}

// The captured lines holding both `a` and `b`.
std::vector<std::string> LinesWith(const brindlemo::testing::LogCapture& capture, const std::string& a,
                                   const std::string& b) {
  std::vector<std::string> out;
  for (const auto& l : capture.Lines()) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(PeerCloseLogTest, AConnectionTheEngineClosesIsLoggedWithItsReason) {
  // Declared before the engines so that it outlives them and still captures what they log while
  // closing.
  brindlemo::testing::ProcessLogCapture logs(brindlemo::testing::LogCapture::Prefix::kLevel);
  Engines e(kTcpOnly);
  std::string src = e.dir / "src/file.bin";
  WriteRandomFile(src, 1024 * 1024, 5);
  testing::TestOwner owner(*e.seeder);
  auto seeding = SeedFileWithProgress(owner, src, nullptr, nullptr);
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  std::string dl = e.dir / "dl";
  std::filesystem::create_directories(dl);
  auto t = *e.downloader->AddTorrent(*(*seeding)->MetaInfo(), FileStorage{dl, true, false});
  t->DownloadAll();
  t->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(e.seeder->ListenPort()), "Tr", "", false}});
  ASSERT_TRUE(AwaitComplete(*t, 15s).complete);

  // The downloader drops its torrent: its engine closes the connection.
  t->Drop();
  // A log line names the remote side, so the downloader's own line carries the seeder's id. This
  // is how the two engines are told apart in one shared process log.
  const std::string seeder_id = "peer_id=" + HexString(e.seeder->PeerId());
  const std::string downloader_id = "peer_id=" + HexString(e.downloader->PeerId());
  auto until = std::chrono::steady_clock::now() + 10s;
  // The closing is logged at some point after Drop returns, so poll for it, for at most 10 s.
  while (LinesWith(*logs.capture, "Closed peer connection", seeder_id).empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  auto closed = LinesWith(*logs.capture, "Closed peer connection", seeder_id);
  ASSERT_EQ(closed.size(), 1u) << logs.capture->All();
  // rfind with position 0 matches only at the start of the line, so this checks the level prefix
  // and not a later "info ".
  EXPECT_EQ(closed[0].rfind("info ", 0), 0u) << closed[0];
  EXPECT_NE(closed[0].find(" network=tcp"), std::string::npos) << closed[0];
  EXPECT_NE(closed[0].find(" reason="), std::string::npos) << closed[0];
  // A reason must be present and must say something: the text of an empty error code does not
  // count.
  EXPECT_EQ(closed[0].find(" reason=no error"), std::string::npos) << closed[0];
  // The seeder did not close it: the other side did.
  EXPECT_TRUE(LinesWith(*logs.capture, "Closed peer connection", downloader_id).empty()) << logs.capture->All();
}

}  // namespace
}  // namespace brindlemo::torrentclient
