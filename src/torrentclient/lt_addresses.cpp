/*
 * Normalises, judges and prints IP addresses and URL hosts for the engine client. The tests look
 * inside IPv4-mapped IPv6 first, since such an address is IPv6 by type and would miss the IPv4
 * rules. A URL is cut down to its host, and the host goes through the same address test if it is a
 * literal; no name is looked up.
 */
#include "torrentclient/lt_addresses.h"

#include <boost/asio/ip/address.hpp>

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

namespace {

bool IsLoopback(const lt::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Host part of a URL ("http://[::1]:80/x" -> "::1").
std::string UrlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User info ends at the last '@': "u:p@host:80" leaves "host:80".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = authority.rfind(':');
  // Without a port, colon is npos and the whole authority is returned.
  return authority.substr(0, colon);
}

}  // namespace

lt::address Unmapped(const lt::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool IsLocalOnly(const lt::address& a) {
  if (a.is_unspecified() || IsLoopback(a)) return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return IsLocalOnly(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return v6.is_link_local();
}

bool UrlPointsAtLocalOnly(const std::string& url) {
  std::string host = UrlHost(url);
  // The size test leaves out a bare ".localhost", which is exactly 10 characters long.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && IsLocalOnly(addr);
}

std::string EndpointText(const lt::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace brindlemo::torrentclient
