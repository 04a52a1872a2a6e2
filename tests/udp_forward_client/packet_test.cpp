/*
 * Checks the two wire formats used in forwarding: JSON control messages and the binary uTP header.
 * Encoded messages are compared as exact strings, so key order and left-out keys are part of what
 * is tested. Between the two formats sits the prefix check that tells control datagrams from other
 * traffic.
 */
#include <gtest/gtest.h>

#include <string>

#include "udp_forward_client/udp_forwarder_packet.h"
#include "udp_forward_client/utp_packet.h"

namespace brindlemo::udp_forward_client {
namespace {

TEST(UdpForwarderPacketTest, EncodesKeysInOrderLeavingOutEmptyOnes) {
  UdpForwarderPacket ping;
  ping.Action = "ping";
  ping.PeerId = "me";
  EXPECT_EQ(*ping.AsJson(), R"({"udp_forward_action":"ping","peer_id":"me","remote_torrent_port":0})");

  UdpForwarderPacket reg;
  reg.Action = "register_client";
  reg.PeerId = "me";
  reg.PublicIp = "203.0.113.7";
  reg.PublicPort = 4000;
  reg.ProtocolVersion = kRelayProtocolVersion;
  EXPECT_EQ(*reg.AsJson(),
            R"({"udp_forward_action":"register_client","peer_id":"me","public_ip":"203.0.113.7",)"
            R"("public_port":4000,"v":2,"remote_torrent_port":0})");

  // The action and remote_torrent_port are written even at their defaults, while keys such as
  // peer_id, public_port and v drop out.
  UdpForwarderPacket empty;
  EXPECT_EQ(*empty.AsJson(), R"({"udp_forward_action":"","remote_torrent_port":0})");
}

TEST(UdpForwarderPacketTest, DecodesIgnoringUnknownKeysAndRefusesWrongTypes) {
  UdpForwarderPacket p;
  ASSERT_TRUE(p.FromJson(R"({"udp_forward_action":"request_to_connect","sender_ip":"10.0.0.2","sender_port":6881,)"
                         R"("receiver_peer_id":"r","info_hash":"ab","extra":[1,2],"can_ping_torrent_port":true})")
                  .ok());
  EXPECT_EQ(p.Action, "request_to_connect");
  EXPECT_EQ(p.SenderIp, "10.0.0.2");
  EXPECT_EQ(p.SenderPort, 6881);
  EXPECT_EQ(p.ReceiverPeerId, "r");
  EXPECT_TRUE(p.CanPingTorrentPort);
  // The input has no "v", so the version keeps its default of 0.
  EXPECT_EQ(p.ProtocolVersion, 0);

  // In order: a port given as a string, an object cut short, an array at the top level, empty
  // input, and a number as the action.
  for (const char* bad : {R"({"udp_forward_action":"pong","public_port":"4000"})", R"({"udp_forward_action":)",
                          R"(["udp_forward_action"])", "", R"({"udp_forward_action":7})"}) {
    UdpForwarderPacket q;
    EXPECT_FALSE(q.FromJson(bad).ok()) << bad;
  }
}

TEST(UdpForwarderPacketTest, ControlDatagramsAreTheOnesStartingWithBraceQuote) {
  EXPECT_TRUE(IsControlDatagram(R"({"x)"));
  EXPECT_TRUE(IsControlDatagram(R"({")"));
  EXPECT_FALSE(IsControlDatagram("{"));
  // Valid JSON, yet refused: the quote must follow the brace directly, so an encoder that put a
  // space there would break recognition.
  EXPECT_FALSE(IsControlDatagram("{ \"a\":1}"));
  // The explicit length keeps the NUL byte, which would otherwise end the string.
  EXPECT_FALSE(IsControlDatagram(std::string("\x41\x00", 2)));
}

TEST(UtpPacketTest, DecodesBigEndianHeaderAndNamesTypes) {
  // The first byte holds type 4 in its high half and version 1 in its low half. Later fields are
  // unsigned, high byte first: 0x12 0x34 gives 4660 and 0xff 0xfe gives 65534.
  std::string d = {'\x41', '\x00', '\x12', '\x34', '\x00', '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x02',
                   '\x00', '\x10', '\x00', '\x00', '\xff', '\xfe', '\x00', '\x07'};
  d += "hi";
  UtpPacket p;
  ASSERT_TRUE(p.Decode(d));
  EXPECT_EQ(p.ToString(),
            "Type: Syn, Version: 1, Extension: 0, ConnectionId: 4660, TimeStampMicroSeconds: 256, "
            "TimestampDifference: 2, WindowSize: 1048576, SequenceNumber: 65534, AckNumber: 7, Payload: hi");

  // 0xf1 is negative where char is signed; its type must still come out as 15, not -1.
  const std::pair<char, const char*> types[] = {{'\x01', "Data"}, {'\x11', "Fin"},   {'\x21', "State"},
                                                {'\x31', "Reset"}, {'\x41', "Syn"}, {'\x71', "Unknown"},
                                                {'\xf1', "Unknown"}};
  for (auto [byte, name] : types) {
    d[0] = byte;
    ASSERT_TRUE(p.Decode(d));
    EXPECT_EQ(UtpTypeName(p.Type), name);
  }
  // One byte short of the 20-byte header.
  EXPECT_FALSE(p.Decode(d.substr(0, 19)));
}

}  // namespace
}  // namespace brindlemo::udp_forward_client
