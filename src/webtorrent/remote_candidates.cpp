/*
 * Copies an SDP line by line, leaving out candidate lines whose address field is a local-only IP.
 */
#include "webtorrent/remote_candidates.h"

#include "utils/net.h"

namespace brindlemo::webtorrent {

namespace {

// The connection address of a candidate line: "a=candidate:" foundation,
// component, transport, priority, then the address.
std::string_view CandidateAddress(std::string_view line) {
  constexpr std::string_view kPrefix = "a=candidate:";
  // Relies on the caller having matched the prefix.
  line.remove_prefix(kPrefix.size());
  for (int field = 0; field < 4; ++field) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

}  // namespace

std::string DropUnroutableCandidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    // The length includes the newline, so every round consumes something; a last line without one
    // is taken whole.
    const size_t len = nl == std::string_view::npos ? sdp.size() : nl + 1;
    const std::string_view line = sdp.substr(0, len);
    sdp.remove_prefix(len);
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (content.starts_with("a=candidate:") && utils::IsLocalOnlyIP(CandidateAddress(content))) continue;
    out.append(line);
  }
  return out;
}

}  // namespace brindlemo::webtorrent
