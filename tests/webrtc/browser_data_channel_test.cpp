// Interoperation with a browser: headless Chromium loads a page from a small
// HTTP endpoint of this test, whose RTCPeerConnection data channel connects
// to our WebRTC layer, offering in one row and answering in the other. Both
// sides send random bytes and the page reports SHA-256 digests of what it
// sent and received. Fails with the reason when Chromium cannot start.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

#include "support/browser_page.h"
#include "utils/files.h"
#include "webrtc/event_loop.h"
#include "webrtc/peer_harness.h"

namespace brindlemo::webrtc {
namespace {

using namespace std::chrono_literals;
using brindlemo::testing::Chromium;
using testing::DescriptionWait;
using brindlemo::testing::PageServer;
using brindlemo::testing::TailOfFile;

// 4 << 20 is 4194304 bytes. The same number is put into the page as N, because each side stops
// sending at that count and waits for as many bytes from the other.
constexpr size_t kBytesEachWay = 4 << 20;

// The page fills its data in steps of 65536 bytes, the most getRandomValues accepts per call. It
// sends while less than 4 MiB is buffered and resumes when the buffer drains to 1 MiB. Each
// description is posted only after candidate gathering is complete, so one exchange carries all
// candidates. finish() runs after every send round and message, but reports once, when both
// directions have reached N.
const char* kPage = R"html(<!doctype html><meta charset="utf-8"><script>
const N = %BYTES%, CHUNK = 65536;
const mode = new URLSearchParams(location.search).get('mode');
async function post(path, body) {
  const r = await fetch(path, {method: 'POST', body});
  return r.text();
}
function gathered(pc) {
  return new Promise(ok => {
    if (pc.iceGatheringState === 'complete') return ok();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') ok(); });
  });
}
async function hex(bytes) {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, b => b.toString(16).padStart(2, '0')).join('');
}
function run(dc) {
  dc.binaryType = 'arraybuffer';
  const sent = new Uint8Array(N);
  for (let i = 0; i < N; i += 65536) crypto.getRandomValues(sent.subarray(i, Math.min(N, i + 65536)));
  const received = new Uint8Array(N);
  let got = 0, at = 0, reported = false;
  const finish = async () => {
    if (reported || got < N || at < N) return;
    reported = true;
    await post('/result', JSON.stringify({sent: await hex(sent), received: await hex(received), got}));
  };
  dc.onmessage = e => {
    const b = new Uint8Array(e.data);
    if (got + b.length > N) { post('/result', JSON.stringify({error: 'too many bytes'})); return; }
    received.set(b, got);
    got += b.length;
    finish();
  };
  dc.bufferedAmountLowThreshold = 1 << 20;
  const pump = () => {
    while (at < N && dc.bufferedAmount < 4 << 20) {
      dc.send(sent.subarray(at, Math.min(N, at + CHUNK)));
      at = Math.min(N, at + CHUNK);
    }
    finish();
  };
  dc.onbufferedamountlow = pump;
  if (dc.readyState === 'open') pump(); else dc.onopen = pump;
}
(async () => {
  try {
    const pc = new RTCPeerConnection();
    if (mode === 'offer') {
      run(pc.createDataChannel('bt'));
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const answer = await post('/offer', pc.localDescription.sdp);
      await pc.setRemoteDescription({type: 'answer', sdp: answer});
    } else {
      pc.ondatachannel = e => run(e.channel);
      const offer = await (await fetch('/our-offer')).text();
      await pc.setRemoteDescription({type: 'offer', sdp: offer});
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      await post('/answer', pc.localDescription.sdp);
    }
  } catch (e) {
    post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script>)html";

// Gives 64 lower-case digits, padded so that byte 10 becomes "0a". This must match the form
// produced by hex() in the page, because the digests are compared as strings.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST(WebRtcBrowser, ChromiumDataChannelExchangesBytesInBothOfferDirections) {
  auto chromium = utils::FindExecutable("chromium");
  ASSERT_TRUE(chromium.ok()) << "chromium is not installed: " << chromium.error().Text();
  // One event loop serves both rows, while each row makes its own connection, server and browser.
  auto loop = EventLoop::Start();
  ASSERT_TRUE(loop.ok()) << loop.error().Text();

  for (std::string mode : {"offer", "answer"}) {
    SCOPED_TRACE("browser makes the " + mode);
    // Our side: random bytes out, everything received kept.
    std::mutex mutex;
    std::condition_variable changed;
    // These strings are shared with the callbacks and the page server, so both the writers and the
    // waiting loop hold the mutex.
    std::string received, result, close_reason;
    std::string sent(kBytesEachWay, '\0');
    // The seed is the length of the mode name, 5 for "offer" and 6 for "answer", so the data is
    // repeatable but differs between the rows.
    std::mt19937_64 rng(mode.size());
    for (auto& c : sent) c = static_cast<char>(rng());
    size_t at = 0;
    // Declared before the callbacks because pump captures it by reference; it is assigned only
    // after they have been handed to CreatePeerConnection.
    std::shared_ptr<PeerConnection> pc;

    auto pump = [&] {
      while (at < sent.size()) {
        size_t n = std::min<size_t>(64 * 1024, sent.size() - at);
        // When Send returns false, at stays where it is, so the same chunk is offered again on the
        // next low-buffer callback. Moving it first would leave a gap in the stream and change the
        // digest.
        if (!pc->Send(std::string_view(sent).substr(at, n))) return;
        at += n;
      }
    };
    PeerConnectionCallbacks callbacks;
    callbacks.on_open = pump;
    callbacks.on_buffered_amount_low = pump;
    callbacks.on_message = [&](std::string_view data, bool) {
      std::lock_guard lock(mutex);
      // No notification is sent for each message; the waiting loop looks at the size again at
      // least every 100 ms.
      received.append(data);
    };
    callbacks.on_close = [&](const std::string& reason) {
      {
        std::lock_guard lock(mutex);
        close_reason = reason;
      }
      changed.notify_all();
    };
    pc = (*loop)->CreatePeerConnection({}, callbacks);

    DescriptionWait our_offer;
    // Requested before the browser starts, so that the /our-offer handler can pick up the outcome
    // through our_offer.Get(). In the other row our_offer stays unused.
    if (mode == "answer") pc->CreateOffer(our_offer.Callback());
    std::string page = kPage;
    // 7 is the length of the marker "%BYTES%".
    page.replace(page.find("%BYTES%"), 7, std::to_string(kBytesEachWay));
    PageServer server([&](const std::string& method, const std::string& path, const std::string& body) -> std::string {
      if (path == "/") return page;
      if (path == "/our-offer") {
        auto sdp = our_offer.Get();
        return sdp.ok() ? *sdp : "";
      }
      if (path == "/offer") {
        // The wait object is local to this request, and Get is called before it goes out of scope.
        // The answer's text is the HTTP reply, which the page sets as its remote description.
        DescriptionWait answer;
        pc->AcceptOffer(body, answer.Callback());
        auto sdp = answer.Get();
        return sdp.ok() ? *sdp : "";
      }
      if (path == "/answer") {
        auto accepted = pc->AcceptAnswer(body);
        return accepted.ok() ? "ok" : accepted.error().Text();
      }
      if (path == "/result") {
        {
          std::lock_guard lock(mutex);
          result = body;
        }
        // Notifying after the lock is released lets the woken thread take the mutex at once.
        changed.notify_all();
      }
      return "";
    });
    ASSERT_GT(server.Port(), 0);

    // The process id and the mode keep parallel runs and the two rows from sharing a browser
    // profile.
    auto profile = std::filesystem::temp_directory_path() / ("brindlemo-chromium-" + std::to_string(::getpid()) + mode);
    std::filesystem::create_directories(profile);
    std::string log = profile.string() + ".log";
    {
      // The enclosing block ends the browser's lifetime before its profile folder and log are
      // deleted below.
      Chromium browser(*chromium, "http://127.0.0.1:" + std::to_string(server.Port()) + "/?mode=" + mode,
                       profile.string(), log);
      std::unique_lock lock(mutex);
      bool done = false;
      // 900 rounds of 100 ms bound the wait at about 90 seconds, while a browser that exits early
      // is noticed within a round.
      for (int i = 0; i < 900 && !done; ++i) {
        // Both conditions are needed: the page reports once it has handed its last bytes to the
        // channel, which can be before they arrive here.
        done = changed.wait_for(lock, 100ms, [&] { return !result.empty() && received.size() >= sent.size(); });
        if (!done && result.empty()) {
          // The mutex is released while the browser is queried, so that callbacks and page
          // requests are not held up meanwhile.
          lock.unlock();
          std::string exited = browser.Exited();
          lock.lock();
          ASSERT_EQ(exited, "") << "chromium could not run the page (" << exited << "):\n" << TailOfFile(log);
        }
      }
      ASSERT_TRUE(done) << "page result: " << result << ", our side received " << received.size()
                        << " bytes, closed: " << close_reason << "\nchromium log:\n"
                        << TailOfFile(log);
    }
    // With exceptions turned off, malformed text gives a discarded value, which the object check
    // below turns into a readable failure.
    auto report = nlohmann::json::parse(result, nullptr, false);
    ASSERT_TRUE(report.is_object()) << result;
    ASSERT_FALSE(report.contains("error")) << result;
    EXPECT_EQ(report["got"], kBytesEachWay);
    // The digests are compared crosswise: what the page received against what we sent, then the
    // reverse. This catches changed or reordered bytes that the count above would miss.
    EXPECT_EQ(report["received"], Sha256Hex(sent));
    EXPECT_EQ(report["sent"], Sha256Hex(received));
    auto stats = pc->Stats();
    // The totals must match exactly, so a chunk sent twice after a refused Send would show here.
    EXPECT_EQ(stats["D1"]["bytesReceived"], kBytesEachWay);
    EXPECT_EQ(stats["D1"]["bytesSent"], kBytesEachWay);
    pc->Close();
    // The callbacks use this row's locals: wait for the last one.
    std::unique_lock lock(mutex);
    // Waits for a non-empty reason, which on_close stores under the mutex before it notifies.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !close_reason.empty(); }));
    std::filesystem::remove_all(profile);
    std::filesystem::remove(log);
  }
}

}  // namespace
}  // namespace brindlemo::webrtc
