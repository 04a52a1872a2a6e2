#!/usr/bin/env python3
"""Local stand-in of the brindlemo service, for tests and demos.

Speaks the service's side of the web API (share_info, new_share,
set_magnet_link, share_unretrievable, torrent_info, download_started,
download_completed, info/trackers, info/forward_servers, info/turn,
api/cloud_upload) and an HTTP BitTorrent tracker (announce, get_peers,
extra_ip) on 127.0.0.1 (or the address given by --host), and a cloud store: with --http-upload new shares
get an upload endpoint (/cloud/upload/<id>, its /progress sub-path and the
framed POST of metainfo and pieces), and once a share's pieces are all in,
its share record names a download URL (/cloud/download/<id>) that serves
byte ranges. Everything is kept in memory and lost when the
program ends. Every request is logged to standard error without secrets.

Not part of the product: it accepts whatever a well-behaved client sends
and checks only what a client could get wrong (uploader tokens, bodies).

    python3 tools/service-standin/standin.py [--port 8000]
"""

import argparse
import base64
import http.server
import json
import re
import secrets
import socketserver
import string
import struct
import sys
import threading
import time
import urllib.parse

APP_VERSION_DEFAULT_MIN = ""
SECRET_KEYS = ("key_fragment", "uploader_token", "cloud_upload_token", "token", "credential")
SECRET_HEADERS = ("x-upload-token", "authorization")
PEER_TTL_SECONDS = 30 * 60


def log(msg):
    sys.stderr.write(time.strftime("%H:%M:%S ") + msg + "\n")
    sys.stderr.flush()


def redact(value):
    """Leaves the values of secret keys out, at any depth."""
    if isinstance(value, dict):
        return {k: ("[REDACTED]" if k in SECRET_KEYS and v not in (None, "") else redact(v))
                for k, v in value.items()}
    if isinstance(value, list):
        return [redact(v) for v in value]
    return value


def redact_text(text):
    try:
        return json.dumps(redact(json.loads(text)), separators=(",", ":"))
    except (ValueError, TypeError):
        for key in SECRET_KEYS:
            text = re.sub(r'(%s=)[^&\s]*' % key, r"\1[REDACTED]", text)
        return text


def bencode(value):
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, (bytes, bytearray)):
        return b"%d:%s" % (len(value), bytes(value))
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode("utf-8") if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError("cannot bencode %r" % type(value))


def bdecode(data, pos=0):
    """(value, next position) of the bencoded value at pos; ValueError when malformed."""
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if c == b"l":
        out, pos = [], pos + 1
        while data[pos:pos + 1] != b"e":
            v, pos = bdecode(data, pos)
            out.append(v)
        return out, pos + 1
    if c == b"d":
        out, pos = {}, pos + 1
        while data[pos:pos + 1] != b"e":
            k, pos = bdecode(data, pos)
            v, pos = bdecode(data, pos)
            out[k] = v
        return out, pos + 1
    if c.isdigit():
        colon = data.index(b":", pos)
        n = int(data[pos:colon])
        if colon + 1 + n > len(data):
            raise ValueError("short string")
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    raise ValueError("bad bencode")


def torrent_geometry(metainfo):
    """(piece count, piece length, total length) of a bencoded metainfo."""
    meta, _ = bdecode(metainfo)
    info = meta.get(b"info", meta) if isinstance(meta, dict) else None
    if not isinstance(info, dict):
        raise ValueError("no info dictionary")
    pieces = len(info.get(b"pieces", b"")) // 20
    piece_length = int(info.get(b"piece length", 0))
    if b"length" in info:
        total = int(info[b"length"])
    else:
        total = sum(int(f.get(b"length", 0)) for f in info.get(b"files", []))
    return pieces, piece_length, total


def version_tuple(text):
    parts = []
    for piece in text.split("."):
        m = re.match(r"\d+", piece)
        parts.append(int(m.group(0)) if m else 0)
    return tuple(parts)


def info_hash_from_magnet(magnet):
    m = re.search(r"xt=urn:btih:([0-9a-fA-F]{40})", magnet or "")
    return m.group(1).lower() if m else ""


class State:
    """Shares and tracker peers; every field under `lock`."""

    def __init__(self, args, port):
        self.lock = threading.Lock()
        self.args = args
        self.port = port
        self.shares = {}          # share id -> dict
        self.peers = {}           # info hash (hex) -> {(peer_id, type): PeerInfo dict}
        self.reports = []         # (kind, body dict)
        # share id -> {"num_pieces", "piece_length", "total", "metainfo", "pieces": {index: bytes}}
        self.cloud = {}
        self.cloud_pushes = 0     # framed POSTs received

    def base(self):
        return "http://%s:%d" % (self.args.host, self.port)

    def new_share_id(self):
        alphabet = string.ascii_lowercase + string.digits
        while True:
            sid = "".join(secrets.choice(alphabet) for _ in range(10))
            if sid not in self.shares:
                return sid


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "brindlemo-standin/1"
    protocol_version = "HTTP/1.1"

    # ---- plumbing ----

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):  # the default access log is replaced by log_request_line
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(length) if length > 0 else b""

    def log_request_line(self, body):
        path = self.path
        parsed = urllib.parse.urlsplit(path)
        query = redact_text(parsed.query) if parsed.query else ""
        shown = parsed.path + ("?" + query if query else "")
        text = body.decode("utf-8", "replace") if body else ""
        secret_headers = [h for h in SECRET_HEADERS if self.headers.get(h)]
        extra = (" headers:" + ",".join(secret_headers) + "=[REDACTED]") if secret_headers else ""
        log("%s %s%s %s" % (self.command, shown, extra, redact_text(text) if text else ""))

    def send_bytes(self, status, data, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_json(self, status, obj):
        self.send_bytes(status, json.dumps(obj, separators=(",", ":")).encode("utf-8"), "application/json")

    def fail(self, status, message):
        self.send_json(status, {"success": False, "error_message": message})

    def json_body(self, body):
        try:
            obj = json.loads(body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return None
        return obj if isinstance(obj, dict) else None

    # ---- dispatch ----

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def dispatch(self):
        body = self.read_body()
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        q = {k: v[0] for k, v in query.items()}
        path = parsed.path
        if path.startswith("/cloud/"):
            self.log_request_line(b"")  # framed piece bodies are binary: not logged
            try:
                self.cloud_dispatch(path, q, body)
            except Exception as exc:
                log("error handling %s: %r" % (path, exc))
                self.fail(500, "internal error")
            return
        self.log_request_line(body)
        routes = {
            ("GET", "/share_info"): self.share_info,
            ("POST", "/new_share"): self.new_share,
            ("POST", "/set_magnet_link"): self.set_magnet_link,
            ("POST", "/share_unretrievable"): self.share_unretrievable,
            ("GET", "/torrent_info"): self.torrent_info,
            ("GET", "/download_started"): self.download_started,
            ("GET", "/download_completed"): self.download_completed,
            ("GET", "/info/trackers"): self.info_trackers,
            ("GET", "/info/forward_servers"): self.info_forward_servers,
            ("GET", "/info/turn"): self.info_turn,
            ("POST", "/api/cloud_upload"): self.cloud_upload,
            ("GET", "/tracker/announce"): self.announce,
            ("GET", "/announce"): self.announce,
            ("GET", "/tracker/get_peers"): self.get_peers,
            ("GET", "/get_peers"): self.get_peers,
            ("GET", "/tracker/extra_ip"): self.extra_ip,
            ("GET", "/extra_ip"): self.extra_ip,
        }
        method = "GET" if self.command == "HEAD" else self.command
        handler = routes.get((method, path))
        if handler is None:
            if any(p == path for (_, p) in routes):
                self.fail(405, "method not allowed")
            else:
                self.fail(404, "not found")
            return
        try:
            handler(q, body)
        except Exception as exc:  # a stand-in answers 500 instead of dying
            log("error handling %s: %r" % (path, exc))
            self.fail(500, "internal error")

    # ---- the service's web API ----

    def share_record(self, share, with_token):
        rec = {
            "success": True,
            "magnet_link": share["magnet_link"],
            "info_hash": share["info_hash"],
            "file_name": share["file_name"],
            "file_size": share["file_size"],
            "share_url": share["share_url"],
            "is_directory": share["is_directory"],
            "is_encrypted": share["is_encrypted"],
            "num_of_files": share["num_of_files"],
            "created": share["created"],
            "uploader_token": share["uploader_token"] if with_token else "",
            "cloud_upload_active": False,
            "cloud_upload_completed": None,
            "trackers": self.tracker_list(),
        }
        if self.cloud_complete(share["share_url"]):
            rec["http_download"] = {"url": self.state.base() + "/cloud/download/" + share["share_url"]}
        return rec

    def share_info(self, q, body):
        min_version = self.state.args.min_version
        if min_version and version_tuple(q.get("app_version", "")) < version_tuple(min_version):
            self.send_json(426, {"success": False, "upgrade_required": True, "min_version": min_version,
                                 "error_message": "Please update brindlemo to version %s or later." % min_version})
            return
        sid = q.get("share_url", "")
        with self.state.lock:
            share = self.state.shares.get(sid)
            if share is None or share["unretrievable"]:
                self.fail(404, "share not found")
                return
            token = self.headers.get("X-Upload-Token", "")
            with_token = bool(token) and secrets.compare_digest(token, share["uploader_token"])
            self.send_json(200, self.share_record(share, with_token))

    def new_share(self, q, body):
        req = self.json_body(body)
        if req is None or not isinstance(req.get("file_name"), str) or not req.get("file_name"):
            self.fail(400, "invalid new share request")
            return
        with self.state.lock:
            sid = self.state.new_share_id()
            share = {
                "share_url": sid,
                "uploader_token": secrets.token_hex(16),
                "file_name": req["file_name"],
                "file_size": int(req.get("file_size") or 0),
                "is_directory": bool(req.get("is_directory")),
                "is_encrypted": bool(req.get("is_encrypted")),
                "num_of_files": int(req.get("num_of_files") or 0),
                "created": int(req.get("created") or time.time()),
                "app_version": req.get("app_version", ""),
                "magnet_link": "",
                "info_hash": "",
                "unretrievable": False,
                "skip_cloud_pull": False,
            }
            self.state.shares[sid] = share
            answer = {"success": True, "share_url": sid, "uploader_token": share["uploader_token"],
                      "upload_file": False}
            if self.state.args.http_upload:
                answer["http_upload"] = {"endpoint": self.state.base() + "/cloud/upload/" + sid,
                                         "token": secrets.token_hex(8)}
        log("new share %s (%s, %d bytes)" % (sid, share["file_name"], share["file_size"]))
        self.send_json(200, answer)

    def authorised_request(self, body, error_key="error_message"):
        """The parsed request and the share it names, when the body is a JSON
        object whose uploader token matches that share's; otherwise answers
        400 or 403 (the message under `error_key`) and gives None. The caller
        holds the state lock."""
        req = self.json_body(body)
        if req is None:
            self.send_json(400, {"success": False, error_key: "invalid request"})
            return None
        share = self.state.shares.get(req.get("share_url", ""))
        token = req.get("uploader_token", "")
        if (share is None or not isinstance(token, str) or not token
                or not secrets.compare_digest(token, share["uploader_token"])):
            self.send_json(403, {"success": False, error_key: "unknown share or wrong uploader token"})
            return None
        return req, share

    def set_magnet_link(self, q, body):
        with self.state.lock:
            found = self.authorised_request(body)
            if found is None:
                return
            req, share = found
            magnet = req.get("magnet_link", "")
            share["magnet_link"] = magnet
            share["info_hash"] = info_hash_from_magnet(magnet)
            share["skip_cloud_pull"] = bool(req.get("skip_cloud_pull"))
            sid = share["share_url"]
        log("magnet link set for %s (info hash %s)" % (sid, share["info_hash"] or "?"))
        self.send_json(200, {"success": True, "upload_file": False})

    def share_unretrievable(self, q, body):
        with self.state.lock:
            found = self.authorised_request(body)
            if found is None:
                return
            _, share = found
            share["unretrievable"] = True
        self.send_json(200, {"success": True})

    def torrent_info(self, q, body):
        info_hash = q.get("info_hash", "").lower()
        sid = q.get("share_url", "")
        with self.state.lock:
            share = None
            for s in self.state.shares.values():
                if (info_hash and s["info_hash"] == info_hash) or (not info_hash and s["share_url"] == sid):
                    share = s
                    break
            if share is None:
                self.fail(404, "share not found")
                return
            done = sum(1 for kind, r in self.state.reports
                       if kind == "download_completed" and r.get("info_hash") == share["info_hash"])
            self.send_json(200, {"success": True, "num_of_downloads": done, "cloud_upload_finished": False,
                                 "info_hash": share["info_hash"]})

    def record_report(self, kind, body):
        req = self.json_body(body)
        if req is None:
            self.fail(400, "invalid report")
            return
        with self.state.lock:
            self.state.reports.append((kind, req))
        self.send_json(200, {"success": True})

    def download_started(self, q, body):
        self.record_report("download_started", body)

    def download_completed(self, q, body):
        self.record_report("download_completed", body)

    def tracker_base(self):
        # The tracker is listed at the root: the engine refuses to announce to
        # a loopback tracker whose path does not begin with /announce.
        return self.state.base()

    def tracker_list(self):
        # Clients announce to "<base>/announce"; a WebSocket tracker answers on
        # any path, so its bare "ws://host:port" serves as a base.
        return [self.tracker_base()] + list(self.state.args.ws_tracker)

    def info_trackers(self, q, body):
        self.send_json(200, {"success": True, "validity": self.state.args.validity,
                             "trackers": self.tracker_list()})

    def info_forward_servers(self, q, body):
        self.send_json(200, {"success": True, "validity": self.state.args.validity,
                             "forwarders": ["%s:%d" % (self.state.args.host, self.state.port)]})

    def info_turn(self, q, body):
        url = self.state.args.turn or "%s:%d" % (self.state.args.host, self.state.port)
        self.send_json(200, {"success": True, "validity": self.state.args.validity,
                             "servers": [{"url": url, "username": "standin", "credential": self.server.turn_credential}]})

    def cloud_upload(self, q, body):
        with self.state.lock:
            found = self.authorised_request(body, error_key="error")
            if found is None:
                return
            _, share = found
            answer = {"success": True, "http_upload": None}
            if self.state.args.http_upload:
                answer["http_upload"] = {"endpoint": self.state.base() + "/cloud/upload/" + share["share_url"],
                                         "token": secrets.token_hex(8)}
        self.send_json(200, answer)

    # ---- the cloud store ----

    def cloud_complete(self, sid):
        """Whether the store holds every piece of the share (caller holds the lock)."""
        entry = self.state.cloud.get(sid)
        return bool(entry) and entry["num_pieces"] > 0 and len(entry["pieces"]) == entry["num_pieces"]

    def cloud_share_for_bearer(self, sid):
        """The share when the request's bearer token is its uploader token (caller holds the lock)."""
        share = self.state.shares.get(sid)
        auth = self.headers.get("Authorization", "")
        if share is None or not auth.startswith("Bearer "):
            return None
        token = auth[len("Bearer "):]
        return share if token and secrets.compare_digest(token, share["uploader_token"]) else None

    def cloud_dispatch(self, path, q, body):
        parts = path.split("/")  # ["", "cloud", kind, sid, (progress)]
        method = "GET" if self.command == "HEAD" else self.command
        if len(parts) == 5 and parts[2] == "upload" and parts[4] == "progress" and method == "GET":
            self.cloud_progress(parts[3], q)
        elif len(parts) == 4 and parts[2] == "upload" and method == "POST":
            self.cloud_push(parts[3], q, body)
        elif len(parts) == 4 and parts[2] == "download" and method == "GET":
            self.cloud_download(parts[3])
        else:
            self.fail(404, "not found")

    def cloud_progress(self, sid, q):
        try:
            n = int(q.get("num_pieces", ""))
        except ValueError:
            self.fail(400, "num_pieces missing")
            return
        with self.state.lock:
            if self.cloud_share_for_bearer(sid) is None:
                self.fail(403, "unknown share or wrong uploader token")
                return
            held = self.state.cloud.get(sid, {}).get("pieces", {})
            bits = bytearray((n + 7) // 8) if held else bytearray()
            for i in held:
                if 0 <= i < n:
                    bits[i // 8] |= 0x80 >> (i % 8)
        self.send_json(200, {"have": len(held), "bitfield": base64.b64encode(bytes(bits)).decode("ascii")})

    def cloud_push(self, sid, q, body):
        with self.state.lock:
            if self.cloud_share_for_bearer(sid) is None:
                self.fail(403, "unknown share or wrong uploader token")
                return
        if len(body) < 4:
            self.fail(400, "short body")
            return
        length = struct.unpack(">I", body[:4])[0]
        metainfo = body[4:4 + length]
        if len(metainfo) != length:
            self.fail(400, "short metainfo")
            return
        try:
            n, piece_length, total = torrent_geometry(metainfo)
        except (ValueError, IndexError, AttributeError) as exc:
            self.fail(400, "unreadable metainfo: %s" % exc)
            return
        pieces, pos = {}, 4 + length
        while pos < len(body):
            if pos + 8 > len(body):
                self.fail(400, "short piece head")
                return
            index, size = struct.unpack(">II", body[pos:pos + 8])
            data = body[pos + 8:pos + 8 + size]
            expected = piece_length if index < n - 1 else total - piece_length * (n - 1)
            if index >= n or size != expected or len(data) != size:
                self.fail(400, "piece %d does not fit the torrent" % index)
                return
            pieces[index] = data
            pos += 8 + size
        with self.state.lock:
            entry = self.state.cloud.setdefault(sid, {"pieces": {}})
            entry.update({"num_pieces": n, "piece_length": piece_length, "total": total, "metainfo": metainfo})
            entry["pieces"].update(pieces)
            self.state.cloud_pushes += 1
            have = len(entry["pieces"])
            complete = self.cloud_complete(sid)
        log("cloud store: %d pieces received for %s, %d/%d held" % (len(pieces), sid, have, n))
        self.send_json(200, {"have": have, "complete": complete})

    def cloud_download(self, sid):
        with self.state.lock:
            if not self.cloud_complete(sid):
                self.fail(404, "no cloud copy")
                return
            entry = self.state.cloud[sid]
            content = b"".join(entry["pieces"][i] for i in range(entry["num_pieces"]))
        rng = self.headers.get("Range", "")
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip()) if rng else None
        if rng and m is None:
            self.send_bytes(416, b"", "application/octet-stream")
            return
        if m is None:
            self.send_bytes(200, content, "application/octet-stream")
            return
        start = int(m.group(1))
        end = int(m.group(2)) if m.group(2) else len(content) - 1
        end = min(end, len(content) - 1)
        if start > end:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(content))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = content[start:end + 1]
        self.send_response(206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(content)))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    # ---- the tracker ----

    def add_peer(self, info_hash, entry):
        with self.state.lock:
            peers = self.state.peers.setdefault(info_hash, {})
            peers[(entry["peer_id"], entry["type"], entry["ip"], entry["port"])] = entry

    def live_peers(self, info_hash):
        now = int(time.time())
        with self.state.lock:
            peers = self.state.peers.get(info_hash, {})
            for key in [k for k, p in peers.items() if now - p["last_seen"] > PEER_TTL_SECONDS]:
                del peers[key]
            return list(peers.values())

    def announce(self, q, body):
        raw = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True,
                                    encoding="latin-1")
        rq = {k: v[0] for k, v in raw.items()}
        info_hash = rq.get("info_hash", "").encode("latin-1")
        peer_id = rq.get("peer_id", "").encode("latin-1")
        if len(info_hash) != 20:
            self.send_bytes(200, bencode({"failure reason": "invalid info_hash"}), "text/plain")
            return
        try:
            port = int(rq.get("port", "0"))
            left = int(rq.get("left", "0") or 0)
        except ValueError:
            self.send_bytes(200, bencode({"failure reason": "invalid port or left"}), "text/plain")
            return
        ih = info_hash.hex()
        ip = rq.get("ip") or self.client_address[0]
        pid_text = peer_id.decode("latin-1")
        if rq.get("event") == "stopped":
            with self.state.lock:
                peers = self.state.peers.get(ih, {})
                for key in [k for k in peers if k[0] == pid_text and k[1] == "announce"]:
                    del peers[key]
        else:
            self.add_peer(ih, {"info_hash": ih, "ip": ip, "port": port, "left": left, "type": "announce",
                               "peer_id": pid_text, "priority": 0, "last_seen": int(time.time())})
        others = [p for p in self.live_peers(ih) if p["peer_id"] != pid_text and p["type"] == "announce"]
        complete = sum(1 for p in others if p["left"] == 0)
        answer = {"interval": 60, "min interval": 5, "complete": complete, "incomplete": len(others) - complete}
        if rq.get("compact", "1") != "0":
            packed4 = b""
            packed6 = b""
            import ipaddress
            for p in others:
                try:
                    addr = ipaddress.ip_address(p["ip"])
                except ValueError:
                    continue
                blob = addr.packed + p["port"].to_bytes(2, "big")
                if addr.version == 4:
                    packed4 += blob
                else:
                    packed6 += blob
            answer["peers"] = packed4
            if packed6:
                answer["peers6"] = packed6
        else:
            answer["peers"] = [{"ip": p["ip"], "port": p["port"], "peer id": p["peer_id"].encode("latin-1")}
                               for p in others]
        self.send_bytes(200, bencode(answer), "text/plain")

    def get_peers(self, q, body):
        ih = q.get("info_hash", "").lower()
        peers = sorted(self.live_peers(ih), key=lambda p: (-p["last_seen"], p["peer_id"]))
        self.send_bytes(200, bencode(peers), "text/plain")

    def extra_ip(self, q, body):
        ih = q.get("info_hash", "").lower()
        try:
            port = int(q.get("port", ""))
            left = int(q.get("left", "0") or 0)
        except ValueError:
            self.send_bytes(400, b"invalid port or left", "text/plain")
            return
        if not ih or not q.get("ip"):
            self.send_bytes(400, b"info_hash and ip are required", "text/plain")
            return
        self.add_peer(ih, {"info_hash": ih, "ip": q["ip"], "port": port, "left": left,
                           "type": q.get("type", ""), "peer_id": q.get("peer_id", ""), "priority": 0,
                           "last_seen": int(time.time())})
        self.send_bytes(200, b"ok", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # socketserver listens with a backlog of 5: managers starting together
    # open more connections than that at once (info documents, share info,
    # announces), and the kernel drops the opening of a connection past the
    # backlog, which the client's TCP sends again only after a second.
    request_queue_size = 128


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local stand-in of the brindlemo service and tracker.")
    parser.add_argument("--port", type=int, default=8000, help="port to listen on (default 8000; 0 picks one)")
    parser.add_argument("--host", default="127.0.0.1",
                        help="IPv4 address to listen on and to name in the info documents (default 127.0.0.1)")
    parser.add_argument("--validity", type=int, default=3600,
                        help="seconds the client may cache the info documents (default 3600)")
    parser.add_argument("--min-version", default=APP_VERSION_DEFAULT_MIN,
                        help="answer share_info with 426 for clients older than this version")
    parser.add_argument("--http-upload", action="store_true",
                        help="name a cloud HTTP upload endpoint for new shares")
    parser.add_argument("--ws-tracker", action="append", default=[], metavar="URL",
                        help="list this WebSocket tracker base (ws://host:port) after the HTTP tracker; repeatable")
    parser.add_argument("--turn", metavar="HOST:PORT",
                        help="name this TURN server (user \"standin\", the drawn credential) instead of the stand-in")
    args = parser.parse_args(argv)

    server = Server((args.host, args.port), Handler)
    port = server.server_address[1]
    server.state = State(args, port)
    # Drawn per run: the TURN list must carry a credential, but none is built in.
    server.turn_credential = secrets.token_hex(12)
    print("service stand-in listening on http://%s:%d" % (args.host, port), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
