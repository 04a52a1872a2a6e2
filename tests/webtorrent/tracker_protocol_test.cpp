/*
 * Checks the JSON messages exchanged with a WebSocket tracker in both directions. Binary ids
 * travel as strings in which each byte is one code point from U+0000 to U+00FF, so the first test
 * settles that mapping and the later ones rely on it. Encoded messages are parsed back with a JSON
 * library and compared field by field. Decoded ones are written by hand, so encoder and decoder
 * are not tested against each other. The last test holds inputs that the decoder has to refuse.
 */
#include "webtorrent/tracker_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindlemo::webtorrent {
namespace {

// An id of the full length made of one repeated byte, so that a mixed-up field shows as the wrong
// letter.
std::string Id(char fill) { return std::string(kIdLength, fill); }

TEST(TrackerProtocol, BinaryIdsSurviveEveryByteValue) {
  // A string with all 256 byte values includes NUL, which would cut a C string short, and the
  // bytes from 0x80 up, which take two bytes each in UTF-8.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto back = CodePointsToBytes(BytesToCodePoints(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  // U+0100 and an overlong form of '/' are not bytes.
  EXPECT_FALSE(CodePointsToBytes("\xC4\x80").has_value());
  EXPECT_FALSE(CodePointsToBytes("\xC0\xAF").has_value());
  // The byte 0x01 must keep its leading zero, and 0xff must not be sign-extended where char is
  // signed.
  EXPECT_EQ(LowerHex("\x01\xAB\xff"), "01abff");
}

TEST(TrackerProtocol, AnnounceCarriesCountersAndOffers) {
  // The three counters differ, so two swapped fields cannot pass. The info hash and the offer id
  // use bytes outside printable ASCII, to show that they go through the code point mapping.
  AnnounceRequest req{Id('\xff'), Id('p'), 10, 20, 30, "started", {{Id('\x01'), "v=0 sdp"}}};
  auto msg = nlohmann::json::parse(EncodeAnnounce(req));
  EXPECT_EQ(msg["action"], "announce");
  EXPECT_EQ(CodePointsToBytes(msg["info_hash"].get<std::string>()), Id('\xff'));
  // numwant follows the number of offers, here one.
  EXPECT_EQ(msg["numwant"], 1);
  EXPECT_EQ(msg["uploaded"], 10);
  EXPECT_EQ(msg["downloaded"], 20);
  EXPECT_EQ(msg["left"], 30);
  EXPECT_EQ(msg["event"], "started");
  EXPECT_EQ(msg["offers"][0]["offer"]["type"], "offer");
  EXPECT_EQ(msg["offers"][0]["offer"]["sdp"], "v=0 sdp");
  EXPECT_EQ(CodePointsToBytes(msg["offers"][0]["offer_id"].get<std::string>()), Id('\x01'));

  // With no event and no offers, the keys must be absent, not present with an empty value.
  req.event.clear();
  req.offers.clear();
  msg = nlohmann::json::parse(EncodeAnnounce(req));
  EXPECT_FALSE(msg.contains("event"));
  EXPECT_FALSE(msg.contains("offers"));

  // These ids are plain ASCII, which the code point mapping leaves unchanged, so they can be
  // compared without decoding.
  msg = nlohmann::json::parse(EncodeAnswer(Id('i'), Id('p'), Id('q'), Id('o'), "v=0 ans"));
  EXPECT_EQ(msg["to_peer_id"], Id('q'));
  EXPECT_EQ(msg["offer_id"], Id('o'));
  EXPECT_EQ(msg["answer"]["type"], "answer");
  EXPECT_EQ(msg["answer"]["sdp"], "v=0 ans");
}

TEST(TrackerProtocol, DecodesRelayedOfferAnswerAndInterval) {
  auto offer = DecodeTrackerMessage(R"({"action":"announce","info_hash":"iiiiiiiiiiiiiiiiiiii","peer_id":")" +
                                    std::string("\\u00ff") + std::string(19, 'p') +
                                    R"(","offer_id":"oooooooooooooooooooo",)"
                                    R"("offer":{"type":"offer","sdp":"v=0"},"interval":120})");
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  EXPECT_EQ(offer->info_hash, Id('i'));
  EXPECT_EQ(offer->interval, 120);
  ASSERT_TRUE(offer->offer.has_value());
  EXPECT_EQ(offer->offer->peer_id, "\xff" + std::string(19, 'p'));
  EXPECT_EQ(offer->offer->offer_id, Id('o'));
  EXPECT_EQ(offer->offer->sdp, "v=0");
  EXPECT_FALSE(offer->answer.has_value());

  auto answer = DecodeTrackerMessage(R"({"action":"announce","info_hash":"iiiiiiiiiiiiiiiiiiii","peer_id":)"
                                     R"("pppppppppppppppppppp","offer_id":"oooooooooooooooooooo",)"
                                     R"("answer":{"type":"answer","sdp":"v=0"}})");
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_TRUE(answer->answer.has_value());

  // A failure message has neither action nor info hash and still decodes as ok. The caller finds
  // the refusal in failure_reason, so ok() alone does not mean that the announce was accepted.
  auto failure = DecodeTrackerMessage(R"({"failure reason":"invalid info hash"})");
  ASSERT_TRUE(failure.ok());
  EXPECT_EQ(failure->failure_reason, "invalid info hash");
}

TEST(TrackerProtocol, RefusesMalformedMessages) {
  // Valid fragments shared by the cases below, so that a row can spoil one part of an otherwise
  // well-formed message.
  const std::string ih = R"("info_hash":"iiiiiiiiiiiiiiiiiiii")";
  const std::string peer = R"("peer_id":"pppppppppppppppppppp")";
  const std::string oid = R"("offer_id":"oooooooooooooooooooo")";
  const std::string offer = R"("offer":{"type":"offer","sdp":"v=0"})";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "announce"},
      {"trailing comma", R"({"action":"announce",)" + ih + ",}"},
      {"comment", R"({"action":"announce",)" + ih + "/* x */}"},
      {"array", "[1,2]"},
      {"invalid UTF-8", "{\"action\":\"announce\",\"info_hash\":\"\xff\xfe\"}"},
      {"unknown action", R"({"action":"scrape",)" + ih + "}"},
      {"no action", "{" + ih + "}"},
      {"short info hash", R"({"action":"announce","info_hash":"iiii"})"},
      {"long info hash", R"({"action":"announce","info_hash":"iiiiiiiiiiiiiiiiiiiii"})"},
      {"info hash above U+00FF", R"({"action":"announce","info_hash":"\u0100iiiiiiiiiiiiiiiiiii"})"},
      {"info hash not a string", R"({"action":"announce","info_hash":5})"},
      {"short offer id", R"({"action":"announce",)" + ih + "," + peer + R"(,"offer_id":"oo",)" + offer + "}"},
      {"no peer id", R"({"action":"announce",)" + ih + "," + oid + "," + offer + "}"},
      {"offer without sdp", R"({"action":"announce",)" + ih + "," + peer + "," + oid + R"(,"offer":{"type":"offer"}})"},
      {"offer typed answer",
       R"({"action":"announce",)" + ih + "," + peer + "," + oid + R"(,"offer":{"type":"answer","sdp":"v=0"}})"},
      {"offer sdp too large", R"({"action":"announce",)" + ih + "," + peer + "," + oid + R"(,"offer":{"sdp":")" +
                                  std::string(kMaxSdpLength + 1, 'x') + "\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeTrackerMessage(c.text).ok());
  }
}

}  // namespace
}  // namespace brindlemo::webtorrent
