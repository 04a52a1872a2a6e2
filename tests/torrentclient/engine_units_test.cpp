// Pure parts of the engine package: the log filter, the ICE list, the
// predictable-hash check, close reasons, the duplicate-connection rule,
// the uTP fallback, plain info
// building, settings and the piece-completion store.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/asio/error.hpp>
#include <libtorrent/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "client/store/storage_layout.h"
#include "torrentclient/duplicate_connection.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/engine_log.h"
#include "torrentclient/engine_settings.h"
#include "torrentclient/hash_debug.h"
#include "torrentclient/ice_list.h"
#include "torrentclient/peer_close.h"
#include "torrentclient/plain_seed.h"
#include "torrentclient/removal_latch.h"
#include "torrentclient/sqlite_piece_completion.h"
#include "torrentclient/utp_fallback.h"
#include "torrentclient/worker_pool.h"

namespace brindlemo::torrentclient {
namespace {

using testing::TempDir;
using testing::WriteRandomFile;
using testing::ReadFile;

// Exercises the engine's helpers in isolation: literal inputs go in, and exact strings, lists or
// flags are compared with what comes out. Table-driven tests name the running row through
// SCOPED_TRACE, so a failure inside a loop says which case broke. Tests that need the disk make
// their own TempDir, and time-dependent rules receive their time points as arguments instead of
// waiting. The one piece of state that outlives a test is the process environment, which the
// piece-hasher test changes and then unsets.
TEST(EngineLogTest, DropListAndLevels) {
  struct Case {
    const char* site;
    EngineLevel level;
    bool dropped;
    utils::Level mapped;
  };
  // The site decides first, then the level. PIECE_PICKER is dropped even as an error, while
  // INCOMING_CONNECTION and CONSTRUCT are dropped at debug but pass at info or warning. Levels
  // without a namesake on the other side still need a mapping: kCritical becomes Fatal and kOther
  // becomes Info.
  const Case cases[] = {
      {"PIECE_PICKER", EngineLevel::kDebug, true, utils::Level::Debug},
      {"PIECE_PICKER", EngineLevel::kError, true, utils::Level::Error},
      {"TRACKER REQUEST", EngineLevel::kInfo, true, utils::Level::Info},
      {"TRACKER RESPONSE", EngineLevel::kWarning, true, utils::Level::Warn},
      {"INCOMING_CONNECTION", EngineLevel::kDebug, true, utils::Level::Debug},
      {"INCOMING_CONNECTION", EngineLevel::kInfo, false, utils::Level::Info},
      {"CONSTRUCT", EngineLevel::kDebug, true, utils::Level::Debug},
      {"CONSTRUCT", EngineLevel::kWarning, false, utils::Level::Warn},
      {"EXTENDED_HANDSHAKE", EngineLevel::kDebug, false, utils::Level::Debug},
      {"EXTENDED_HANDSHAKE", EngineLevel::kCritical, false, utils::Level::Fatal},
      {"EXTENDED_HANDSHAKE", EngineLevel::kOther, false, utils::Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.site) + " level " + std::to_string(static_cast<int>(c.level)));
    // The filter looks for the site in the second name, behind "peer" here. That is why the record
    // after the loop, with PIECE_PICKER as its only name, gets through.
    auto out = FormatEngineRecord(EngineLogRecord{"app: x", {}, c.level, {"peer", c.site}});
    EXPECT_EQ(!out.has_value(), c.dropped);
    // A dropped record carries no level to compare, so the mapped column of the dropped rows is
    // informative only.
    if (out) {
      EXPECT_EQ(out->first, c.mapped);
    }
  }
  // Fewer than two names: never dropped.
  EXPECT_TRUE(FormatEngineRecord(EngineLogRecord{"app: x", {}, EngineLevel::kDebug, {"PIECE_PICKER"}}).has_value());
}

TEST(EngineLogTest, LineFormat) {
  auto out = FormatEngineRecord(EngineLogRecord{"myapp: hello", {}, EngineLevel::kInfo, {"P", "c.go:12"}});
  ASSERT_TRUE(out);
  // Names are joined with spaces inside the brackets, and the values go into parentheses that are
  // printed even when there are none. Each value brings its own leading space, which is why the
  // second line below ends in "( 1 two)" and not "(1 two)".
  EXPECT_EQ(out->second, "[P c.go:12] myapp: hello ()");
  out = FormatEngineRecord(EngineLogRecord{"myapp: hi", {"1", "two"}, EngineLevel::kInfo, {"P", "c.go:12", "x"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second, "[P c.go:12 x] myapp: hi ( 1 two)");
}

TEST(EngineLogTest, EventNames) {
  // The name is what remains after leading arrows, asterisks and blanks are removed and the text
  // is cut at the first quote, bracket or colon, without the blank before it. Here the cut falls
  // at the quote before the URL, so the later "event: started" plays no part.
  EXPECT_EQ(EventNameOf("==> TRACKER REQUEST \"http://x\" event: started"), "TRACKER REQUEST");
  EXPECT_EQ(EventNameOf("TRACKER RESPONSE [ interval: 5 ]"), "TRACKER RESPONSE");
  EXPECT_EQ(EventNameOf(" <== INCOMING CONNECTION [ rejected ]"), "INCOMING CONNECTION");
  EXPECT_EQ(EventNameOf("couldn't find a torrent with the given info_hash: 00 torrents:"),
            "couldn't find a torrent with the given info_hash");
  EXPECT_EQ(EventNameOf("*** PIECE_PICKER"), "PIECE_PICKER");
}

class FakeTurn : public TurnConfigProvider {
 public:
  // A set fail flag wins over servers, so a test can switch to the error path without emptying the
  // list.
  Result<std::vector<TurnServerInfo>> GetTurnConfigs() override {
    if (fail) return Error("service unreachable");
    return servers;
  }
  bool fail = false;
  std::vector<TurnServerInfo> servers;
};

TEST(IceListTest, StunFirstThenUsableTurnServersInOrder) {
  FakeTurn turn;
  std::vector<IceServer> list;
  // A provider that answers with no servers is not a failure: the list still gets its STUN entry.
  UpdateIceListWithTurnServers(list, turn);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].urls.size(), 5u);
  for (const auto& u : list[0].urls) {
    EXPECT_TRUE(u.starts_with("stun:")) << u;
    EXPECT_TRUE(u.ends_with(":19302")) << u;
  }
  EXPECT_TRUE(list[0].username.empty());

  // Only h1 and h4 are usable: h2 has no credential and the third has no address. With the STUN
  // entry that makes 3. The same list is passed in again, so a result of 3 and not 4 also shows
  // that the call rebuilds the list instead of appending to it.
  turn.servers = {{"h1:3478", "u1", "c1"}, {"h2:3478", "u2", ""}, {"", "u3", "c3"}, {"h4:443", "u4", "c4"}};
  UpdateIceListWithTurnServers(list, turn);
  ASSERT_EQ(list.size(), 3u);
  // One TURN server becomes one entry with two URLs, the plain one first and the TCP transport
  // second, sharing one username and credential.
  EXPECT_EQ(list[1].urls, (std::vector<std::string>{"turn:h1:3478", "turn:h1:3478?transport=tcp"}));
  EXPECT_EQ(list[1].username, "u1");
  EXPECT_EQ(list[1].credential, "c1");
  EXPECT_EQ(list[2].urls[0], "turn:h4:443");
}

TEST(IceListTest, ProviderErrorLeavesListUntouched) {
  FakeTurn turn;
  turn.fail = true;
  std::vector<IceServer> list;
  UpdateIceListWithTurnServers(list, turn);
  // The error must be noticed before the list is written: not even the STUN entry, which needs
  // nothing from the provider, may appear.
  EXPECT_TRUE(list.empty());
}

TEST(PredictableHashTest, ChecksWholeBlocksOnly) {
  auto pattern = [](int64_t start, size_t len) {
    std::string s;
    // Each 16-byte block spells its own global offset as zero-padded hex. The block at 12582912
    // reads "0000000000c00000" and the next one "0000000000c00010", so a block's right content
    // follows from its position alone.
    for (int64_t off = start; s.size() < len; off += 16) s += fmt::format("{:016x}", off);
    return s.substr(0, len);
  };
  const int64_t start = 3 * 4194304LL;
  // 40 bytes are two whole blocks and a tail of 8. Only a full block can be compared, so
  // overwriting bytes 32 to 39 must go unnoticed.
  std::string piece = pattern(start, 40);
  piece.replace(32, 8, "XXXXXXXX");  // the unchecked tail
  EXPECT_EQ(ValidatePredictableBlocks(piece, start), "");
  std::string bad = pattern(start, 48);
  // Byte 20 lies in the second block, bytes 16 to 31. The report therefore names the block's
  // start, piece offset 16 and global offset 12582928, and not the damaged byte itself.
  bad[20] = 'z';
  EXPECT_EQ(ValidatePredictableBlocks(bad, start),
            fmt::format("BAD first-bad-block pieceOffset=16 global={} want \"{:016x}\" got \"{}\"", start + 16,
                        start + 16, bad.substr(16, 16)));
}

TEST(KeyFragmentTest, RoundTripAndLengthErrors) {
  std::string key(32, '\0');
  // The values run 250, 1, 8 and so on, wrapping past 255, so the key includes bytes with the top
  // bit set as well as small ones.
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 250);
  std::string frag = client::EncodeKeyFragment(key);
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. The
  // next check rules out the characters of standard base64 that have a meaning of their own in a
  // URL.
  EXPECT_EQ(frag.size(), 43u);
  EXPECT_EQ(frag.find_first_of("+/="), std::string::npos);
  auto back = client::DecodeKeyFragment(frag);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, key);
  for (size_t n : {31u, 33u}) {
    // The encoder takes any length, so these fragments are well-formed text and only the decoder's
    // length check can turn them down.
    auto r = client::DecodeKeyFragment(client::EncodeKeyFragment(std::string(n, 'k')));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "key fragment is " + std::to_string(n) + " bytes, expected 32");
  }
  // The plus sign belongs to the standard alphabet, not the URL-safe one. The error prefix shows
  // that decoding itself failed, before any length was looked at.
  auto bad = client::DecodeKeyFragment("abc+def");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("decoding key fragment: ")) << bad.error().Text();
}

TEST(PieceCompletionStoreTest, RecordsSurviveReopen) {
  TempDir dir;
  InfoHash a = *InfoHash::FromHex("00112233445566778899aabbccddeeff00112233");
  InfoHash b = *InfoHash::FromHex("ffeeddccbbaa99887766554433221100ffeeddcc");
  {
    auto store = *OpenSqlitePieceCompletion(dir.path());
    auto unknown = store->Get(a, 0);
    ASSERT_TRUE(unknown.ok());
    // A piece nobody recorded is "not known", which differs from one recorded as incomplete. Piece
    // 2 below, set to true and then to false, must come back known and incomplete.
    EXPECT_FALSE(unknown->known);
    ASSERT_TRUE(store->Set(a, 0, true).ok());
    ASSERT_TRUE(store->Set(a, 2, true).ok());
    ASSERT_TRUE(store->Set(a, 2, false).ok());
    ASSERT_TRUE(store->Set(a, 3, true).ok());
    ASSERT_TRUE(store->Set(b, 1, true).ok());
    // No close: every write is already committed.
  }
  // The first store went out of scope without Close, so what is read from here on comes from the
  // database file.
  auto store = *OpenSqlitePieceCompletion(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / ".torrent.bolt.db"));
  auto two = store->Get(a, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->known);
  EXPECT_FALSE(two->complete);
  // The second argument is the number of pieces asked for. Piece 3 is recorded as complete but
  // lies outside a count of 3, and piece 1, never recorded, reads as false just like the
  // incomplete piece 2.
  EXPECT_EQ(*store->CompletePieces(a, 3), (std::vector<bool>{true, false, false}));
  ASSERT_TRUE(store->Forget(a).ok());
  // Asking for four pieces this time brings piece 3 into range, so its record has to be gone too.
  // The records of the other torrent must survive.
  EXPECT_EQ(*store->CompletePieces(a, 4), (std::vector<bool>(4, false)));
  EXPECT_EQ(*store->CompletePieces(b, 2), (std::vector<bool>{false, true}));
  ASSERT_TRUE(store->Close().ok());
  // Using a closed store is reported as an error status, and the caller has to check for it.
  EXPECT_FALSE(store->Set(a, 0, true).ok());
}

TEST(StorageLayoutTest, FoldersAndMetainfoPaths) {
  // The "live" environment keeps its database directly in the data folder. The "test" one gets a
  // subfolder, so the two can share a data folder without sharing completion records.
  EXPECT_EQ(client::PieceCompletionDir("/d", "live"), "/d");
  EXPECT_EQ(client::PieceCompletionDir("/d", "test"), "/d/piece-completion-test");
  TempDir dir;
  client::StorageLayout layout(dir.path(), "test", utils::Log());
  auto missing = layout.GetTorrentMetaInfo("");
  ASSERT_FALSE(missing.ok());
  // An empty hash is not rejected up front; it simply produces the file name ".torrent", which
  // does not exist. An empty download path, in contrast, is refused before anything is looked up.
  EXPECT_EQ(missing.error().Text(), "torrent file not found: " + dir.path() + "/torrents/.torrent");
  auto empty = layout.GetStorageForDownloading("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "path is empty");
  auto seed = layout.GetStorageForSeed(dir.path());
  ASSERT_TRUE(seed.ok());
  // Seeding works on the user's own files, so the storage must be marked read-only. std::get
  // throws if the layout returned another kind of storage.
  EXPECT_TRUE(std::get<FileStorage>(*seed).read_only);
  EXPECT_TRUE(std::filesystem::exists(dir / "piece-completion-test/.torrent.bolt.db"));
  EXPECT_TRUE(layout.closePieceCompletion().ok());
}

TEST(PlainInfoTest, SingleFileOfTenMiBHasThreePieces) {
  TempDir dir;
  WriteRandomFile(dir / "ten.bin", 10 * 1024 * 1024, 3);
  // Starting at -1 makes the test fail if progress is never reported at all.
  int64_t last_done = -1;
  bool over = false;
  auto info = buildInfoFromFilePath(dir / "ten.bin", 10 * 1024 * 1024, [&](int64_t done, int64_t total) {
    // The flag is sticky, so a single report beyond the total is caught even if later ones are in
    // range.
    over |= done > total;
    last_done = done;
  });
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_FALSE(over);
  EXPECT_EQ(last_done, 10 * 1024 * 1024);
  const std::string& b = info->bencoded;
  EXPECT_NE(b.find("6:lengthi10485760e"), std::string::npos);
  EXPECT_EQ(b.find("5:files"), std::string::npos);
  EXPECT_NE(b.find("12:piece lengthi4194304e"), std::string::npos);
  // 10 MiB in pieces of 4 MiB is 2.5, rounded up to 3 pieces, and 3 SHA-1 digests of 20 bytes make
  // 60. A single file is described by "length" and must not have a "files" list.
  EXPECT_NE(b.find("6:pieces60:"), std::string::npos);
  EXPECT_NE(b.find("4:name7:ten.bin"), std::string::npos);
}

TEST(PlainInfoTest, FolderFilesSortedByteWiseWithoutFolders) {
  TempDir dir;
  WriteRandomFile(dir / "share/b.txt", 5, 1);
  WriteRandomFile(dir / "share/a/c.txt", 6, 2);
  WriteRandomFile(dir / "share/A.txt", 7, 3);
  WriteRandomFile(dir / "share/zero", 0, 4);
  std::filesystem::create_directories(dir / "share/emptydir");
  auto total = totalLength(dir / "share");
  ASSERT_TRUE(total.ok());
  // 7 + 6 + 5 + 0 bytes make 18. The empty file counts as a file, while the empty folder adds
  // nothing.
  EXPECT_EQ(total->size, 18);
  EXPECT_EQ(total->count, 4);
  auto info = buildInfoFromFilePath(dir / "share", 18, nullptr, 2);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  // Upper case sorts before lower case in bytes, so "A.txt" precedes "a/c.txt". The order matters
  // beyond looks: the piece hashes run over the files in this order, and another order would give
  // another info hash.
  EXPECT_NE(info->bencoded.find("5:filesl"
                                "d6:lengthi7e4:pathl5:A.txtee"
                                "d6:lengthi6e4:pathl1:a5:c.txtee"
                                "d6:lengthi5e4:pathl5:b.txtee"
                                "d6:lengthi0e4:pathl4:zeroee"
                                "e"),
            std::string::npos)
      << info->bencoded.substr(0, 200);
  EXPECT_EQ(info->bencoded.find("emptydir"), std::string::npos);
}

TEST(PlainInfoTest, ParallelPieceHashesMatchTheFilesLaidEndToEnd) {
  // Pieces that start and end inside files, files that span whole pieces,
  // a piece made of hundreds of tiny files, empty files in between; the
  // expected hashes come from the sorted files read one after the other.
  TempDir dir;
  const std::string root = dir / "share";
  // With 4 MiB pieces the total of 15935641 bytes gives four. The first crosses from big/first.bin
  // into big/second.bin, the next two lie wholly inside the latter, and the last takes its final
  // 128 bytes, the empty and one-byte files and all 400 small ones.
  std::vector<std::pair<std::string, size_t>> layout = {
      {"big/first.bin", 3 * 1024 * 1024 + 5}, {"big/second.bin", 9 * 1024 * 1024 + 123}, {"empty", 0},
      {"one", 1}};
  for (int i = 0; i < 400; ++i) layout.emplace_back(fmt::format("small/{:03}/f{}", i / 100, i), 1000 + 37 * i);
  std::vector<std::string> names;
  for (size_t i = 0; i < layout.size(); ++i) {
    WriteRandomFile(root + "/" + layout[i].first, layout[i].second, static_cast<uint32_t>(i + 1));
    names.push_back(layout[i].first);
  }
  // std::string compares bytes as unsigned values, the same order the builder has to use for its
  // file list.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += ReadFile(root + "/" + n);
  std::string expected;
  for (size_t off = 0; off < all.size(); off += kPlainPieceLength) {
    unsigned char digest[20];
    // The last piece is hashed at its real length, without padding.
    const size_t n = std::min<size_t>(kPlainPieceLength, all.size() - off);
    SHA1(reinterpret_cast<const unsigned char*>(all.data() + off), n, digest);
    expected.append(reinterpret_cast<const char*>(digest), 20);
  }
  const auto total = static_cast<int64_t>(all.size());

  // One hasher gives the sequential result; with more, pieces may finish out of order, yet the
  // digests must still land in piece order.
  for (int hashers : {1, 3, 8}) {
    SCOPED_TRACE(hashers);
    std::vector<int64_t> reports;
    // The callback appends to a plain vector without a lock, so the builder must not call it from
    // two threads at once, however many hashers it runs.
    auto info = buildInfoFromFilePath(root, total, [&](int64_t done, int64_t of) {
      EXPECT_EQ(of, total);
      reports.push_back(done);
    }, hashers);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    const std::string key = fmt::format("6:pieces{}:", expected.size());
    const size_t at = info->bencoded.find(key);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(info->bencoded.substr(at + key.size(), expected.size()) == expected);
    EXPECT_EQ(info->num_files, static_cast<int>(layout.size()));
    // The bar only moves forward and ends at the total.
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), total);
  }
}

TEST(PlainInfoTest, MissingPathFailsBeforeAnything) {
  TempDir dir;
  auto total = totalLength(dir / "nope");
  ASSERT_FALSE(total.ok());
  EXPECT_TRUE(total.error().Text().starts_with("walking path: walking path \"")) << total.error().Text();
  // The underlying "does not exist" cause has to stay recognisable through the added text, so
  // callers can test for it without parsing the message.
  EXPECT_TRUE(IsNotExist(total.error()));
}

TEST(PeerCloseTest, WhoClosedAndWhy) {
  namespace lt = libtorrent;
  struct Case {
    lt::error_code ec;
    lt::operation_t op;
    lt::close_reason_t reason;
    bool by_us;
    bool dial_failed;
    const char* reason_has;
  };
  // An aborted read and an end of file share the same operation and close reason, yet only the
  // abort counts as ours: the error code tells them apart. Of these rows, only the refused connect
  // is a failed dial.
  const Case cases[] = {
      // Rules of this engine: by us, whatever the operation.
      {lt::errors::duplicate_peer_id, lt::operation_t::bittorrent, lt::close_reason_t::duplicate_peer_id, true, false,
       "(close reason duplicate_peer_id)"},
      {lt::errors::timed_out_no_handshake, lt::operation_t::bittorrent, lt::close_reason_t::timed_out_handshake, true,
       false, "timed_out_handshake"},
      {lt::errors::torrent_removed, lt::operation_t::bittorrent, lt::close_reason_t::torrent_removed, true, false,
       "torrent_removed"},
      {boost::asio::error::operation_aborted, lt::operation_t::sock_read, lt::close_reason_t::none, true, false, ""},
      {ExistingConnectionPreferred(), lt::operation_t::bittorrent, lt::close_reason_t::none, true, false,
       "existing connection preferred"},
      {StaleConnectionReplaced(), lt::operation_t::bittorrent, lt::close_reason_t::none, true, false,
       "replaced by a newer connection through its tunnel"},
      // The other side or the network.
      {boost::asio::error::eof, lt::operation_t::sock_read, lt::close_reason_t::none, false, false, ""},
      {boost::asio::error::connection_reset, lt::operation_t::sock_write, lt::close_reason_t::none, false, false, ""},
      {boost::asio::error::connection_refused, lt::operation_t::connect, lt::close_reason_t::none, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    auto got = DescribePeerClose(c.ec, c.op, c.reason);
    EXPECT_EQ(got.by_us, c.by_us);
    EXPECT_EQ(got.dial_failed, c.dial_failed);
    EXPECT_NE(got.reason.find(c.ec.message()), std::string::npos) << got.reason;
    // An empty reason_has is found in any string, so those rows check only that the error's own
    // message is included.
    EXPECT_NE(got.reason.find(c.reason_has), std::string::npos) << got.reason;
  }
}

TEST(DuplicateConnectionTest, FirstRuleThatTellsThemApartDecides) {
  // Local id above the remote one: the preferred direction is this side
  // dialling. With the ids the other way round it is the remote dialling.
  const std::string high = "brndZZZZZZZZZZZZZZZZ", low = "brndAAAAAAAAAAAAAAAA";
  // Unsigned bytes: 0xff sorts after 'Z'.
  const std::string top = std::string("brnd") + std::string(16, '\xff');
  struct Case {
    const char* name;
    ConnectionTraits existing, incoming;
    std::string remote, local;
    bool new_preferred;
  };
  // The fields are, in order, relayed, dialled, udp and ipv6, and those left out are false. The
  // rules are tried in that order too.
  const ConnectionTraits direct{};
  const ConnectionTraits relayed{true};
  const ConnectionTraits dialled{false, true};
  // In the third row both are relayed, so direction decides: the local id is higher, the preferred
  // connection is the one this side dialled, and that is the new one. Swapping the ids, as in the
  // fifth row, turns the answer round.
  const Case cases[] = {
      {"relayed new beats direct existing", direct, relayed, low, high, true},
      {"relayed existing beats direct new, even in the preferred direction", relayed, dialled, low, high, false},
      {"two relayed fall through to direction", {true, false}, {true, true}, low, high, true},
      {"direction: higher local id keeps what it dialled", direct, dialled, low, high, true},
      {"direction: lower local id keeps what the peer dialled", direct, dialled, high, low, false},
      {"direction compares unsigned bytes", direct, dialled, top, high, false},
      {"transport: TCP beats uTP", {false, false, true}, direct, low, high, true},
      {"transport: uTP loses to TCP", direct, {false, false, true}, low, high, false},
      {"direction outranks transport", {false, true, false}, {false, false, false, true}, low, high, false},
      {"family: true IPv6 beats IPv4", direct, {false, false, false, true}, low, high, true},
      {"family: IPv4 loses to IPv6", {false, false, false, true}, direct, low, high, false},
      {"transport outranks family", {false, false, false, true}, {false, false, true, true}, low, high, false},
      {"alike: the existing one stays", dialled, dialled, low, high, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewConnectionPreferred(c.existing, c.incoming, c.remote, c.local), c.new_preferred);
    // Where a rule decides, the other side keeps the same connection,
    // although it sees the two in the other order, with the direction and
    // the ids swapped.
    auto mirror = [](ConnectionTraits t) {
      t.dialled = !t.dialled;
      return t;
    };
    // Two connections alike in all four traits are left out, because then each side keeps
    // whichever it had first and the answers need not be opposite.
    if (c.existing.relayed != c.incoming.relayed || c.existing.dialled != c.incoming.dialled ||
        c.existing.udp != c.incoming.udp || c.existing.ipv6 != c.incoming.ipv6) {
      // What is new here is the existing one there, so agreement shows as opposite answers. In the
      // first row this side takes the relayed newcomer, and the peer, already holding the relayed
      // one, must refuse the direct one.
      EXPECT_EQ(NewConnectionPreferred(mirror(c.incoming), mirror(c.existing), c.local, c.remote), !c.new_preferred)
          << "the two sides disagree";
    }
  }
}

TEST(UtpFallbackTest, UtpIsOnOnlyWhileAFailedPeerWaitsForItsUtpDial) {
  using namespace std::chrono_literals;
  UtpFallback f(3min);
  auto t0 = UtpFallback::Clock::now();
  EXPECT_FALSE(f.UtpWanted(t0));
  EXPECT_TRUE(f.TcpDialFailed("10.0.0.1:6881", t0));
  EXPECT_TRUE(f.UtpWanted(t0 + 1s));
  EXPECT_FALSE(f.TcpDialFailed("10.0.0.1:6881", t0 + 2s)) << "one fallback per peer at a time";
  // Starting the dial ends the wait at once, without using up the three minutes. With no other
  // peer waiting, uTP goes off again.
  f.UtpDialStarted("10.0.0.1:6881");
  EXPECT_FALSE(f.UtpWanted(t0 + 3s));
  // A peer libtorrent never dials again stops holding uTP on at the limit.
  EXPECT_TRUE(f.TcpDialFailed("10.0.0.2:6881", t0 + 4s));
  // The limit counts from the failure at 4 s and is exclusive: 179 s later the peer still holds
  // uTP on, at exactly 180 s it no longer does.
  EXPECT_TRUE(f.UtpWanted(t0 + 4s + 179s));
  EXPECT_FALSE(f.UtpWanted(t0 + 4s + 180s));
  // After the limit, a peer may have a fallback again.
  EXPECT_TRUE(f.TcpDialFailed("10.0.0.1:6881", t0 + 4min));
}

TEST(EngineSettingsTest, ProgramSettingsAreApplied) {
  EngineConfig c = testing::QuietConfig(nullptr);
  c.disable_encryption = true;
  auto s = BuildSettings(c, "brndAAAAAAAAAAAAAAAA");
  namespace lt = libtorrent;
  EXPECT_EQ(s.get_str(lt::settings_pack::peer_fingerprint), "brndAAAAAAAAAAAAAAAA");
  EXPECT_EQ(s.get_str(lt::settings_pack::listen_interfaces), "127.0.0.1:0");
  EXPECT_EQ(s.get_int(lt::settings_pack::handshake_timeout), 15);
  // Disabling encryption affects only the connections this side opens. Incoming peers may still
  // use it, so the incoming policy is the same in both halves of the test.
  EXPECT_EQ(s.get_int(lt::settings_pack::in_enc_policy), lt::settings_pack::pe_enabled);
  EXPECT_EQ(s.get_int(lt::settings_pack::out_enc_policy), lt::settings_pack::pe_disabled);
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_dht));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_lsd));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_upnp));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::enable_natpmp));
  EXPECT_FALSE(s.get_bool(lt::settings_pack::allow_multiple_connections_per_ip));
  c.disable_encryption = false;
  c.disable_dht = false;
  // BuildSettings returns a finished pack that does not follow later changes to the config, so it
  // has to be called again.
  s = BuildSettings(c, "brndAAAAAAAAAAAAAAAA");
  EXPECT_EQ(s.get_int(lt::settings_pack::in_enc_policy), lt::settings_pack::pe_enabled);
  EXPECT_EQ(s.get_int(lt::settings_pack::out_enc_policy), lt::settings_pack::pe_enabled);
  EXPECT_TRUE(s.get_bool(lt::settings_pack::enable_dht));
}

// Local discovery would multicast every share's info hash to the network:
// it is off in the program's own configuration, not only in tests'.
TEST(EngineSettingsTest, LocalDiscoveryIsOffOutsideTestsToo) {
  auto s = BuildSettings(EngineConfig{}, NewPeerId());
  EXPECT_FALSE(s.get_bool(libtorrent::settings_pack::enable_lsd));
}

TEST(EngineSettingsTest, PieceHashersFromEnvironment) {
  struct Case {
    const char* value;
    int want;
  };
  // Unset and unreadable values both fall back to 8.
  for (const auto& c : {Case{nullptr, 8}, Case{"3", 3}, Case{"abc", 8}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("PIECE_HASHERS_PER_TORRENT", c.value, 1);
    } else {
      unsetenv("PIECE_HASHERS_PER_TORRENT");
    }
    // The variable is read anew at each call; a value cached from the first round would fail the
    // second. The session's hashing threads must follow the same number.
    EXPECT_EQ(PieceHashersPerTorrent(), c.want);
    EXPECT_EQ(BuildSettings(testing::QuietConfig(nullptr), NewPeerId()).get_int(libtorrent::settings_pack::hashing_threads),
              c.want);
  }
  unsetenv("PIECE_HASHERS_PER_TORRENT");
}

TEST(EngineSettingsTest, NewPeerIdIsBrndAndSixteenAlphanumerics) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    std::string id = NewPeerId();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_TRUE(id.starts_with("brnd"));
    for (char ch : id.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << id;
    seen.insert(id);
  }
  // Five calls must give five different ids, since the set would swallow a repeat.
  EXPECT_EQ(seen.size(), 5u);
}

// Jobs that finish a piece overtake queued ones; stopping still runs every
// queued job of both kinds, in that order.
TEST(WorkerPoolTest, FirstJobsOvertakeQueuedOnesAndStopRunsThemAll) {
  WorkerPool pool(1);
  std::promise<void> gate;
  std::vector<std::string> ran;  // touched by the one worker only
  // The only worker blocks here while the other jobs queue up behind it. The shared future keeps
  // the lambda copyable. If the worker starts late, "hash" may run ahead of this job, but the
  // recorded order stays the same.
  ASSERT_TRUE(pool.Post([opened = gate.get_future().share()] { opened.wait(); }));
  ASSERT_TRUE(pool.Post([&] { ran.push_back("write 1"); }));
  ASSERT_TRUE(pool.PostFirst([&] { ran.push_back("hash"); }));
  ASSERT_TRUE(pool.Post([&] { ran.push_back("write 2"); }));
  ASSERT_TRUE(pool.PostFirst([&] { ran.push_back("record"); }));
  // The gate has to open before Stop, which waits for the queued jobs and would otherwise never
  // return.
  gate.set_value();
  pool.Stop();
  // Overtaking applies only across the two kinds: "hash" still runs before "record", and "write 1"
  // before "write 2".
  EXPECT_EQ(ran, (std::vector<std::string>{"hash", "record", "write 1", "write 2"}));
  EXPECT_FALSE(pool.PostFirst([] {}));
}

// A storage released while records of its pieces are still queued closes
// after the last of them, and the torrent is gone only after that close.
TEST(RemovalLatchTest, WorkHandedOverRunsWhenTheLastRecordJobEnds) {
  RemovalLatch latch;
  std::vector<std::string> ran;
  std::function<void()> close = [&] { ran.push_back("close"); };
  // False means the latch did not take the function, and the check below confirms that it is still
  // there to be called.
  EXPECT_FALSE(latch.AfterJobs(close)) << "no record job: the caller runs it";
  ASSERT_TRUE(close);

  latch.StorageOpened();
  latch.JobStarted();
  latch.JobStarted();
  // True hands the function over to the latch, so the caller must no longer run it itself.
  ASSERT_TRUE(latch.AfterJobs(close));
  latch.RemovedFromSession();
  latch.JobEnded();
  EXPECT_TRUE(ran.empty());
  // The second of the two jobs ends, and the function runs within this very call. Removal from the
  // session and the end of the jobs are then both past, but Done still needs the storage's
  // release.
  latch.JobEnded();
  EXPECT_EQ(ran, std::vector<std::string>{"close"});
  EXPECT_FALSE(latch.Done().HasFired()) << "the storage is not released yet";
  latch.StorageReleased();
  EXPECT_TRUE(latch.Done().HasFired());

  // An engine that ends with record jobs never run still closes the storage.
  RemovalLatch ended;
  ended.JobStarted();
  std::function<void()> close_at_end = [&] { ran.push_back("closed at end"); };
  ASSERT_TRUE(ended.AfterJobs(close_at_end));
  ended.EngineEnded();
  // The list still holds "close" from the first latch, so only the last entry tells whether
  // EngineEnded ran the work despite the job that never ended.
  EXPECT_EQ(ran.back(), "closed at end");
}

}  // namespace
}  // namespace brindlemo::torrentclient
