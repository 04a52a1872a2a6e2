#include "webtorrent/remote_candidates.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace brindlemo::webtorrent {

namespace {

bool UnroutableV4(uint32_t a) {  // host byte order
  return (a >> 24) == 127 ||         // loopback
         (a >> 16) == 0xA9FE ||      // 169.254.0.0/16, link-local
         a == 0;                     // unspecified
}

// The connection address of a candidate line: "a=candidate:" foundation,
// component, transport, priority, then the address.
std::string_view CandidateAddress(std::string_view line) {
  constexpr std::string_view kPrefix = "a=candidate:";
  line.remove_prefix(kPrefix.size());
  for (int field = 0; field < 4; ++field) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

}  // namespace

bool IsUnroutableCandidateAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return UnroutableV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t mapped = 0;
    std::memcpy(&mapped, &v6.s6_addr[12], sizeof mapped);
    return UnroutableV4(ntohl(mapped));
  }
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
}

std::string DropUnroutableCandidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    const size_t len = nl == std::string_view::npos ? sdp.size() : nl + 1;
    const std::string_view line = sdp.substr(0, len);
    sdp.remove_prefix(len);
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (content.starts_with("a=candidate:") && IsUnroutableCandidateAddress(CandidateAddress(content))) continue;
    out.append(line);
  }
  return out;
}

}  // namespace brindlemo::webtorrent
