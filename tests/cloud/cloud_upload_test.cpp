/*
 * Checks the cloud push from its smallest parts up to the background task that retries it, and
 * then the readers that supply its pieces. A push first asks the store which pieces it holds, then
 * posts the metainfo and the pieces still lacking, so the HTTP tests queue their answers in that
 * order before they start it. Piece bytes follow from piece number and offset, which lets a
 * received body be checked without stored data. Time comes from fake clocks: a test waits until a
 * timer is armed before it advances the clock, or the step would be lost.
 */
#include "client/cloud/cloud_upload.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/share/share_info.h"
#include "cloud/cloud_support.h"
#include "cryptostorage/crypto_storage.h"
#include "cryptostorage/seed_torrent.h"
#include "support/fake_engine.h"
#include "support/fixture_http.h"

namespace brindlemo::client::testing {
namespace {

using brindlemo::testing::FakeTorrent;
using brindlemo::testing::FixtureHttpServer;
using brindlemo::testing::FixtureResponse;

// Encodes with the standard alphabet and padding, apart from the decoder under test. The single
// byte 0x40 becomes "QA==": its top six bits are 16, which is Q, and the two left over are zero,
// which is A.
std::string B64(const std::string& raw) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < raw.size(); i += 3) {
    // Going through uint8_t keeps bytes from 0x80 up from being sign-extended where char is
    // signed, which would set the bits of their neighbours.
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
  }
  if (raw.size() - i == 1) {
    uint32_t v = uint8_t(raw[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (raw.size() - i == 2) {
    // Two bytes left give 16 bits, hence three characters and one "=". For ff c0 that is "/8A=".
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// Reads four bytes at `at`, most significant first; all four must lie within the string.
uint32_t U32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

PieceReader PatternReader() {
  return [](torrentclient::Torrent&, int piece, std::span<char> out) -> Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = PieceByte(piece, static_cast<int64_t>(i));
    return Ok();
  };
}

// The tests treat this as opaque bytes. It is 59 bytes long, which the body sizes below build on.
const std::string kMeta = "d4:infod6:lengthi16484e4:name4:file12:piece lengthi16384eee";

// 3 pieces of 16,384 bytes, the last one of 100.
std::shared_ptr<FakeTorrent> ThreePieces() {
  // The total is 2 * 16384 + 100 = 32868 bytes.
  auto t = FakeTorrent::Make(1);
  t->SetInfo(3, 16384, 2 * 16384 + 100);
  t->SetMetaInfo(kMeta);
  return t;
}

// A record's length field is not kept, as the size of `bytes` stands for it.
struct Record {
  uint32_t index;
  std::string bytes;
};
// Splits a push body into its metainfo and piece records.
std::pair<std::string, std::vector<Record>> ParseBody(const std::string& body) {
  // With the 59-byte metainfo the first record head is at 63 and its data at 71. A full piece
  // there puts the next head at 16455, and 100 bytes of data from 16463 end the body at 16563.
  uint32_t l = U32(body, 0);
  std::string meta = body.substr(4, l);
  std::vector<Record> recs;
  for (size_t pos = 4 + l; pos < body.size();) {
    Record r{U32(body, pos), ""};
    uint32_t p = U32(body, pos + 4);
    // substr stops at the end of the body, so a cut-off last piece shows up as too few bytes in
    // the comparison.
    r.bytes = body.substr(pos + 8, p);
    recs.push_back(r);
    pos += 8 + p;
  }
  return {meta, recs};
}

// Ten pieces need exactly two bytes, with piece 0 in the top bit of the first. In 00 7f the second
// byte has piece 8 clear and piece 9 set, and its other six bits stand for no piece. One or three
// bytes are refused, while an empty text means that the store holds nothing.
TEST(CloudUploadBitfield, DecodesTheStoresPieceBitfield) {
  struct Case {
    std::string text;
    std::vector<int> held;  // -1: error
  } cases[] = {
      {"", {}},
      {B64(std::string("\xff\xc0", 2)), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {B64(std::string("\x80\x00", 2)), {0}},
      {B64(std::string("\x00\x7f", 2)), {9}},  // spare bits after piece 9 are ignored
      {B64("\xff"), {-1}},
      {B64("\xff\xff\xff"), {-1}},
      {"not base64!", {-1}},
      {"gA", {-1}},  // padding left out
  };
  for (const auto& c : cases) {
    auto got = DecodeProgressBitfield(c.text, 10);
    // A list starting with -1 marks a case that has to fail. The loop then moves on, since a
    // failed result has no bitfield to read.
    if (!c.held.empty() && c.held[0] == -1) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Text(), "invalid progress bitfield");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) {
      if ((*got)[i]) held.push_back(i);
    }
    EXPECT_EQ(held, c.held) << c.text;
  }
}

// The wait is 10 s * 2^(n - 1), so attempt 3 gives 40 s. For attempt 64 the doubled value would
// not fit in 64 bits, and the answer has to be zero instead of a wrapped number.
TEST(CloudUploadBackoff, DoublesFromTenSeconds) {
  EXPECT_EQ(cloudUploadBackoff(1), std::chrono::seconds(10));
  EXPECT_EQ(cloudUploadBackoff(2), std::chrono::seconds(20));
  EXPECT_EQ(cloudUploadBackoff(3), std::chrono::seconds(40));
  EXPECT_EQ(cloudUploadBackoff(64), std::chrono::seconds(0));
}

TEST(CloudUploadBody, FramesOnlyTheMissingPiecesBigEndian) {
  auto t = ThreePieces();
  std::string body;
  ASSERT_TRUE(writeUploadBody(
                  [&](std::span<const char> s) {
                    // The body must arrive in slices no larger than kCloudUploadSlice; the sink
                    // joins them again, so where the cuts fall does not matter to the later
                    // checks.
                    EXPECT_LE(s.size(), kCloudUploadSlice);
                    body.append(s.data(), s.size());
                    return Ok();
                  },
                  kMeta, *t, {0, 2}, PatternReader())
                  .ok());
  // 4 + 59 + 16392 + 108 = 16563 bytes. Piece 1 is not asked for and must leave no trace, not even
  // an empty record.
  EXPECT_EQ(body.size(), 4 + kMeta.size() + (8 + 16384) + (8 + 100));
  auto [meta, recs] = ParseBody(body);
  EXPECT_EQ(meta, kMeta);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].index, 0u);
  EXPECT_EQ(recs[0].bytes, PieceBytes(0, 16384));
  EXPECT_EQ(recs[1].index, 2u);
  EXPECT_EQ(recs[1].bytes, PieceBytes(2, 100));
  // Head of piece 2: index 2, length 100, both big-endian.
  EXPECT_EQ(body.substr(4 + kMeta.size() + 8 + 16384, 8), std::string("\0\0\0\x02\0\0\0\x64", 8));

  // Nothing missing: the length and the metainfo alone.
  std::string small;
  ASSERT_TRUE(writeUploadBody([&](std::span<const char> s) { small.append(s.data(), s.size()); return Ok(); }, kMeta,
                              *t, {}, PatternReader())
                  .ok());
  EXPECT_EQ(small.size(), 4 + kMeta.size());
}

TEST(CloudUploadBody, UnreadablePieceNamesIt) {
  auto t = ThreePieces();
  // Fails without filling the span. The writer has to pass the reader's text on behind the number
  // of the piece it was reading.
  auto failing = [](torrentclient::Torrent&, int, std::span<char>) -> Status { return Error("disk gone"); };
  auto st = writeUploadBody([](std::span<const char>) { return Ok(); }, kMeta, *t, {1}, failing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "reading piece 1: disk gone");
}

TEST(CloudUploadPush, AsksProgressThenPushesWhatTheStoreLacks) {
  FixtureHttpServer server;
  // 0x40 is 01000000 in binary, so the store holds piece 1 and the push must send pieces 0 and 2.
  server.Enqueue({200, "", {}, R"({"have":1,"bitfield":")" + B64("\x40") + R"("})"});
  server.Enqueue({200, "", {}, R"({"have":3,"complete":true})"});
  auto t = ThreePieces();
  // Starting at 5 shows that the push adds to the counter and does not overwrite it: 5 + 16563 =
  // 16568 at the end.
  std::atomic<int64_t> counter{5};
  FakeClock clock;
  auto r = pushTorrentOverHTTP(Context::Background(), NewCloudUploadHttpClient(), server.Url() + "/up/abc",
                               "abc 123", "tok-secret", *t, counter, PatternReader(), clock);
  ASSERT_TRUE(r.status.ok()) << r.status.error().Text();
  const int64_t bodyLen = 4 + kMeta.size() + (8 + 16384) + (8 + 100);
  EXPECT_EQ(r.sent, bodyLen);
  EXPECT_EQ(counter.load(), 5 + bodyLen);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "GET");
  // The space in "abc 123" has to be form-encoded as "+" in both request targets.
  EXPECT_EQ(reqs[0].Target, "/up/abc/progress?num_pieces=3&share_url=abc+123");
  EXPECT_EQ(reqs[0].Headers.find("Authorization")->second, "Bearer tok-secret");
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[1].Target, "/up/abc?share_url=abc+123");
  EXPECT_EQ(reqs[1].Headers.find("Authorization")->second, "Bearer tok-secret");
  EXPECT_EQ(reqs[1].Headers.find("Content-Type")->second, "application/octet-stream");
  // The length is declared exactly, so it must be worked out from the missing pieces before the
  // body is streamed.
  EXPECT_EQ(reqs[1].Headers.find("Content-Length")->second, std::to_string(bodyLen));
  auto [meta, recs] = ParseBody(reqs[1].Body);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].index, 0u);
  EXPECT_EQ(recs[1].index, 2u);
  EXPECT_EQ(recs[1].bytes, PieceBytes(2, 100));
}

TEST(CloudUploadPush, ErrorAnswersFailTheAttemptWithTheirText) {
  // 0xe0 sets the top three bits, so all three pieces are held and the POST carries the metainfo
  // alone. Its answer still decides the outcome: "complete":false fails the attempt although
  // nothing was left to send. "AAAA" in the case below decodes to three bytes where three pieces
  // need one.
  const std::string fullBitfield = R"({"bitfield":")" + B64(std::string("\xe0", 1)) + R"("})";
  struct Case {
    std::vector<FixtureResponse> answers;
    std::string error;  // whole text, or a prefix ending in "*"
  } cases[] = {
      {{{503, "", {}, " busy \n"}}, "progress: cloud answered 503 Service Unavailable: busy"},
      {{{200, "", {}, R"({"bitfield":"AAAA"})"}}, "progress: invalid progress bitfield"},
      {{{200, "", {}, fullBitfield}, {200, "", {}, R"({"have":2,"complete":false})"}}, "cloud holds 2/3 pieces"},
      {{{200, "", {}, fullBitfield}, {500, "", {}, "\n  oops  \n"}}, "cloud answered 500 Internal Server Error: oops"},
      {{{200, "", {}, fullBitfield}, {200, "", {}, "not json"}}, "unreadable cloud response: *"},
  };
  for (const auto& c : cases) {
    FixtureHttpServer server;
    for (const auto& a : c.answers) server.Enqueue(a);
    auto t = ThreePieces();
    std::atomic<int64_t> counter{0};
    FakeClock clock;
    auto r = pushTorrentOverHTTP(Context::Background(), NewCloudUploadHttpClient(), server.Url() + "/up", "abc",
                                 "tok", *t, counter, PatternReader(), clock);
    ASSERT_FALSE(r.status.ok()) << c.error;
    const std::string text = r.status.error().Text();
    // Only the start of this message is fixed by the test, so the star is cut off and the rest
    // goes unchecked.
    if (c.error.back() == '*') {
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

TEST(CloudUploadPush, AStoreThatStopsReadingStallsTheAttempt) {
  // The one scripted answer serves the progress query. The connection that carries the body is
  // accepted but never read, so the push can send only until the buffers are full.
  SilentServer server(1, R"({"bitfield":""})");
  auto t = FakeTorrent::Make(2);
  // 64 pieces of 1 MiB: far more than the socket buffers hold.
  t->SetInfo(64, 1 << 20, int64_t{64} << 20);
  t->SetMetaInfo(kMeta);
  std::atomic<int64_t> counter{0};
  FakeClock clock;
  PushResult r;
  Notification done;
  // The push blocks until the clock moves, so it needs a thread of its own. `r` belongs to that
  // thread until the join below.
  std::thread push([&] {
    r = pushTorrentOverHTTP(Context::Background(), NewCloudUploadHttpClient(), server.Url() + "/up", "abc", "tok",
                            *t, counter, PatternReader(), clock);
    done.Fire();
  });
  // Move time only once the body is flowing: the progress look-up before it
  // runs on the same clock with its own time limit.
  for (int i = 0; i < 1000 && counter.load() == 0 && !done.HasFired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The store takes nothing more once its buffers are full; each step past
  // the limit since the last byte taken ends the attempt.
  for (int i = 0; i < 200 && !done.HasFired(); ++i) {
    // One step may not be enough, because a byte accepted late restarts the limit. Each round
    // therefore advances by a full limit and gives the push 20 ms of real time to react, for 200
    // rounds at most.
    clock.Advance(kCloudUploadStallLimit);
    WaitAnyFor({&done}, std::chrono::milliseconds(20));
  }
  push.join();
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Text(), "cloud HTTP upload stalled");
  // A stalled attempt still reports what it sent: more than nothing, but less than the full 64 MiB
  // of pieces.
  EXPECT_GT(r.sent, 0);
  EXPECT_LT(r.sent, int64_t{64} << 20);
}

TEST(CloudUploadStallTimer, FiresOnlyAfterAFullQuietLimit) {
  FakeClock clock;
  auto ctx = Context::WithCancel(Context::Background());
  // The quiet time counts from the last Reset. After 119 s, a Reset and 119 s more, the context is
  // still live although 238 s have passed; one further second completes 120 quiet seconds and
  // cancels it.
  StallTimer timer(clock, std::chrono::seconds(120), ctx, Error("stalled"));
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::seconds(119));
  timer.Reset();  // a slow but steady store
  clock.Advance(std::chrono::seconds(119));
  EXPECT_FALSE(ctx->IsDone());
  // A timer has to be pending before the last step, or the final second could pass with nothing
  // armed to fire.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitAnyFor({&ctx->Done()}, std::chrono::seconds(5)) == 0);
  // The context must end with the error given to the timer, so the caller can tell a stall from
  // another cancellation.
  EXPECT_EQ(ctx->Err()->Text(), "stalled");
}

// ---- The push task ----

class CloudUploadTask : public CloudShareFixture {
 protected:
  // Builds an uploader on the fake clock, with pattern bytes for pieces and a hand-over that is
  // recorded instead of sent. The callbacks use the fixture through `this`, so the uploader must
  // not outlive it; each test keeps it in a local variable for that reason.
  std::unique_ptr<CloudUploader> MakeUploader() {
    CloudUploadConfig cfg;
    cfg.clock = &pushClock;
    cfg.OpenPieces = [](const std::shared_ptr<ShareInfo>&, torrentclient::Torrent&) -> Result<PieceReader> {
      return PatternReader();
    };
    cfg.PublishMagnetLink = [this](const std::string& shareUrl, const std::string& magnet, const std::string& token) {
      // The hand-over can run on the push's thread while the test reads the list, hence the lock
      // here and in Handovers().
      std::lock_guard lock(mu);
      handovers.push_back(shareUrl + " " + magnet + " " + token);
      return handoverError ? Status(*handoverError) : Status(Ok());
    };
    return std::make_unique<CloudUploader>(std::move(cfg));
  }
  std::vector<std::string> Handovers() {
    std::lock_guard lock(mu);
    return handovers;
  }
  std::mutex mu;
  std::vector<std::string> handovers;
  // When empty, the hand-over succeeds. A test that sets it does so before the push starts.
  std::optional<Error> handoverError;
  // The push's own clock: the share's tasks arm timers on the fixture's.
  FakeClock pushClock;
};

TEST_F(CloudUploadTask, NoPushWithoutTokenOrEndpointOrWhileOneRuns) {
  FixtureHttpServer server;
  auto uploader = MakeUploader();
  auto download = MakeShare("", server.Url() + "/up");
  auto noEndpoint = MakeShare("tok", "");
  for (auto& s : {download, noEndpoint}) {
    s->Start();
    uploader->ResumeCloudHTTPUpload(s);
    // Read straight after the call with no waiting, so a refused share must not raise the flag
    // even briefly.
    EXPECT_FALSE(s->CloudPushRunning().load());
  }
  auto share = MakeShare("tok", server.Url() + "/up");
  share->Start();  // no torrent yet: the task waits
  uploader->ResumeCloudHTTPUpload(share);
  EXPECT_TRUE(share->CloudPushRunning().load());
  uploader->ResumeCloudHTTPUpload(share);  // a second one starts nothing
  // Stopping must end the wait for a torrent. The flag then drops, no request has been made, and
  // the endpoint is kept.
  share->Stop();
  ASSERT_TRUE(uploader->Idle(std::chrono::seconds(5)));
  EXPECT_FALSE(share->CloudPushRunning().load());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(share->GetHTTPUploadEndpoint(), server.Url() + "/up");
}

TEST_F(CloudUploadTask, SuccessClearsTheEndpointAndSaves) {
  FixtureHttpServer server;
  server.Enqueue({200, "", {}, R"({"bitfield":""})"});
  server.Enqueue({200, "", {}, R"({"have":3,"complete":true})"});
  auto uploader = MakeUploader();
  auto share = MakeShare("tok-SECRET-1", server.Url() + "/up");
  share->Start();
  share->SetTorrent(ThreePieces());
  uploader->ResumeCloudHTTPUpload(share);
  // An emptied endpoint is the first visible sign of success. Idle() then waits for the task
  // itself to end before the log is examined.
  ASSERT_TRUE(Eventually([&] { return share->GetHTTPUploadEndpoint().empty(); }));
  ASSERT_TRUE(uploader->Idle(std::chrono::seconds(5)));
  // The empty bitfield means all three pieces go out: 4 + 59 + 24 + 32868 = 32955 bytes. The time
  // reads 0.0s because nothing advances pushClock.
  EXPECT_EQ(hook->Count("cloud HTTP upload: complete, " + std::to_string(4 + kMeta.size() + 3 * 8 + 2 * 16384 + 100) +
                        " bytes sent in 0.0s"),
            1u)
      << hook->All();
  EXPECT_EQ(share->HttpUpBytes().load(), int64_t(4 + kMeta.size() + 3 * 8 + 2 * 16384 + 100));
  // The save may come after the task has ended, so it is polled for.
  EXPECT_TRUE(Eventually([&] { return store.Count() > 0; }));
  EXPECT_TRUE(Handovers().empty());
  EXPECT_EQ(hook->All().find("tok-SECRET-1"), std::string::npos);
}

TEST_F(CloudUploadTask, RetriesTenTwentyFortySecondsApartThenHandsOver) {
  FixtureHttpServer server;
  // The answer repeats the token, as a store might echo it, so that the log check at the end has
  // something to catch.
  server.SetDefault({503, "", {}, "try later tok-SECRET-2"});
  auto uploader = MakeUploader();
  auto share = MakeShare("tok-SECRET-2", server.Url() + "/up");
  share->Start();
  share->SetTorrent(ThreePieces());
  uploader->ResumeCloudHTTPUpload(share);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(Eventually([&] { return hook->Count("attempt " + std::to_string(k) + "/4 failed after 0 bytes") == 1; }))
        << hook->All();
    // The log line can appear before the back-off timer is armed. Advancing the clock between the
    // two would leave the wait at its full length.
    ASSERT_TRUE(pushClock.AwaitTimers(1));
    // 5 << k gives 10, 20 and 40 seconds for k = 1, 2 and 3.
    const auto wait = std::chrono::seconds(5 << k);
    // One millisecond short of the wait, the timer must still be pending and the request count
    // unchanged; the last millisecond then releases the next attempt.
    pushClock.Advance(wait - std::chrono::milliseconds(1));
    EXPECT_EQ(pushClock.PendingTimers(), 1u) << "attempt " << k + 1 << " started early";
    EXPECT_EQ(server.Requests().size(), size_t(k));
    pushClock.Advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(uploader->Idle(std::chrono::seconds(5)));
  EXPECT_EQ(server.Requests().size(), 4u);  // four progress queries, nothing pushed
  EXPECT_EQ(hook->Count("cloud HTTP upload: attempt 4/4 failed after 0 bytes: progress: cloud answered 503"), 1u);
  EXPECT_EQ(hook->Count("cloud HTTP upload: giving up (progress: cloud answered 503 Service Unavailable: try later "),
            1u)
      << hook->All();
  EXPECT_EQ(Handovers(), std::vector<std::string>{"abc123 magnet:?xt=urn:btih:0000000000000000000000000000000000000000 "
                                                  "tok-SECRET-2"});
  // The endpoint is cleared here although the push failed, because the hand-over succeeded and no
  // further push is wanted.
  EXPECT_TRUE(share->GetHTTPUploadEndpoint().empty());
  // The token the store echoed never reaches a log line.
  EXPECT_EQ(hook->All().find("tok-SECRET-2"), std::string::npos) << hook->All();
}

TEST_F(CloudUploadTask, FailedHandOverKeepsTheEndpointForTheNextStart) {
  FixtureHttpServer server;
  server.SetDefault({503, "", {}, ""});
  // Makes the hand-over fail as well once the four attempts are used up. The endpoint then has to
  // stay, as it is what a later push would start from.
  handoverError = Error("service down");
  auto uploader = MakeUploader();
  auto share = MakeShare("tok", server.Url() + "/up");
  share->Start();
  share->SetTorrent(ThreePieces());
  uploader->ResumeCloudHTTPUpload(share);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(Eventually([&] { return hook->Count("attempt " + std::to_string(k) + "/4 failed") == 1; }));
    ASSERT_TRUE(pushClock.AwaitTimers(1));
    pushClock.Advance(std::chrono::seconds(5 << k));
  }
  ASSERT_TRUE(uploader->Idle(std::chrono::seconds(5)));
  EXPECT_EQ(hook->Count("error cloud HTTP upload: could not start the cloud pull: service down"), 1u) << hook->All();
  EXPECT_EQ(share->GetHTTPUploadEndpoint(), server.Url() + "/up");
}

TEST_F(CloudUploadTask, StopDuringTheBackOffEndsQuietly) {
  FixtureHttpServer server;
  server.SetDefault({503, "", {}, ""});
  auto uploader = MakeUploader();
  auto share = MakeShare("tok", server.Url() + "/up");
  share->Start();
  share->SetTorrent(ThreePieces());
  uploader->ResumeCloudHTTPUpload(share);
  ASSERT_TRUE(Eventually([&] { return hook->Count("attempt 1/4 failed") == 1; }));
  ASSERT_TRUE(pushClock.AwaitTimers(1));
  // The clock is not advanced after this, so the task can become idle only if the stop itself
  // breaks the back-off. It must end without a fifth outcome: no message about giving up, no
  // hand-over and no second request.
  share->Stop();
  ASSERT_TRUE(uploader->Idle(std::chrono::seconds(5)));
  EXPECT_EQ(hook->Count("giving up"), 0u);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(share->GetHTTPUploadEndpoint(), server.Url() + "/up");
  EXPECT_TRUE(Handovers().empty());
}

}  // namespace
}  // namespace brindlemo::client::testing

namespace brindlemo::client::testing {
namespace {

// Pieces read from plain files follow the torrent's file layout across
// file boundaries.
TEST(CloudUploadPieces, PlainFilesAreReadAcrossFileBoundaries) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/br-cloud-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  std::filesystem::create_directories(base + "/pack/sub");
  // Together 50000 bytes, with the file boundary inside piece 1: that piece takes the last 3616
  // bytes of a.bin and the first 12768 of b.bin.
  std::string a(20000, '\0'), b(30000, '\0');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 13);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + 1);
  std::ofstream(base + "/pack/a.bin", std::ios::binary) << a;
  std::ofstream(base + "/pack/sub/b.bin", std::ios::binary) << b;
  const std::string hashes(20 * 4, 'h');
  // Each path is a list of components below the torrent's name, so b.bin is expected at
  // pack/sub/b.bin under the base directory. The 80 hash bytes are filler, as this test compares
  // contents directly.
  const std::string meta = "d4:infod5:filesld6:lengthi20000e4:pathl5:a.bineed6:lengthi30000e4:pathl3:sub5:b.bineee"
                           "4:name4:pack12:piece lengthi16384e6:pieces80:" +
                           hashes + "ee";
  auto t = FakeTorrent::Make(9);
  t->SetInfo(4, 16384, 50000);
  t->SetMetaInfo(meta);
  auto reader = OpenTorrentPieces(torrentclient::FileStorage{base}, *t);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  // A torrent numbers its bytes through the files in list order, so joining them gives the
  // expected data for each piece.
  const std::string all = a + b;
  for (int piece = 0; piece < 4; ++piece) {
    // The last piece holds 50000 - 49152 = 848 bytes.
    const size_t size = piece < 3 ? 16384 : 50000 - 3 * 16384;
    std::string out(size, '\0');
    auto st = (*reader)(*t, piece, std::span<char>(out.data(), out.size()));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(out, all.substr(static_cast<size_t>(piece) * 16384, size)) << piece;
  }
  // Piece 2 starts at byte 32768 and lies wholly in b.bin. The reader was opened while that file
  // existed, so the loss has to surface on the read, and as a not-exist error.
  std::filesystem::remove(base + "/pack/sub/b.bin");
  std::string out(16384, '\0');
  auto missing = (*reader)(*t, 2, std::span<char>(out.data(), out.size()));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace brindlemo::client::testing

namespace brindlemo::client::testing {
namespace {

// Pieces are regenerated from the plaintext and never marked: the store
// only has to exist.
class NoCompletion : public torrentclient::PieceCompletionStore {
 public:
  Result<Completion> Get(const torrentclient::InfoHash&, int) override { return Completion{}; }
  Status Set(const torrentclient::InfoHash&, int, bool) override { return Ok(); }
  // Returns n entries, all false, so the result has the expected length while no piece counts as
  // complete.
  Result<std::vector<bool>> CompletePieces(const torrentclient::InfoHash&, int n) override {
    return std::vector<bool>(static_cast<size_t>(n));
  }
  Status Forget(const torrentclient::InfoHash&) override { return Ok(); }
  Status Close() override { return Ok(); }
};

// Returns the 20 raw digest bytes, not hex, as a torrent's piece hashes are stored in that form.
std::string Sha1Of(std::span<const char> data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// An encrypted share as its uploader seeds it: the seed built from the
// file, and storages over the plaintext opened read-only with the secrets
// the build made, as the share host opens one for the engine and another
// for the push.
class CloudUploadCryptoPieces : public ::testing::Test {
 protected:
  static constexpr int64_t kPieceLength = 16384;

  void SetUp() override {
    char tmpl[] = "/tmp/br-cloud-enc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/secret.bin";
    plain.resize(3 * 16000 + 123);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 29 + 3);
    std::ofstream(path, std::ios::binary) << plain;
    // Yields the key, the nonce and the info bytes that the storages below have to share.
    auto built = cryptostorage::BuildSeedTorrentWithKey(path, "secret.bin", "", kPieceLength, nullptr, std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error().Text();
    seed = *built;
    const std::string info(seed.InfoBytes.begin(), seed.InfoBytes.end());
    auto hashes = cryptostorage::PieceHashesFromMetainfo(seed.InfoBytes);
    ASSERT_TRUE(hashes.ok()) << hashes.error().Text();
    pieceHashes = *hashes;
    torrent = std::make_shared<FakeTorrent>(
        torrentclient::InfoHash::FromBytes(
            std::string_view(reinterpret_cast<const char*>(seed.InfoHash.data()), seed.InfoHash.size())),
        "secret.bin");
    // The geometry comes from the encrypted length, since the pieces are cut from the ciphertext
    // and not from the file on disk.
    torrent->SetInfo(static_cast<int>(seed.NumPieces), static_cast<int>(kPieceLength), seed.CipherLen);
    // The info bytes are embedded unchanged: the info hash is taken over exactly these bytes, and
    // encoding them anew could alter it.
    torrent->SetMetaInfo("d4:info" + info + "e");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Each call makes a separate storage over the same file. Key, base nonce and piece 0 slot must
  // be those of the build, or the regenerated ciphertext would not match the piece hashes.
  std::shared_ptr<torrentclient::StorageClient> Storage() {
    cryptostorage::Config cfg;
    cfg.Key = seed.Key;
    cfg.PlaintextPath = path;
    cfg.PieceCompletion = completion;
    cfg.BaseNonce = seed.BaseNonce;
    cfg.Piece0Slot = seed.Piece0Slot;
    cfg.ReadOnlyPlaintext = true;
    cfg.PieceHashes = pieceHashes;
    auto made = cryptostorage::New(std::move(cfg));
    EXPECT_TRUE(made.ok()) << made.error().Text();
    // A failure is noted and null returned, as an ASSERT cannot be used in a function with a
    // return value.
    return made.ok() ? std::shared_ptr<torrentclient::StorageClient>(*made) : nullptr;
  }

  // The last piece is what remains of the ciphertext after NumPieces - 1 full ones.
  int64_t PieceSize(int piece) const {
    return piece < seed.NumPieces - 1 ? kPieceLength : seed.CipherLen - kPieceLength * (seed.NumPieces - 1);
  }

  std::string dir, path, plain;
  cryptostorage::SeedTorrent seed;
  cryptostorage::Bytes pieceHashes;
  std::shared_ptr<FakeTorrent> torrent;
  std::shared_ptr<NoCompletion> completion = std::make_shared<NoCompletion>();
};

TEST_F(CloudUploadCryptoPieces, EveryPieceMatchesTheTorrentsHash) {
  // These two guard the test's own setup: without several pieces and a short last one, the loop
  // below would miss the cases it is meant to cover.
  ASSERT_GE(seed.NumPieces, 3);
  ASSERT_NE(seed.CipherLen % kPieceLength, 0) << "the last piece should be a short one";
  // The engine's own storage of the share stays open during the push.
  auto engineStorage = Storage();
  auto engineSide = engineStorage->OpenTorrent(torrentclient::TorrentGeometry{
      torrent->GetInfoHash(), "secret.bin", static_cast<int>(kPieceLength), static_cast<int>(seed.NumPieces),
      seed.CipherLen, {}});
  ASSERT_TRUE(engineSide.ok()) << engineSide.error().Text();
  {
    // The inner scope ends the reader's life before the engine's storage is read again further
    // down.
    auto reader = OpenTorrentPieces(torrentclient::StorageChoice(Storage()), *torrent);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    for (int piece = 0; piece < seed.NumPieces; ++piece) {
      std::string out(static_cast<size_t>(PieceSize(piece)), '\0');
      auto st = (*reader)(*torrent, piece, std::span<char>(out.data(), out.size()));
      ASSERT_TRUE(st.ok()) << piece << ": " << st.error().Text();
      // The hashes lie end to end, 20 bytes each, so those of piece 2 start at byte 40.
      EXPECT_EQ(Sha1Of(out), std::string(reinterpret_cast<const char*>(pieceHashes.data()) + 20 * piece, 20))
          << "piece " << piece;
      EXPECT_EQ(out.find(plain.substr(0, 64)), std::string::npos) << "plaintext in piece " << piece;
    }
  }
  // Dropping the push's reader closed its storage only: the engine's still
  // serves, and the uploader's file is as it was.
  std::string again(static_cast<size_t>(PieceSize(1)), '\0');
  auto n = (*engineSide)->ReadAt(1, 0, std::span<char>(again.data(), again.size()));
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, again.size());
  EXPECT_EQ(Sha1Of(again), std::string(reinterpret_cast<const char*>(pieceHashes.data()) + 20, 20));
  std::ifstream in(path, std::ios::binary);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 48123 bytes of binary data.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == plain);
}

TEST_F(CloudUploadCryptoPieces, AVanishedFileIsNotExistAndIsNotRecreated) {
  // The file goes before the storage is made. Making the storage must still succeed; the not-exist
  // error has to come from opening the pieces, and the attempt must not leave an empty file
  // behind.
  std::filesystem::remove(path);
  auto reader = OpenTorrentPieces(torrentclient::StorageChoice(Storage()), *torrent);
  ASSERT_FALSE(reader.ok());
  EXPECT_TRUE(IsNotExist(reader.error())) << reader.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace brindlemo::client::testing
