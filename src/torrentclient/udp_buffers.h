#pragma once
// Socket buffers of the engine's UDP socket (uTP and its listener).
//
// The system's default UDP receive buffer (about 200 KiB on Linux) overflows
// within a millisecond at the speed of a fast link, and every datagram
// dropped there costs uTP a retransmission and a stall. libtorrent's buffer
// settings apply to every peer socket, TCP included, where a fixed size
// would switch off the system's own tuning; so the engine sizes its UDP
// socket alone, found among the process's sockets by its bound port.

namespace brindlemo::torrentclient {

// The size asked for (the system may cap it).
inline constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;

// Sets the send and receive buffers of this process's UDP sockets bound to
// `port` to `bytes` (beyond the system's cap where the process may), and
// returns how many sockets it changed.
int SizeUdpSocketBuffers(int port, int bytes);

}  // namespace brindlemo::torrentclient
