#pragma once
// Addresses and endpoints as the engine client compares, judges and prints
// them. Pure functions, safe from any thread. Includes libtorrent; keep it
// out of headers that the rest of the program includes.

#include <libtorrent/address.hpp>
#include <libtorrent/socket.hpp>

#include <string>

namespace brindlemo::torrentclient {

// The IPv4 form of an IPv4-mapped address; others unchanged.
libtorrent::address Unmapped(const libtorrent::address& a);

// Loopback, unspecified or link-local: addresses a link from someone else
// must never make this client dial.
bool IsLocalOnly(const libtorrent::address& a);

// Whether a URL's host is a local-only address or a name of this host
// ("localhost", "*.localhost").
bool UrlPointsAtLocalOnly(const std::string& url);

// "ip:port", with the IPv6 address in brackets ("[::1]:80").
std::string EndpointText(const libtorrent::tcp::endpoint& ep);

}  // namespace brindlemo::torrentclient
