#pragma once
// Address and port probes: which peer addresses are worth dialling, which
// local address carries outbound traffic, and which local TCP ports already
// have a listener. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace brindlemo::utils {

// Whether a peer at this address (IPv4 or IPv6 text) is worth dialling:
// valid, and not unspecified, loopback, multicast or link-local. An IPv4
// address in IPv6 form (::ffff:a.b.c.d) is judged as IPv4. Private ranges
// are dialable.
bool IsDialablePeerIP(std::string_view ip);

// Whether this address (IPv4 or IPv6 text; IPv4-mapped judged as IPv4)
// leads only into this machine or its link: unspecified, loopback or
// link-local unicast. False for text that is not an address.
bool IsLocalOnlyIP(std::string_view ip);

// The local IPv4 address the system would use for outbound traffic (a UDP
// socket connected towards a public address; no datagram is sent).
Result<std::string> GetOutboundIP();

// Whether a local TCP listener answers on the port (127.0.0.1, then ::1),
// each attempt bounded by 100 ms.
bool IsPortOpen(int port);

// The first port of the list that no local listener answers, or -1.
int GetFirstFreePort(const std::vector<int>& ports);

}  // namespace brindlemo::utils
