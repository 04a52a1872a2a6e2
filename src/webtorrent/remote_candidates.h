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

// True for an address (IPv4 or IPv6, also IPv4-mapped) that is loopback,
// link-local or unspecified. Host names are not judged here.
bool IsUnroutableCandidateAddress(std::string_view address);

// `sdp` with every "a=candidate:" line at an unroutable address left out;
// all other lines, and their line ends, unchanged.
std::string DropUnroutableCandidates(std::string_view sdp);

}  // namespace brindlemo::webtorrent
