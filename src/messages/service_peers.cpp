/*
 * Converts peer lists between bencode text, JSON and PeerInfo records. For bencode input, one
 * BencodeReader walks the text with a single cursor: PeerInfosFromBencode opens the list, ReadPeer
 * consumes one dictionary per turn, and the first error ends the whole decode. PeerInfosToBencode
 * builds the text by appending, and the JSON functions rely on the shared JsonPut and JsonGet
 * helpers.
 */
#include "messages/service_peers.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "utils/json.h"

namespace brindlemo::messages {

bool PeerInfo::IsIpV6() const { return std::count(Ip.begin(), Ip.end(), ':') > 1; }

// Returns a copy, so changing it does not touch the list. A miss is recognisable only by the
// default fields of the result.
PeerInfo PeersInfoResponse::FindPeer(std::string_view peerId) const {
  for (const auto& p : Peers) {
    if (p.PeerId == peerId) return p;
  }
  return PeerInfo{};
}

// The set merges entries that share an id. A peer listed twice, with Left 0 and Left 500, is still
// returned under onlyWithBytesLeft, because one of its entries counts.
std::vector<std::string> PeersInfoResponse::GetPeerIds(bool onlyWithBytesLeft) const {
  std::set<std::string> ids;
  for (const auto& p : Peers) {
    if (onlyWithBytesLeft && p.Left <= 0) continue;
    ids.insert(p.PeerId);
  }
  return {ids.begin(), ids.end()};
}

void to_json(Json& j, const PeerInfo& r) {
  j = Json::object();
  JsonPut(j, "info_hash", r.InfoHash);
  JsonPut(j, "ip", r.Ip);
  JsonPut(j, "port", r.Port);
  JsonPut(j, "left", r.Left);
  JsonPut(j, "type", r.Type);
  JsonPut(j, "peer_id", r.PeerId);
  JsonPut(j, "priority", r.Priority);
  JsonPut(j, "last_seen", r.LastSeen);
}
// Keys are read one after another and the first failure returns, so after an error r may be partly
// filled.
Status FromJson(const Json& j, PeerInfo& r) {
  BR_TRY(JsonGet(j, "info_hash", r.InfoHash));
  BR_TRY(JsonGet(j, "ip", r.Ip));
  BR_TRY(JsonGet(j, "port", r.Port));
  BR_TRY(JsonGet(j, "left", r.Left));
  BR_TRY(JsonGet(j, "type", r.Type));
  BR_TRY(JsonGet(j, "peer_id", r.PeerId));
  BR_TRY(JsonGet(j, "priority", r.Priority));
  return JsonGet(j, "last_seen", r.LastSeen);
}

void to_json(Json& j, const PeersInfoResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  Json peers = Json::array();
  // Each push_back converts the record through the to_json above; an empty list is written as []
  // and not as null.
  for (const auto& p : r.Peers) peers.push_back(p);
  j["peers"] = std::move(peers);
}
Status FromJson(const Json& j, PeersInfoResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  auto it = j.find("peers");
  // A missing or null list leaves r.Peers as it was, whereas an array replaces it.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Error("json: cannot read key peers: expected an array");
  r.Peers.clear();
  for (const auto& item : *it) {
    PeerInfo p;
    // A null item becomes a default PeerInfo, so entries keep their positions in the array.
    if (!item.is_null()) BR_TRY(FromJson(item, p));
    r.Peers.push_back(std::move(p));
  }
  return Ok();
}

namespace {

// A small bencode reader for the peer list: integers, strings, lists and
// dictionaries, with a nesting limit so hostile input cannot exhaust the stack.
class BencodeReader {
 public:
  explicit BencodeReader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  size_t Pos() const { return pos_; }

  // For "i42e" the cursor passes the i, the e is found at offset 3, and "42" must be consumed
  // entirely. Empty digits, stray characters and values beyond int64_t are errors.
  Result<int64_t> ReadInt() {
    if (!Expect('i')) return Err("expected an integer");
    size_t end = data_.find('e', pos_);
    if (end == std::string_view::npos) return Err("unterminated integer");
    int64_t v = 0;
    auto [p, ec] = std::from_chars(data_.data() + pos_, data_.data() + end, v);
    if (ec != std::errc() || p != data_.data() + end) return Err("malformed integer");
    pos_ = end + 1;
    return v;
  }

  // For "4:spam" the colon is at 1 and the cursor ends at 6. On failure the cursor stays at the
  // start of the string.
  Result<std::string> ReadString() {
    size_t colon = data_.find(':', pos_);
    if (colon == std::string_view::npos || colon == pos_) return Err("expected a string");
    uint64_t len = 0;
    auto [p, ec] = std::from_chars(data_.data() + pos_, data_.data() + colon, len);
    if (ec != std::errc() || p != data_.data() + colon) return Err("malformed string length");
    // Comparing with the bytes left, instead of adding len to the offset, keeps a huge length from
    // wrapping around. In "9:abc" only 3 bytes remain, so 9 is refused.
    if (len > data_.size() - colon - 1) return Err("string runs past the end");
    std::string s(data_.substr(colon + 1, len));
    pos_ = colon + 1 + len;
    return s;
  }

  // Skips any one value.
  Status Skip(int depth = 0) {
    if (depth > 64) return Err("nested too deeply");
    if (AtEnd()) return Err("unexpected end of input");
    char c = data_[pos_];
    if (c == 'i') return ReadInt().ok() ? Ok() : Status(Err("malformed integer"));
    if (c == 'l' || c == 'd') {
      ++pos_;
      while (!AtEnd() && data_[pos_] != 'e') {
        // A dictionary alternates string keys and values; the key is consumed here and its value
        // by the recursive call.
        if (c == 'd') BR_TRY(ReadString());
        BR_TRY(Skip(depth + 1));
      }
      if (!Expect('e')) return Err("unterminated list");
      return Ok();
    }
    auto s = ReadString();
    if (!s.ok()) return s.error();
    return Ok();
  }

  bool Peek(char c) const { return !AtEnd() && data_[pos_] == c; }
  bool Expect(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  Error Err(const std::string& what) const { return Error("bencode: " + what + " at offset " + std::to_string(pos_)); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Accepts keys in any order; a repeated key overwrites the earlier value and a missing one leaves
// the default. On success the cursor stands just past the closing e.
Result<PeerInfo> ReadPeer(BencodeReader& r) {
  if (!r.Expect('d')) return r.Err("expected a dictionary");
  PeerInfo p;
  while (!r.Peek('e')) {
    // Peek is also false at the end of input, so truncated data has to be caught here.
    if (r.AtEnd()) return r.Err("unterminated dictionary");
    auto key = r.ReadString();
    if (!key.ok()) return key.error();
    auto str = [&](std::string& out) -> Status {
      auto v = r.ReadString();
      if (!v.ok()) return v.error();
      out = std::move(*v);
      return Ok();
    };
    auto num = [&](int64_t& out) -> Status {
      auto v = r.ReadInt();
      if (!v.ok()) return v.error();
      out = *v;
      return Ok();
    };
    const std::string& k = *key;
    // BR_TRY is an unbraced branch of this chain, so the macro must remain usable as a single
    // statement.
    if (k == "info_hash") BR_TRY(str(p.InfoHash));
    else if (k == "ip") BR_TRY(str(p.Ip));
    else if (k == "port") BR_TRY(num(p.Port));
    else if (k == "left") BR_TRY(num(p.Left));
    else if (k == "type") BR_TRY(str(p.Type));
    else if (k == "peer_id") BR_TRY(str(p.PeerId));
    else if (k == "priority") BR_TRY(num(p.Priority));
    else if (k == "last_seen") BR_TRY(num(p.LastSeen));
    else BR_TRY(r.Skip());
  }
  r.Expect('e');
  return p;
}

// The prefix counts bytes, not characters: "ip" becomes "2:ip" and an empty string "0:".
void PutString(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

}  // namespace

// One bad entry fails the whole call, and peers decoded before it are dropped. "le" yields an
// empty vector.
Result<std::vector<PeerInfo>> PeerInfosFromBencode(std::string_view data) {
  BencodeReader r(data);
  if (!r.Expect('l')) return r.Err("expected a list");
  std::vector<PeerInfo> peers;
  while (!r.Peek('e')) {
    if (r.AtEnd()) return r.Err("unterminated list");
    auto p = ReadPeer(r);
    if (!p.ok()) return p.error();
    peers.push_back(std::move(*p));
  }
  r.Expect('e');
  if (!r.AtEnd()) return r.Err("data after the list");
  return peers;
}

std::string PeerInfosToBencode(const std::vector<PeerInfo>& peers) {
  std::string out = "l";
  for (const auto& p : peers) {
    // Dictionary keys in ascending byte order, as bencode requires.
    out += 'd';
    PutString(out, "info_hash");
    PutString(out, p.InfoHash);
    PutString(out, "ip");
    PutString(out, p.Ip);
    // last_seen comes before left because a sorts before e. A new key must go at its sorted place,
    // not at the end.
    PutString(out, "last_seen");
    out += "i" + std::to_string(p.LastSeen) + "e";
    PutString(out, "left");
    out += "i" + std::to_string(p.Left) + "e";
    PutString(out, "peer_id");
    PutString(out, p.PeerId);
    PutString(out, "port");
    out += "i" + std::to_string(p.Port) + "e";
    PutString(out, "priority");
    out += "i" + std::to_string(p.Priority) + "e";
    PutString(out, "type");
    PutString(out, p.Type);
    out += 'e';
  }
  out += 'e';
  return out;
}

}  // namespace brindlemo::messages
