// Torrents in the format stock tools make by default (v1 and v2 in one
// metainfo, files of a folder aligned to pieces by pad files), seeded by a
// stock libtorrent session and downloaded from a link that names the v1
// info hash only, as the service's links do: the download completes with
// byte-identical files under their final names, also when piece 0 arrives
// last.

#include <gtest/gtest.h>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>

#include <chrono>
#include <filesystem>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/stock_client.h"

namespace brindlemo::torrentclient {
namespace {

using namespace std::chrono_literals;
namespace lt = libtorrent;
using testing::TempDir;

constexpr int kPieceSize = 512 * 1024;

// libtorrent's create_torrent with its default flags (hybrid v1+v2).
struct Hybrid {
  std::string metainfo;
  std::string magnet;  // v1 info hash only
  int pieces = 0;
};

Hybrid MakeHybrid(const std::string& path) {
  lt::file_storage fs;
  lt::add_files(fs, path);
  lt::create_torrent ct(fs, kPieceSize);
  lt::set_piece_hashes(ct, std::filesystem::path(path).parent_path().string());
  Hybrid h;
  lt::bencode(std::back_inserter(h.metainfo), ct.generate());
  lt::torrent_info ti(h.metainfo, lt::from_span);
  EXPECT_TRUE(ti.info_hashes().has_v1() && ti.info_hashes().has_v2()) << "the default format is hybrid";
  h.magnet = "magnet:?xt=urn:btih:" + lt::aux::to_hex(ti.info_hashes().v1);
  h.pieces = ti.num_pieces();
  return h;
}

struct HybridCase {
  const char* name;
  bool folder;
  // The seeder lacks piece 0 until the downloader has every other piece.
  bool piece0_last;
};

class HybridDownloadTest : public ::testing::TestWithParam<HybridCase> {};

TEST_P(HybridDownloadTest, StockSeededHybridDownloadsByLinkToItsFinalNames) {
  const HybridCase& c = GetParam();
  TempDir dir;
  const std::string src = dir / "src/hy";
  std::string content;  // what the torrent names, below its base folder
  if (c.folder) {
    // Files that end inside a piece: the v2 layout pads each to the next one.
    brindlemo::testing::WriteRandom(src + "/a.bin", 5 * 1024 * 1024 + 999, 1);
    brindlemo::testing::WriteRandom(src + "/b.bin", 700 * 1024 + 3, 2);
    brindlemo::testing::WriteRandom(src + "/sub/c.bin", 1234, 3);
    content = src;
  } else {
    brindlemo::testing::WriteRandom(src, 5 * 1024 * 1024 + 999, 1);
    content = src;
  }
  const Hybrid hy = MakeHybrid(content);
  if (c.folder) {
    lt::torrent_info ti(hy.metainfo, lt::from_span);
    bool padded = false;
    for (lt::file_index_t i{0}; i < ti.files().end_file(); ++i) padded = padded || ti.files().pad_file_at(i);
    ASSERT_TRUE(padded) << "the folder's files are aligned by pad files";
  }

  // The seeder's copy; without piece 0 at first when asked.
  const std::string seed_dir = dir / "seed";
  std::filesystem::create_directories(seed_dir);
  std::filesystem::copy(content, seed_dir + "/hy", std::filesystem::copy_options::recursive);
  const std::string first_file = c.folder ? seed_dir + "/hy/a.bin" : seed_dir + "/hy";
  const std::string piece0 = brindlemo::testing::ReadAll(first_file).substr(0, kPieceSize);
  if (c.piece0_last) {
    std::fstream f(first_file, std::ios::in | std::ios::out | std::ios::binary);
    f.put(static_cast<char>(piece0[0] ^ 0x5a));
  }
  testing::StockClient seeder({});
  auto seeding = seeder.Add(hy.metainfo, seed_dir, /*seed=*/!c.piece0_last);

  std::filesystem::create_directories(dir / "store");
  auto store = *OpenSqlitePieceCompletion(dir / "store");
  auto downloader = *CreateTorrentClient(testing::QuietConfig(store, {true, false}));
  const std::string dl = dir / "dl";
  std::filesystem::create_directories(dl);
  auto added = downloader->AddMagnet(hy.magnet, FileStorage{dl, true, false});
  ASSERT_TRUE(added.ok()) << added.error().Text();
  auto& t = **added;
  t.AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder.Port()), "", "", false}});
  ASSERT_TRUE(t.GotInfo().WaitFor(testing::kPromptly));
  ASSERT_EQ(t.NumPieces(), hy.pieces);
  t.DownloadAll();
  if (c.piece0_last) {
    ASSERT_TRUE(brindlemo::testing::Eventually([&] { return t.NumCompletedPieces() == hy.pieces - 1; },
                                               testing::kPromptly));
    EXPECT_FALSE(t.PieceComplete(0));
    seeding.add_piece(lt::piece_index_t{0}, piece0.data());
  }
  ASSERT_TRUE(t.Complete().WaitFor(testing::kPromptly)) << (t.Failure() ? t.Failure()->Text() : "no failure");
  EXPECT_FALSE(t.Failure().has_value());

  const std::string got = dl + "/hy";
  if (c.folder) {
    EXPECT_EQ(brindlemo::testing::Tree(got), brindlemo::testing::Tree(content)) << "byte-identical, no .part left";
  } else {
    EXPECT_EQ(brindlemo::testing::ReadAll(got), brindlemo::testing::ReadAll(content));
    EXPECT_FALSE(std::filesystem::exists(got + ".part"));
  }
  (void)downloader->Close();
}

INSTANTIATE_TEST_SUITE_P(Layouts, HybridDownloadTest,
                         ::testing::Values(HybridCase{"SingleFile", false, false},
                                           HybridCase{"SingleFilePiece0Last", false, true},
                                           HybridCase{"FolderWithPadFiles", true, false},
                                           HybridCase{"FolderWithPadFilesPiece0Last", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlemo::torrentclient
