#!/usr/bin/env python3
"""A small stand-in for the UDP forwarding relay, for tests and demos.

Speaks the relay's side of the control protocol on one UDP socket bound to
127.0.0.1: answers ping with pong, register_client with register_success (or
register_fail_incorrect_ip when the claimed public address is not the
sender's), passes request_to_connect on to the registered receiver, and
pairs tunnels: a register_forwarder from S to R is confirmed with
handler_register_success, the receiver R is sent add_route (once per pair)
when it has no tunnel back yet, and once both ends (S->R and R->S) are
registered, data datagrams from one end are passed unchanged to the other.
stop_forwarder removes the sender's end.

Only the Python 3 standard library is used. The socket is bound to
127.0.0.1 unless --host names another IPv4 address; the first line on
standard output is "listening <address>:<port>".
"""

import argparse
import json
import socket
import sys


BUFFER_BYTES = 8 << 20
SO_SNDBUFFORCE, SO_RCVBUFFORCE = 32, 33  # Linux; not in the socket module


def encode(packet):
    packet.setdefault("remote_torrent_port", 0)
    return json.dumps(packet, separators=(",", ":")).encode()


class Relay:
    def __init__(self, sock, can_ping):
        self.sock = sock
        self.can_ping = can_ping
        self.clients = {}  # peer id -> control address
        self.ends = {}  # (sender, receiver) -> tunnel address
        self.by_addr = {}  # tunnel address -> (sender, receiver)
        self.routed = set()  # (sender, receiver) pairs already sent add_route

    def send(self, packet, addr):
        self.sock.sendto(encode(packet), addr)

    def log(self, text):
        print(text, file=sys.stderr, flush=True)

    def handle(self, data, addr):
        if data[:2] == b'{"':
            try:
                packet = json.loads(data.decode())
            except (ValueError, UnicodeDecodeError):
                self.log(f"bad control datagram from {addr}")
                return
            if isinstance(packet, dict):
                self.control(packet, addr)
                return
        self.data(data, addr)

    def control(self, p, addr):
        action = p.get("udp_forward_action")
        self.log(f"{action} from {addr}")
        if action == "ping":
            self.send({"udp_forward_action": "pong", "public_ip": addr[0], "public_port": addr[1]}, addr)
        elif action == "register_client":
            if p.get("public_ip") != addr[0] or p.get("public_port") != addr[1]:
                self.send({"udp_forward_action": "register_fail_incorrect_ip"}, addr)
                return
            self.clients[p.get("peer_id", "")] = addr
            self.send({"udp_forward_action": "register_success", "can_ping_torrent_port": self.can_ping}, addr)
        elif action == "request_to_connect":
            target = self.clients.get(p.get("receiver_peer_id", ""))
            if target:
                self.send(p, target)
        elif action == "register_forwarder":
            sender, receiver = p.get("sender_peer_id", ""), p.get("receiver_peer_id", "")
            old = self.ends.get((sender, receiver))
            if old and old != addr:
                self.by_addr.pop(old, None)
            self.ends[(sender, receiver)] = addr
            self.by_addr[addr] = (sender, receiver)
            self.send({"udp_forward_action": "handler_register_success", "peer_id": receiver}, addr)
            if (receiver, sender) not in self.ends and (sender, receiver) not in self.routed:
                target = self.clients.get(receiver)
                if target:
                    self.routed.add((sender, receiver))
                    route = {"udp_forward_action": "add_route", "peer_id": sender}
                    if p.get("info_hash") and p.get("info_hash") != "forward":
                        route["info_hash"] = p["info_hash"]
                    self.send(route, target)
        elif action == "stop_forwarder":
            key = self.by_addr.pop(addr, None)
            if key:
                self.ends.pop(key, None)
                self.routed.discard(key)
                self.routed.discard((key[1], key[0]))

    def data(self, data, addr):
        key = self.by_addr.get(addr)
        if not key:
            return
        other = self.ends.get((key[1], key[0]))
        if other:
            self.sock.sendto(data, other)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--can-ping-torrent-port", action="store_true")
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # One socket carries every tunnel's datagrams through a slow loop: with
    # the system's default buffer, a burst of a few hundred datagrams on a
    # loaded machine overflowed it, and uTP gives a connection up when a
    # lost packet's resends are lost too.
    for forced, plain in ((SO_RCVBUFFORCE, socket.SO_RCVBUF), (SO_SNDBUFFORCE, socket.SO_SNDBUF)):
        try:
            sock.setsockopt(socket.SOL_SOCKET, forced, BUFFER_BYTES)
        except OSError:  # forcing needs CAP_NET_ADMIN; the plain form is capped
            sock.setsockopt(socket.SOL_SOCKET, plain, BUFFER_BYTES)
    sock.bind((args.host, args.port))
    print(f"listening {args.host}:{sock.getsockname()[1]}", flush=True)
    relay = Relay(sock, args.can_ping_torrent_port)
    while True:
        data, addr = sock.recvfrom(65535)
        relay.handle(data, addr)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
