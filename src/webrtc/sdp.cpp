/*
 * Writes our own description from a template and reads a remote one line by line. ParseSdp gathers
 * attributes into two sets of fields, one for the session level and one for the first data-channel
 * m-line, and ParseAttribute checks the values it keeps as they arrive. After the last line the
 * two sets are merged into the result. An error ends the parse at once, so a caller gets a full
 * description or none.
 */
#include "webrtc/sdp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace brindlemo::webrtc {
namespace {

// Field bounds. ICE user fragments and passwords are 4-256 and 22-256
// characters; the rest are generous for what real browsers write.
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxMediaSections = 16;
constexpr size_t kMaxMidBytes = 32;
constexpr size_t kMinUfragBytes = 4, kMaxUfragBytes = 256;
constexpr size_t kMinPwdBytes = 22, kMaxPwdBytes = 256;
constexpr size_t kSha256Bytes = 32;

std::string_view SetupName(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
    case DtlsSetup::ActPass:
      break;
  }
  return "actpass";
}

bool IsIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsTokenChar(char c) {
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7f).
  return c > 0x20 && c < 0x7f;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "5000x" stops early and leaves end short, while 70000
  // read as uint16_t sets ec. Signs and blanks in front are not skipped for these unsigned types.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Result<std::string> IceField(std::string_view name, std::string_view value, size_t min, size_t max) {
  if (value.size() < min || value.size() > max)
    return Error(fmt::format("{} of {} characters, want {}-{}", name, value.size(), min, max));
  if (!std::all_of(value.begin(), value.end(), IsIceChar)) return Error(fmt::format("{} has a bad character", name));
  return std::string(value);
}

Result<std::string> Fingerprint(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return Error("fingerprint without a hash name");
  std::string hash(value.substr(0, space));
  std::transform(hash.begin(), hash.end(), hash.begin(), [](char c) { return char(std::tolower((unsigned char)c)); });
  // The precision in the format caps how much of the remote text reaches the error message.
  if (hash != "sha-256") return Error(fmt::format("unsupported fingerprint hash {:.16}", hash));
  std::string_view hex = value.substr(space + 1);
  // 32 pairs with 31 colons between them make 32 * 3 - 1 = 95 characters.
  if (hex.size() != kSha256Bytes * 3 - 1) return Error("fingerprint is not 32 hex bytes");
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    // Counting from 0, positions 2, 5, 8 and so on hold the colons; the others hold hex digits.
    bool ok = i % 3 == 2 ? c == ':' : IsHex(c);
    if (!ok) return Error("fingerprint is not 32 hex bytes");
    out += char(std::toupper((unsigned char)c));
  }
  return out;
}

// The fields found at one level (session or one m-line).
struct Fields {
  std::optional<std::string> ufrag, pwd, fingerprint, mid;
  std::optional<DtlsSetup> setup;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
  std::vector<std::string> candidates;
};

// Stores one attribute, given without its "a=", in the fields of its level. Unknown names are
// accepted and ignored. A repeated attribute replaces the earlier value, except candidates, which
// add up to their limit.
Status ParseAttribute(std::string_view attr, Fields& f) {
  auto colon = attr.find(':');
  // With no colon, name is the whole attribute and value is empty, so a flag such as
  // "end-of-candidates" passes through unmatched, while a bare "ice-ufrag" fails its length check.
  std::string_view name = attr.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
  if (name == "ice-ufrag") {
    auto v = IceField("ice-ufrag", value, kMinUfragBytes, kMaxUfragBytes);
    if (!v.ok()) return v.error();
    f.ufrag = *v;
  } else if (name == "ice-pwd") {
    auto v = IceField("ice-pwd", value, kMinPwdBytes, kMaxPwdBytes);
    if (!v.ok()) return v.error();
    f.pwd = *v;
  } else if (name == "fingerprint") {
    auto fp = Fingerprint(value);
    // A description may offer several hashes; we read the SHA-256 one.
    if (fp.ok()) f.fingerprint = *fp;
    else if (!f.fingerprint) return fp.error();
  } else if (name == "setup") {
    if (value == "actpass") f.setup = DtlsSetup::ActPass;
    else if (value == "active") f.setup = DtlsSetup::Active;
    else if (value == "passive") f.setup = DtlsSetup::Passive;
    else return Error(fmt::format("bad setup {:.16}", value));
  } else if (name == "mid") {
    if (value.empty() || value.size() > kMaxMidBytes || !std::all_of(value.begin(), value.end(), IsTokenChar))
      return Error("bad mid");
    f.mid = std::string(value);
  } else if (name == "sctp-port") {
    auto port = ParseNumber<uint16_t>(value);
    if (!port || *port == 0) return Error(fmt::format("bad sctp-port {:.16}", value));
    f.sctp_port = *port;
  } else if (name == "max-message-size") {
    // Zero is let through here, unlike for sctp-port, because it stands for no limit.
    auto size = ParseNumber<uint64_t>(value);
    if (!size) return Error(fmt::format("bad max-message-size {:.24}", value));
    f.max_message_size = *size;
  } else if (name == "candidate") {
    if (f.candidates.size() >= kMaxCandidates) return Error(fmt::format("more than {} candidates", kMaxCandidates));
    // The whole attribute is kept, "candidate:" included, since WriteSdp puts only "a=" in front
    // of it.
    f.candidates.emplace_back(attr);
  }
  return Ok();
}

}  // namespace

std::string WriteSdp(const SessionDescription& d, uint64_t session_id) {
  std::string out = fmt::format(
      "v=0\r\n"
      "o=- {} 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE {}\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:{}\r\n"
      "a=ice-pwd:{}\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 {}\r\n"
      "a=setup:{}\r\n"
      "a=mid:{}\r\n"
      "a=sctp-port:{}\r\n"
      "a=max-message-size:{}\r\n",
      session_id, d.mid, d.ice_ufrag, d.ice_pwd, d.fingerprint, SetupName(d.setup), d.mid, d.sctp_port,
      d.max_message_size);
  for (const auto& c : d.candidates) out += fmt::format("a={}\r\n", c);
  out += "a=end-of-candidates\r\n";
  return out;
}

Result<SessionDescription> ParseSdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes)
    return Error(fmt::format("description of {} bytes is larger than {} bytes", text.size(), kMaxSdpBytes));
  // Text shorter than four characters yields a shorter piece, which fails both comparisons.
  if (text.substr(0, 4) != "v=0\r" && text.substr(0, 4) != "v=0\n") return Error("description does not start with v=0");

  Fields session, media;
  bool in_data_section = false, found_data_section = false;
  size_t sections = 0, line_no = 0;
  while (!text.empty()) {
    ++line_no;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Each pass drops at least the newline or empties the text, so the loop ends; the last line
    // may lack a newline.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > kMaxLineBytes) return Error(fmt::format("line {} is longer than {} bytes", line_no, kMaxLineBytes));
    // Without the cast, UTF-8 bytes would be negative where char is signed and would count as
    // control characters.
    if (std::any_of(line.begin(), line.end(), [](char c) { return (unsigned char)c < 0x20 && c != '\t'; }))
      return Error(fmt::format("line {} has a control character", line_no));
    if (line.size() < 2 || line[1] != '=') return Error(fmt::format("line {} is not type=value", line_no));
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      if (++sections > kMaxMediaSections) return Error("too many m-lines");
      // Only the first matching m-line opens the data section. Any later m-line turns the flag off
      // again, so its attributes cannot overwrite the fields already gathered.
      in_data_section = !found_data_section && value.starts_with("application ") &&
                        value.find("webrtc-datachannel") != std::string_view::npos;
      found_data_section = found_data_section || in_data_section;
      continue;
    }
    if (line[0] != 'a') continue;
    // Before the first m-line, attributes belong to the session. Those of other media sections
    // match neither branch and are skipped.
    if (sections == 0) {
      auto st = ParseAttribute(value, session);
      if (!st.ok()) return Wrap(fmt::format("line {}", line_no), st.error());
    } else if (in_data_section) {
      auto st = ParseAttribute(value, media);
      if (!st.ok()) return Wrap(fmt::format("line {}", line_no), st.error());
    }
  }
  if (!found_data_section) return Error("no data-channel m-line");

  SessionDescription d;
  // The media level wins over the session level. The chosen value is moved out, so a field can be
  // picked only once.
  auto pick = [](auto& m, auto& s) { return m ? std::move(m) : std::move(s); };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  auto fp = pick(media.fingerprint, session.fingerprint);
  if (!ufrag) return Error("missing ice-ufrag");
  if (!pwd) return Error("missing ice-pwd");
  if (!fp) return Error("missing fingerprint");
  d.ice_ufrag = std::move(*ufrag);
  d.ice_pwd = std::move(*pwd);
  d.fingerprint = std::move(*fp);
  if (auto setup = pick(media.setup, session.setup)) d.setup = *setup;
  // These are taken from the data section alone; where one is absent, the default in
  // SessionDescription stands: mid "0", port 5000, 64 KiB.
  if (media.mid) d.mid = *media.mid;
  if (media.sctp_port) d.sctp_port = *media.sctp_port;
  if (media.max_message_size) d.max_message_size = *media.max_message_size;
  d.candidates = std::move(media.candidates);
  return d;
}

}  // namespace brindlemo::webrtc
