/*
 * Builds the JSON of announces and answers, and turns a tracker's JSON back into checked fields.
 * Binary ids pass through BytesToCodePoints on the way out, and through IdField and
 * CodePointsToBytes on the way in. Decoding looks for a failure reason first, then requires an
 * announce with an info hash, and takes at most one relayed description from it. Bad input comes
 * back as an error Result that says what was wrong.
 */
#include "webtorrent/tracker_protocol.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace brindlemo::webtorrent {

namespace {

using Json = nlohmann::ordered_json;

// A binary id field: a string of exactly kIdLength code points 0-255.
Result<std::string> IdField(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return Error(std::string("no ") + key);
  auto bytes = CodePointsToBytes(it->get_ref<const std::string&>());
  // The length is checked after decoding: 20 bytes can take up to 40 bytes of UTF-8 text.
  if (!bytes || bytes->size() != kIdLength) return Error(std::string("bad ") + key);
  return std::move(*bytes);
}

Result<RelayedDescription> Description(const Json& msg, const char* key, const char* type) {
  // at() needs the key to exist; DecodeTrackerMessage checks that with `present` before calling.
  const Json& desc = msg.at(key);
  if (!desc.is_object()) return Error(std::string(key) + " is not an object");
  auto t = desc.find("type");
  // A missing or null type is accepted; one that is given must be the expected string.
  if (t != desc.end() && !t->is_null() && (!t->is_string() || *t != type)) {
    return Error(std::string("bad ") + key + " type");
  }
  auto sdp = desc.find("sdp");
  if (sdp == desc.end() || !sdp->is_string()) return Error(std::string(key) + " has no sdp");
  const auto& text = sdp->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxSdpLength) return Error(std::string(key) + " sdp of bad size");
  RelayedDescription out;
  // The ids are read from the message itself, beside the description object and not inside it.
  auto peer = IdField(msg, "peer_id");
  if (!peer.ok()) return peer.error();
  auto offer_id = IdField(msg, "offer_id");
  if (!offer_id.ok()) return offer_id.error();
  out.peer_id = std::move(*peer);
  out.offer_id = std::move(*offer_id);
  out.sdp = text;
  return out;
}

}  // namespace

std::string BytesToCodePoints(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Two bytes hold the value's top two and low six bits: 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> CodePointsToBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Only the two-byte forms of U+0080..U+00FF (lead bytes C2 and C3).
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return std::nullopt;
    auto next = static_cast<unsigned char>(text[++i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Puts the two halves together again: C3 gives 0xC0 and A9 gives 0x29, which make 0xE9. The
    // increment above has already consumed the second byte.
    out.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
  }
  return out;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string EncodeAnnounce(const AnnounceRequest& req) {
  Json msg;
  msg["action"] = "announce";
  msg["info_hash"] = BytesToCodePoints(req.info_hash);
  msg["peer_id"] = BytesToCodePoints(req.peer_id);
  // Asks for as many peers as there are offers; with none, numwant is 0 and the "offers" key is
  // left out.
  msg["numwant"] = req.offers.size();
  msg["uploaded"] = req.uploaded;
  msg["downloaded"] = req.downloaded;
  msg["left"] = req.left;
  if (!req.event.empty()) msg["event"] = req.event;
  if (!req.offers.empty()) {
    Json offers = Json::array();
    for (const auto& o : req.offers) {
      offers.push_back(Json{{"offer", Json{{"type", "offer"}, {"sdp", o.sdp}}},
                            {"offer_id", BytesToCodePoints(o.offer_id)}});
    }
    msg["offers"] = std::move(offers);
  }
  // With the replace handler, invalid UTF-8 in a field such as the SDP becomes U+FFFD; the default
  // handler would throw.
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeAnswer(std::string_view info_hash, std::string_view peer_id, std::string_view to_peer_id,
                         std::string_view offer_id, std::string_view sdp) {
  Json msg;
  // An answer also travels under the "announce" action; its "answer" key is what sets it apart
  // when decoded.
  msg["action"] = "announce";
  msg["info_hash"] = BytesToCodePoints(info_hash);
  msg["peer_id"] = BytesToCodePoints(peer_id);
  msg["to_peer_id"] = BytesToCodePoints(to_peer_id);
  msg["answer"] = Json{{"type", "answer"}, {"sdp", std::string(sdp)}};
  msg["offer_id"] = BytesToCodePoints(offer_id);
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<TrackerMessage> DecodeTrackerMessage(std::string_view text) {
  // Strict JSON: no comments, no trailing commas, valid UTF-8.
  Json msg = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (msg.is_discarded()) return Error("not JSON");
  if (!msg.is_object()) return Error("not a JSON object");

  TrackerMessage out;
  // Tested before the action, so a failure needs neither an action nor an info hash. A malformed
  // hash is ignored here and leaves info_hash empty.
  auto failure = msg.find("failure reason");
  if (failure != msg.end() && failure->is_string()) {
    out.failure_reason = failure->get<std::string>();
    if (auto ih = IdField(msg, "info_hash"); ih.ok()) out.info_hash = std::move(*ih);
    return out;
  }
  auto action = msg.find("action");
  if (action == msg.end() || !action->is_string() || *action != "announce") return Error("not an announce");
  auto ih = IdField(msg, "info_hash");
  if (!ih.ok()) return ih.error();
  out.info_hash = std::move(*ih);

  auto interval = msg.find("interval");
  // An interval that is not a JSON integer, such as 120.5 or "120", is left unset and does not
  // fail the message.
  if (interval != msg.end() && interval->is_number_integer()) out.interval = interval->get<int64_t>();

  // Null counts as absent, so a message with a null offer and a real answer is read as an answer.
  auto present = [&](const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && !it->is_null();
  };
  // An offer takes precedence when both are present, and a malformed one fails the whole message.
  // With neither, the result carries just the info hash and any interval.
  if (present("offer")) {
    auto d = Description(msg, "offer", "offer");
    if (!d.ok()) return d.error();
    out.offer = std::move(*d);
  } else if (present("answer")) {
    auto d = Description(msg, "answer", "answer");
    if (!d.ok()) return d.error();
    out.answer = std::move(*d);
  }
  return out;
}

bool IsWebSocketTracker(const std::string& url) {
  auto lower = [&](size_t n) {
    std::string s = url.substr(0, n);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(5) == "ws://" || lower(6) == "wss://";
}

}  // namespace brindlemo::webtorrent
