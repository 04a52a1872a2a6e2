#pragma once
// Which of a remote peer's ICE candidates our connections may try. A peer
// on the internet that names a loopback, link-local or unspecified address
// points our checks at this machine or its link, never at itself, so
// against a real service such candidates are dropped; a service on this
// machine (tests, local runs) keeps them, since there every peer may sit on
// loopback.

#include <string>
#include <string_view>

namespace brindlemo::webtorrent {

enum class RemoteCandidates {
  kAny,       // every candidate the peer names
  kRoutable,  // not those at loopback, link-local or unspecified addresses
};

// `sdp` with every "a=candidate:" line at a loopback, link-local or
// unspecified address (utils::IsLocalOnlyIP; host names are kept) left
// out; all other lines, and their line ends, unchanged.
std::string DropUnroutableCandidates(std::string_view sdp);

}  // namespace brindlemo::webtorrent
