// Which remote candidates a connection that accepts only routable ones
// keeps: loopback, link-local and unspecified addresses go (IPv4, IPv6 and
// IPv4-mapped), everything else and every other line stays as it was.

#include "webtorrent/remote_candidates.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/net.h"

namespace brindlemo::webtorrent {
namespace {

std::string Candidate(const std::string& address) {
  return "a=candidate:1 1 udp 2122260223 " + address + " 54321 typ host generation 0";
}

TEST(RemoteCandidates, DropsOnlyUnroutableAddresses) {
  struct Case {
    const char* address;
    bool dropped;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"127.66.3.4", true},       {"169.254.10.20", true},
      {"0.0.0.0", true},            {"::1", true},              {"fe80::1", true},
      {"::", true},                 {"::ffff:127.0.0.1", true}, {"::ffff:169.254.1.1", true},
      {"10.77.20.1", false},        {"192.168.1.5", false},     {"203.0.113.9", false},
      {"169.253.255.255", false},   {"128.0.0.1", false},       {"2001:db8::7", false},
      {"::ffff:198.51.100.2", false}, {"0.0.0.1", false},       {"abc-123.local", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(utils::IsLocalOnlyIP(c.address), c.dropped);
    const std::string line = Candidate(c.address) + "\r\n";
    EXPECT_EQ(DropUnroutableCandidates(line), c.dropped ? "" : line);
  }
}

TEST(RemoteCandidates, KeepsEveryOtherLineAndItsLineEnd) {
  const std::string sdp =
      "v=0\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\n" +
      Candidate("127.0.0.1") + "\r\n" +       // CRLF
      Candidate("10.0.0.2") + "\n" +          // bare LF
      Candidate("fe80::2") + "\n" +
      "a=candidate:2 1 udp 1 203.0.113.1 9 typ srflx raddr 127.0.0.1 rport 9\r\n"  // related address ignored
      "a=candidate:short\r\n"
      "a=end-of-candidates\r\n" +
      Candidate("169.254.0.1");               // last line, no line end
  const std::string want =
      "v=0\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\n" +
      Candidate("10.0.0.2") + "\n" +
      "a=candidate:2 1 udp 1 203.0.113.1 9 typ srflx raddr 127.0.0.1 rport 9\r\n"
      "a=candidate:short\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(DropUnroutableCandidates(sdp), want);
}

}  // namespace
}  // namespace brindlemo::webtorrent
