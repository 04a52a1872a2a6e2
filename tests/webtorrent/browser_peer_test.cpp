// A browser and a real manager (the `brindlemo` binary, WebTorrent on, the
// docker environment so loopback candidates count) meet only through the
// WebSocket tracker the service lists. Headless Chromium runs a page whose
// BitTorrent peer is written for this test (tests/webtorrent/browser/peer.js):
// it downloads a plain share from the manager, and it seeds a file that the
// manager downloads by its link. In the first the page makes the offers, in
// the second the manager does, so a browser crosses the bridge both ways.
// Both ends compare bytes. Fails with the reason when Chromium, node or the
// tracker cannot start.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "client/service/server_requests.h"
#include "e2e/test_process.h"
#include "support/browser_page.h"
#include "support/file_contents.h"
#include "support/real_ws_tracker.h"
#include "support/server_test_support.h"
#include "torrentclient/plain_seed.h"
#include "utils/files.h"
#include "utils/log.h"

namespace brindlemo::webtorrent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::kBinary;
using testing::Chromium;
using testing::PageServer;
using testing::ReadAll;
using testing::RealWsTracker;
using testing::StandinProcess;
using testing::TailOfFile;
using testing::TempDir;

// Chromium, node and two managers share a loaded two-core machine: the
// bounds are for when something is wrong, not for pacing.
constexpr auto kTransferTimeout = 240s;

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return Hex(d, n);
}

std::string QueryEscape(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

// What a browser client knows of a single-file torrent: its info dictionary
// as such a client builds it, and the facts the page's peer needs.
struct Torrent {
  std::string info;  // bencoded
  std::string info_hash;  // hex
  nlohmann::json facts;  // without mode and tracker
};

Torrent SingleFileTorrent(const std::string& name, const std::string& data, int64_t piece_length) {
  Torrent t;
  std::string pieces;
  auto& hashes = t.facts["pieces"] = nlohmann::json::array();
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(piece_length)) {
    std::string_view piece = std::string_view(data).substr(at, static_cast<size_t>(piece_length));
    unsigned char sha1[20];
    EVP_Digest(piece.data(), piece.size(), sha1, nullptr, EVP_sha1(), nullptr);
    pieces.append(reinterpret_cast<const char*>(sha1), 20);
    hashes.push_back(Hex(sha1, 20));
  }
  t.info = "d6:lengthi" + std::to_string(data.size()) + "e4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" + std::to_string(pieces.size()) + ":" +
           pieces + "e";
  t.info_hash = Digest(EVP_sha1(), t.info);
  t.facts["infoHash"] = t.info_hash;
  t.facts["pieceLength"] = piece_length;
  t.facts["length"] = data.size();
  return t;
}

// The page in headless Chromium: serves it the peer, its facts and (when it
// seeds) the file, and collects what it reports.
class BrowserPage {
 public:
  BrowserPage(nlohmann::json facts, std::string file) : facts_(std::move(facts)), file_(std::move(file)) {}
  ~BrowserPage() {
    browser_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(profile_, ec);
    fs::remove(log_, ec);
  }

  // Starts the browser on the page; an error text, or empty.
  std::string Start() {
    auto chromium = utils::FindExecutable("chromium");
    if (!chromium.ok()) return "chromium is not installed: " + chromium.error().Text();
    std::string script = ReadAll(std::string(BRINDLEMO_SOURCE_DIR) + "/tests/webtorrent/browser/peer.js");
    if (script.empty()) return "the page's script cannot be read";
    page_ = "<!doctype html><meta charset=\"utf-8\"><title>peer</title><script>" + script + "</script>";
    server_ = std::make_unique<PageServer>([this](const std::string&, const std::string& path, const std::string& body) {
      return Answer(path, body);
    });
    if (server_->Port() == 0) return "the page server could not listen";
    profile_ = (fs::temp_directory_path() / ("brindlemo-peer-page-" + std::to_string(::getpid()))).string();
    fs::create_directories(profile_);
    log_ = profile_ + ".log";
    browser_ = std::make_unique<Chromium>(*chromium, "http://127.0.0.1:" + std::to_string(server_->Port()) + "/",
                                          profile_, log_);
    return "";
  }

  // Waits until the page reports its result, `stop` holds or the browser
  // ends; the result (empty if none) and, on a browser that ended, why.
  std::pair<std::string, std::string> Wait(std::chrono::seconds timeout, const std::function<bool()>& stop = {}) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (result_.empty() && std::chrono::steady_clock::now() < until) {
      changed_.wait_for(lock, 500ms);
      if (!result_.empty()) break;
      lock.unlock();
      std::string exited = browser_->Exited();
      bool stopped = stop && stop();
      lock.lock();
      if (!exited.empty()) return {result_, "chromium ended (" + exited + ")"};
      if (stopped) break;
    }
    return {result_, ""};
  }

  // Waits until the page has logged a line holding `text`, or `timeout`
  // passed; whether it did.
  bool WaitLogged(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return page_log_.find(text) != std::string::npos; });
  }

  // The page's log lines and the browser's own log, for a failure message.
  std::string Diagnostics() {
    std::lock_guard lock(mu_);
    return "page log:\n" + page_log_ + "chromium log:\n" + TailOfFile(log_);
  }

 private:
  std::string Answer(const std::string& path, const std::string& body) {
    if (path == "/") return page_;
    if (path == "/facts") return facts_.dump();
    if (path == "/file") return file_;
    std::lock_guard lock(mu_);
    if (path == "/log") page_log_ += body + "\n";
    if (path == "/result" && result_.empty()) result_ = body;
    changed_.notify_all();
    return "";
  }

  const nlohmann::json facts_;
  const std::string file_;
  std::string page_;
  std::string profile_, log_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string page_log_, result_;  // guarded by mu_
  std::unique_ptr<PageServer> server_;
  std::unique_ptr<Chromium> browser_;
};

// A share published at the service the way share creation publishes one.
class PublishedShare : public client::PublishableShare {
 public:
  PublishedShare(std::string name, int64_t size) : name_(std::move(name)), size_(size) {}
  messages::NewShareRequest NewShareFields() const override {
    messages::NewShareRequest r;
    r.FileName = name_;
    r.FileSize = size_;
    r.NumOfFiles = 1;
    r.Created = static_cast<int64_t>(std::time(nullptr));
    return r;
  }
  void setPublishedIdentity(const std::string& shareUrl, const std::string& uploaderToken) override {
    share_url = shareUrl;
    uploader_token = uploaderToken;
  }
  void SetHTTPUploadEndpoint(const std::string&) override {}
  std::string share_url, uploader_token;

 private:
  std::string name_;
  int64_t size_;
};

class BrowserPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    tracker_ = std::make_unique<RealWsTracker>();
    ASSERT_TRUE(tracker_->ok()) << tracker_->Error();
    standin_ = std::make_unique<StandinProcess>(std::vector<std::string>{"--ws-tracker", tracker_->Url()});
    ASSERT_TRUE(standin_->Ready()) << standin_->Log();
  }

  // A manager of its own home with WebTorrent on.
  std::map<std::string, std::optional<std::string>> Env(const std::string& home) {
    fs::create_directories(home + "/tmp");
    return {{"HOME", home},
            {"WWW_SERVER", standin_->Url()},
            {"TMPDIR", home + "/tmp"},
            {"BRINDLEMO_PROGRESS", "false"},
            {"DISABLE_WEBTORRENT", "false"}};
  }

  // The page's facts; it either makes the offers or answers the manager's,
  // so that each case crosses the bridge in one known direction.
  nlohmann::json Facts(const Torrent& t, const std::string& mode, bool page_offers) {
    nlohmann::json facts = t.facts;
    facts["mode"] = mode;
    facts["tracker"] = tracker_->Url();
    facts["offers"] = page_offers;
    facts["answers"] = !page_offers;
    return facts;
  }

  // The end of a manager's output (verbose: its start is rarely the news).
  static std::string Output(ChildProcess& p) {
    std::string out = p.Stdout() + p.Stderr();
    return out.size() > 12000 ? "...\n" + out.substr(out.size() - 12000) : out;
  }

  TempDir home_;
  std::unique_ptr<RealWsTracker> tracker_;
  std::unique_ptr<StandinProcess> standin_;
};

TEST_F(BrowserPeerTest, PageDownloadsAPlainShareFromTheManager) {
  // Two pieces, the last one short.
  const std::string data = RandomBytes(torrentclient::kPlainPieceLength + 1234567, 41);
  const std::string path = home_ / "src/plain share.bin";
  fs::create_directories(home_ / "src");
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  const Torrent torrent = SingleFileTorrent("plain share.bin", data, torrentclient::kPlainPieceLength);

  ChildProcess seeder({kBinary, "-e", "docker", "-v", "--no-encryption", path}, Env(home_ / "seeder"));
  ASSERT_TRUE(seeder.WaitForOutput("Torrent infohash: " + torrent.info_hash, 120s))
      << "the manager did not seed the torrent a browser client builds from the file:\n"
      << Output(seeder);

  // The manager answers the page's offers and meets it at its listen port.
  BrowserPage page(Facts(torrent, "leech", true), "");
  std::string failed = page.Start();
  ASSERT_EQ(failed, "");
  auto [result, ended] = page.Wait(kTransferTimeout);
  ASSERT_FALSE(result.empty()) << (ended.empty() ? "no result from the page in time" : ended) << "\n"
                               << page.Diagnostics() << "manager:\n"
                               << Output(seeder);
  auto report = nlohmann::json::parse(result, nullptr, false);
  ASSERT_TRUE(report.is_object()) << result;
  ASSERT_FALSE(report.contains("error")) << result << "\n" << page.Diagnostics();
  EXPECT_EQ(report["length"], data.size());
  EXPECT_EQ(report["sha256"], Digest(EVP_sha256(), data));
}

TEST_F(BrowserPeerTest, ManagerDownloadsByLinkAFileThePageSeeds) {
  // Several pieces, the last one short; the manager starts from the magnet
  // link and gets the info dictionary from the page.
  const std::string data = RandomBytes(3 * 1024 * 1024 + 777, 42);
  const Torrent torrent = SingleFileTorrent("from the browser.bin", data, 1024 * 1024);

  client::ServerRequestsConfig cfg;
  cfg.Env.ServerUrl = standin_->Url();
  cfg.PeerId = [] { return std::string("-BT0001-publisher000"); };
  client::ServerRequests service(utils::Log(), std::move(cfg));
  PublishedShare share("from the browser.bin", static_cast<int64_t>(data.size()));
  auto published = service.PublishNewShare(share, std::nullopt);
  ASSERT_TRUE(published.ok()) << published.error().Text();
  // The link names every tracker of the service, as the program's own
  // shares do; the manager finds the page through the WebSocket one.
  auto trackers = service.GetTrackers();
  ASSERT_TRUE(trackers.ok()) << trackers.error().Text();
  std::string link = "magnet:?xt=urn:btih:" + torrent.info_hash + "&dn=" + QueryEscape("from the browser.bin");
  for (const auto& base : *trackers) link += "&tr=" + QueryEscape(base + "/announce");
  auto magnet = service.PublishMagnetLink(share.share_url, link, share.uploader_token, false);
  ASSERT_TRUE(magnet.ok()) << magnet.error().Text();

  // The page answers the manager's offers: the engine dials the bridge.
  nlohmann::json facts = Facts(torrent, "seed", false);
  facts["info"] = Hex(reinterpret_cast<const unsigned char*>(torrent.info.data()), torrent.info.size());
  BrowserPage page(facts, data);
  std::string failed = page.Start();
  ASSERT_EQ(failed, "");
  // The manager's offers reach only the peers the tracker holds when it
  // announces, and it announces again only after the tracker's interval:
  // the page must be at the tracker first, however long the browser takes
  // to start.
  ASSERT_TRUE(page.WaitLogged("announced", kTransferTimeout)) << page.Diagnostics();

  const std::string downloads = home_ / "downloads";
  fs::create_directories(downloads);
  auto env = Env(home_ / "fetcher");
  env["DOWNLOAD_DIR"] = downloads;
  ChildProcess fetcher({kBinary, "-e", "docker", "-v", standin_->Url() + "/" + share.share_url}, env);
  std::optional<int> code;
  auto [result, ended] = page.Wait(kTransferTimeout, [&] { return (code = fetcher.WaitExit(0ms)).has_value(); });
  ASSERT_TRUE(code.has_value()) << (!ended.empty()           ? ended
                                    : !result.empty() ? "the page failed: " + result
                                                      : "the download did not end in time")
                                << "\n"
                                << page.Diagnostics() << "manager:\n"
                                << Output(fetcher);
  ASSERT_EQ(*code, 0) << Output(fetcher) << page.Diagnostics();
  EXPECT_TRUE(ReadAll(downloads + "/from the browser.bin") == data) << "the downloaded file differs";
}

}  // namespace
}  // namespace brindlemo::webtorrent
