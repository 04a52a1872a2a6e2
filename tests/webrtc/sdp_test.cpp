/*
 * Checks ParseSdp and WriteSdp on descriptions of a data-channel connection. A description that
 * WriteSdp produced must parse back to the same fields, and an offer in Chromium's form must give
 * the expected values. The refused inputs, apart from the empty and the binary one, are that same
 * offer with one change, so the expected error text shows which check turned the input down.
 */
#include "webrtc/sdp.h"

#include <gtest/gtest.h>

namespace brindlemo::webrtc {
namespace {

// Thirty-two bytes in upper case. The offer below holds the same bytes in lower case, so comparing
// the two also checks that parsing normalises the case.
const std::string kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// What Chromium writes for a data-channel-only offer (one host candidate
// hidden behind an mDNS name, lower-case fingerprint at session level).
const std::string kChromiumOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:"
    "67:89\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 5b1c0f6e-3f1e-4f0e-9a7e-6b2d1c1e2f3a.local 54321 typ host generation 0\r\n"
    "a=ice-ufrag:Xy9z\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv12\r\n"
    "a=ice-options:trickle\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Port 5001 and size 262144 differ from the usual 5000 and the 64 KiB default, so a field that was
// lost and filled in again would show. The ufrag has 4 characters and the password 22, the
// shortest that ICE allows.
TEST(Sdp, RoundTripKeepsEveryField) {
  SessionDescription d;
  d.ice_ufrag = "uFrg";
  d.ice_pwd = "0123456789abcdefghij+/";
  d.fingerprint = kFingerprint;
  d.setup = DtlsSetup::Active;
  d.mid = "data";
  d.sctp_port = 5001;
  d.max_message_size = 262144;
  d.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",
                  "candidate:2 1 UDP 16777215 127.0.0.1 50000 typ relay raddr 0.0.0.0 rport 0"};
  auto parsed = ParseSdp(WriteSdp(d, 42));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->ice_ufrag, d.ice_ufrag);
  EXPECT_EQ(parsed->ice_pwd, d.ice_pwd);
  EXPECT_EQ(parsed->fingerprint, d.fingerprint);
  EXPECT_EQ(parsed->setup, DtlsSetup::Active);
  EXPECT_EQ(parsed->mid, "data");
  EXPECT_EQ(parsed->sctp_port, 5001);
  EXPECT_EQ(parsed->max_message_size, 262144u);
  EXPECT_EQ(parsed->candidates, d.candidates);
}

TEST(Sdp, ReadsChromiumOfferWithSessionLevelFingerprint) {
  auto d = ParseSdp(kChromiumOffer);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->fingerprint, kFingerprint);
  EXPECT_EQ(d->setup, DtlsSetup::ActPass);
  EXPECT_EQ(d->mid, "0");
  EXPECT_EQ(d->max_message_size, 262144u);
  ASSERT_EQ(d->candidates.size(), 1u);

  // Without a=max-message-size the peer takes 64 KiB; bare LF line ends work.
  std::string bare = kChromiumOffer;
  // This erases to the end of the text, which drops one attribute only because it is the offer's
  // last line.
  bare.erase(bare.find("a=max-message-size"));
  for (size_t at; (at = bare.find('\r')) != std::string::npos;) bare.erase(at, 1);
  d = ParseSdp(bare);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->max_message_size, kDefaultMaxMessageSize);
}

// Changes the first match only. If there is none, EXPECT_NE records it and replace throws
// std::out_of_range, so a case cannot pass on an unchanged offer.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The inputs with control bytes give their length explicitly: the binary one starts with a NUL and
// would otherwise become the empty string. The sha-1 case leaves 16 digest bytes, yet expects the
// complaint about the hash name.
TEST(Sdp, RefusesMalformedDescriptionsNamingTheField) {
  std::string manyCandidates = kChromiumOffer;
  // With the offer's own candidate this makes 71. The added lines come to 70 * 44 = 3080 bytes,
  // well below the limit on the whole text.
  for (int i = 0; i < 70; ++i) manyCandidates += "a=candidate:9 1 udp 1 127.0.0.1 9 typ host\r\n";
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"oversized", kChromiumOffer + std::string(kMaxSdpBytes, 'x'), "larger than 65536 bytes"},
      {"empty", "", "does not start with v=0"},
      {"binary", std::string("\x00\xff\x10", 3), "does not start with v=0"},
      {"no ufrag", Replace(kChromiumOffer, "a=ice-ufrag:Xy9z\r\n", ""), "missing ice-ufrag"},
      {"short ufrag", Replace(kChromiumOffer, "ice-ufrag:Xy9z", "ice-ufrag:Xy"), "ice-ufrag of 2 characters"},
      {"long pwd", Replace(kChromiumOffer, "ice-pwd:", "ice-pwd:" + std::string(300, 'a')), "ice-pwd of"},
      {"bad pwd char", Replace(kChromiumOffer, "ice-pwd:abc", "ice-pwd:a;c"), "ice-pwd has a bad character"},
      {"no fingerprint", Replace(kChromiumOffer, "a=fingerprint:", "a=x-fingerprint:"), "missing fingerprint"},
      {"sha-1 only", Replace(kChromiumOffer, "sha-256 ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:", "sha-1 "),
       "unsupported fingerprint hash sha-1"},
      {"short fingerprint", Replace(kChromiumOffer, "ab:cd:ef:01:23:", ""), "not 32 hex bytes"},
      {"bad setup", Replace(kChromiumOffer, "setup:actpass", "setup:both"), "bad setup"},
      {"bad port", Replace(kChromiumOffer, "sctp-port:5000", "sctp-port:70000"), "bad sctp-port"},
      {"bad size", Replace(kChromiumOffer, "max-message-size:262144", "max-message-size:-1"), "bad max-message-size"},
      {"no data section", Replace(kChromiumOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 RTP 0"),
       "no data-channel m-line"},
      {"too many candidates", manyCandidates, "more than 64 candidates"},
      {"long line", kChromiumOffer + "a=x:" + std::string(5000, 'y') + "\r\n", "longer than 4096 bytes"},
      {"control character", Replace(kChromiumOffer, "a=mid:0", std::string("a=mid:\x01", 7)), "control character"},
      {"not type=value", kChromiumOffer + "garbage\r\n", "not type=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseSdp(c.text);
    // A case that parses ends the whole test, since there is no error to read; a wrong error text
    // lets the remaining cases run.
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().Text().find(c.error), std::string::npos) << d.error().Text();
  }
}

}  // namespace
}  // namespace brindlemo::webrtc
