// A small BitTorrent peer for a browser page, written for the browser test:
// it finds peers through a WebSocket tracker (offers and answers relayed by
// the tracker), speaks the peer wire protocol over each open data channel
// (handshake, bitfield/have, interested/unchoke, request/piece) and checks
// every downloaded piece against its SHA-1. A seeding page also serves the
// info dictionary (ut_metadata) to peers that start from a magnet link; a
// downloading page announces no extensions and ignores extended messages.
//
// The test serves the page and answers GET /facts with what the page needs:
//   {mode: "seed"|"leech", tracker, infoHash (hex), pieceLength, length,
//    pieces: [hex SHA-1 per piece], info (the bencoded info dictionary in hex, seed only),
//    offers: whether the page sends offers, answers: whether it answers the
//    offers the tracker relays}
// A seeding page reads the file from GET /file. The page posts progress lines
// to /log and its outcome to /result: {sha256, length} once a download is
// whole, {error} on any failure.
'use strict';

const BLOCK = 16384;
const OFFERS = 3;
const MAX_REQUESTS = 64;  // outstanding block requests per peer
const SEND_HIGH = 2 << 20;  // bytes buffered in a data channel before we wait
const UT_METADATA = 3;  // our id for ut_metadata in the extended handshake

const post = (path, body) => fetch(path, {method: 'POST', body}).catch(() => {});
const log = text => post('/log', text);
let failed = false;
function fail(text) {
  if (failed) return;
  failed = true;
  post('/result', JSON.stringify({error: String(text)}));
}

const hexBytes = hex => new Uint8Array(hex.match(/../g).map(h => parseInt(h, 16)));
const bytesHex = bytes => Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
// The tracker protocol carries 20-byte ids as strings of code points 0-255.
const binaryString = bytes => String.fromCharCode(...bytes);
const randomBytes = n => crypto.getRandomValues(new Uint8Array(n));
const ascii = text => new TextEncoder().encode(text);

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function u32(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n);
  return b;
}

// ---- bencoding (only what ut_metadata needs) ----

function bencode(v) {
  if (typeof v === 'number') return ascii(`i${v}e`);
  if (typeof v === 'string') v = ascii(v);
  if (v instanceof Uint8Array) return concat([ascii(`${v.length}:`), v]);
  const keys = Object.keys(v).sort();
  return concat([ascii('d'), ...keys.flatMap(k => [bencode(k), bencode(v[k])]), ascii('e')]);
}

// Decodes the value at `at`; gives [value, end]. Byte strings stay bytes,
// dictionary keys become strings.
function bdecode(b, at = 0) {
  const c = String.fromCharCode(b[at]);
  if (c === 'i') {
    const end = b.indexOf(0x65, at);
    return [Number(new TextDecoder().decode(b.subarray(at + 1, end))), end + 1];
  }
  if (c === 'l' || c === 'd') {
    const items = [];
    at++;
    while (b[at] !== 0x65) {
      if (at >= b.length) throw new Error('bencoding: unterminated list');
      const [v, end] = bdecode(b, at);
      items.push(v);
      at = end;
    }
    if (c === 'l') return [items, at + 1];
    const dict = {};
    for (let i = 0; i + 1 < items.length; i += 2) dict[new TextDecoder().decode(items[i])] = items[i + 1];
    return [dict, at + 1];
  }
  const colon = b.indexOf(0x3a, at);
  const n = Number(new TextDecoder().decode(b.subarray(at, colon)));
  if (!(colon > at) || !Number.isInteger(n)) throw new Error('bencoding: bad string length');
  return [b.subarray(colon + 1, colon + 1 + n), colon + 1 + n];
}

// ---- the torrent: what we have, what we still fetch ----

class Torrent {
  constructor(facts, data) {
    this.facts = facts;
    this.infoHash = hexBytes(facts.infoHash);
    this.peerId = ascii('-BT0001-' + bytesHex(randomBytes(6)));
    this.count = facts.pieces.length;
    this.seeding = facts.mode === 'seed';
    this.info = this.seeding ? hexBytes(facts.info) : null;
    this.data = data || new Uint8Array(facts.length);
    this.have = new Uint8Array(this.count).fill(this.seeding ? 1 : 0);
    this.active = new Map();  // piece index -> {wire, requested, received}
    this.wires = new Set();
    this.reported = false;
  }
  pieceSize(i) { return Math.min(this.facts.pieceLength, this.facts.length - i * this.facts.pieceLength); }
  done() { return this.have.every(h => h); }

  // The next block `wire` should ask for, or null.
  nextBlock(wire) {
    for (const [index, p] of this.active) {
      if (p.wire === wire && p.requested < this.pieceSize(index)) return this.take(index, p);
    }
    for (let index = 0; index < this.count; index++) {
      if (this.have[index] || this.active.has(index) || !wire.peerHas[index]) continue;
      const p = {wire, requested: 0, received: 0};
      this.active.set(index, p);
      return this.take(index, p);
    }
    return null;
  }
  take(index, p) {
    const begin = p.requested;
    const length = Math.min(BLOCK, this.pieceSize(index) - begin);
    p.requested += length;
    return [index, begin, length];
  }

  async received(wire, index, begin, block) {
    const p = this.active.get(index);
    if (!p || p.wire !== wire) return;  // late or unasked: dropped
    const at = index * this.facts.pieceLength + begin;
    if (begin + block.length > this.pieceSize(index)) return fail(`piece ${index}: block past its end`);
    this.data.set(block, at);
    p.received += block.length;
    if (p.received < this.pieceSize(index)) return;
    this.active.delete(index);
    const piece = this.data.subarray(index * this.facts.pieceLength, index * this.facts.pieceLength + this.pieceSize(index));
    const sha1 = bytesHex(new Uint8Array(await crypto.subtle.digest('SHA-1', piece)));
    if (sha1 !== this.facts.pieces[index]) return fail(`piece ${index} failed its SHA-1 check`);
    this.have[index] = 1;
    for (const w of this.wires) w.sendHave(index);
    if (this.done() && !this.reported) {
      this.reported = true;
      const sha256 = bytesHex(new Uint8Array(await crypto.subtle.digest('SHA-256', this.data)));
      log(`downloaded all ${this.count} pieces`);
      post('/result', JSON.stringify({sha256, length: this.data.length}));
    }
  }

  // A peer went away: the pieces it was fetching go back to the pool.
  dropped(wire) {
    this.wires.delete(wire);
    for (const [index, p] of this.active) if (p.wire === wire) this.active.delete(index);
    for (const w of this.wires) w.fill();
  }
}

// ---- one peer over one data channel ----

const CHOKE = 0, UNCHOKE = 1, INTERESTED = 2, NOT_INTERESTED = 3, HAVE = 4, BITFIELD = 5,
      REQUEST = 6, PIECE = 7, CANCEL = 8, EXTENDED = 20;

class Wire {
  constructor(dc, torrent) {
    this.dc = dc;
    this.t = torrent;
    this.buf = new Uint8Array(0);
    this.handshaken = false;
    this.peerChoking = true;
    this.peerHas = new Uint8Array(torrent.count);
    this.outstanding = 0;
    this.uploads = [];  // piece messages waiting for room in the channel
    this.peerMetadataId = 0;
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = SEND_HIGH / 4;
    dc.onbufferedamountlow = () => this.pump();
    dc.onmessage = e => this.onData(new Uint8Array(e.data));
    dc.onclose = () => { log('data channel closed'); torrent.dropped(this); };
    torrent.wires.add(this);
    // Both sides send their handshake at once: each already knows the torrent.
    const reserved = new Uint8Array(8);
    if (torrent.seeding) reserved[5] |= 0x10;  // the extension protocol, for ut_metadata
    this.send(concat([new Uint8Array([19]), ascii('BitTorrent protocol'), reserved, torrent.infoHash, torrent.peerId]));
  }

  send(bytes) { if (this.dc.readyState === 'open') this.dc.send(bytes); }
  message(id, payload = new Uint8Array(0)) { this.send(concat([u32(payload.length + 1), new Uint8Array([id]), payload])); }
  sendHave(index) { if (this.handshaken) this.message(HAVE, u32(index)); }

  onData(chunk) {
    this.buf = this.buf.length ? concat([this.buf, chunk]) : chunk;
    let at = 0;
    try {
      if (!this.handshaken) {
        if (this.buf.length < 68) return;
        const hash = this.buf.subarray(28, 48);
        if (this.buf[0] !== 19 || bytesHex(hash) !== this.t.facts.infoHash) {
          this.dc.close();
          return fail('the peer sent a handshake for another torrent');
        }
        this.peerExtensions = (this.buf[25] & 0x10) !== 0;
        this.handshaken = true;
        at = 68;
        log('handshake from ' + new TextDecoder().decode(this.buf.subarray(48, 56)));
        this.greet();
      }
      while (this.buf.length - at >= 4) {
        const len = new DataView(this.buf.buffer, this.buf.byteOffset + at).getUint32(0);
        if (this.buf.length - at - 4 < len) break;
        const msg = this.buf.subarray(at + 4, at + 4 + len);
        at += 4 + len;
        if (len > 0) this.onMessage(msg[0], msg.subarray(1));
      }
    } finally {
      this.buf = this.buf.slice(at);
    }
  }

  greet() {
    if (!this.t.seeding) return;
    if (this.peerExtensions) {
      this.message(EXTENDED, concat([new Uint8Array([0]),
                                     bencode({m: {ut_metadata: UT_METADATA}, metadata_size: this.t.info.length})]));
    }
    const bits = new Uint8Array(Math.ceil(this.t.count / 8));
    for (let i = 0; i < this.t.count; i++) bits[i >> 3] |= 0x80 >> (i & 7);
    this.message(BITFIELD, bits);
  }

  onMessage(id, p) {
    const view = new DataView(p.buffer, p.byteOffset, p.length);
    switch (id) {
      case CHOKE: this.peerChoking = true; break;
      case UNCHOKE: this.peerChoking = false; this.fill(); break;
      case INTERESTED: if (this.t.seeding) this.message(UNCHOKE); break;
      case HAVE: this.peerHas[view.getUint32(0)] = 1; this.interest(); break;
      case BITFIELD:
        for (let i = 0; i < this.t.count; i++) this.peerHas[i] = (p[i >> 3] >> (7 - (i & 7))) & 1;
        this.interest();
        break;
      case REQUEST: this.upload(view.getUint32(0), view.getUint32(4), view.getUint32(8)); break;
      case PIECE:
        this.outstanding--;
        this.t.received(this, view.getUint32(0), view.getUint32(4), p.slice(8)).catch(fail);
        this.fill();
        break;
      case EXTENDED: this.onExtended(p); break;
      default: break;  // not-interested, cancel, port and the rest need nothing here
    }
  }

  interest() {
    if (this.t.seeding || this.sentInterested) return;
    this.sentInterested = true;
    this.message(INTERESTED);
  }

  fill() {
    if (this.peerChoking || this.t.seeding) return;
    while (this.outstanding < MAX_REQUESTS) {
      const next = this.t.nextBlock(this);
      if (!next) return;
      this.outstanding++;
      const req = new Uint8Array(12);
      const v = new DataView(req.buffer);
      next.forEach((n, i) => v.setUint32(4 * i, n));
      this.message(REQUEST, req);
    }
  }

  upload(index, begin, length) {
    if (!this.t.seeding || index >= this.t.count || length > 4 * BLOCK || begin + length > this.t.pieceSize(index)) return;
    const at = index * this.t.facts.pieceLength + begin;
    const head = new Uint8Array(8);
    new DataView(head.buffer).setUint32(0, index);
    new DataView(head.buffer).setUint32(4, begin);
    this.uploads.push([head, this.t.data.subarray(at, at + length)]);
    this.pump();
  }

  pump() {
    while (this.uploads.length && this.dc.readyState === 'open' && this.dc.bufferedAmount < SEND_HIGH) {
      const [head, block] = this.uploads.shift();
      this.message(PIECE, concat([head, block]));
    }
  }

  // Only ut_metadata requests are answered; every other extension is ignored.
  onExtended(p) {
    if (p[0] === 0) {
      const [hs] = bdecode(p, 1);
      this.peerMetadataId = (hs.m && hs.m.ut_metadata) || 0;
      return;
    }
    if (p[0] !== UT_METADATA || !this.t.seeding || !this.peerMetadataId) return;
    const [req] = bdecode(p, 1);
    const piece = req.piece, total = this.t.info.length;
    const reply = req.msg_type === 0 && piece * BLOCK < total
        ? concat([bencode({msg_type: 1, piece, total_size: total}), this.t.info.subarray(piece * BLOCK, (piece + 1) * BLOCK)])
        : bencode({msg_type: 2, piece});
    this.message(EXTENDED, concat([new Uint8Array([this.peerMetadataId]), reply]));
  }
}

// ---- the WebSocket tracker ----

function gathered(pc) {
  return new Promise(ok => {
    if (pc.iceGatheringState === 'complete') return ok();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') ok(); });
  });
}

function watch(pc, dc, torrent) {
  const open = () => { log('data channel open'); new Wire(dc, torrent); };
  if (dc.readyState === 'open') open(); else dc.onopen = open;
  pc.onconnectionstatechange = () => log('peer connection ' + pc.connectionState);
}

class TrackerClient {
  constructor(torrent) {
    this.t = torrent;
    this.infoHash = binaryString(torrent.infoHash);
    this.peerId = binaryString(torrent.peerId);
    this.offers = new Map();  // offer_id -> RTCPeerConnection
    this.ws = new WebSocket(torrent.facts.tracker);
    this.ws.onopen = () => this.announce('started');
    this.ws.onmessage = e => this.onMessage(JSON.parse(e.data)).catch(fail);
    this.ws.onerror = () => log('tracker socket error');
    this.ws.onclose = () => log('tracker socket closed');
  }

  left() { return this.t.have.reduce((n, h, i) => n + (h ? 0 : this.t.pieceSize(i)), 0); }

  async announce(event) {
    // Offers not answered by now are dropped: a peer that joins later
    // gets the fresh ones.
    for (const pc of this.offers.values()) pc.close();
    this.offers.clear();
    const offers = [];
    for (let i = 0; i < (this.t.facts.offers ? OFFERS : 0); i++) {
      const pc = new RTCPeerConnection();
      // Labels of browser clients vary; ours is random as theirs often are.
      watch(pc, pc.createDataChannel(bytesHex(randomBytes(10))), this.t);
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const id = binaryString(randomBytes(20));
      this.offers.set(id, pc);
      offers.push({offer: {type: 'offer', sdp: pc.localDescription.sdp}, offer_id: id});
    }
    const message = {action: 'announce', info_hash: this.infoHash, peer_id: this.peerId, numwant: OFFERS,
                     uploaded: 0, downloaded: 0, left: this.left(), offers};
    if (event) message.event = event;
    this.ws.send(JSON.stringify(message));
    log(`announced with ${offers.length} offers`);
  }

  async onMessage(m) {
    if (m.action !== 'announce' || m.info_hash !== this.infoHash) return;
    if (m['failure reason']) return log('tracker: ' + m['failure reason']);
    if (m.offer && m.offer_id) {
      if (!this.t.facts.answers) return;
      const pc = new RTCPeerConnection();
      pc.ondatachannel = e => watch(pc, e.channel, this.t);
      await pc.setRemoteDescription(m.offer);
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      this.ws.send(JSON.stringify({action: 'announce', info_hash: this.infoHash, peer_id: this.peerId,
                                   to_peer_id: m.peer_id, offer_id: m.offer_id,
                                   answer: {type: 'answer', sdp: pc.localDescription.sdp}}));
      log('answered an offer');
    } else if (m.answer && m.offer_id) {
      const pc = this.offers.get(m.offer_id);
      if (!pc) return;
      this.offers.delete(m.offer_id);
      await pc.setRemoteDescription(m.answer);
      log('got an answer');
    }
  }
}

(async () => {
  try {
    const facts = await (await fetch('/facts')).json();
    const data = facts.mode === 'seed' ? new Uint8Array(await (await fetch('/file')).arrayBuffer()) : null;
    if (data && data.length !== facts.length) throw new Error(`the file has ${data.length} bytes, not ${facts.length}`);
    const torrent = new Torrent(facts, data);
    const tracker = new TrackerClient(torrent);
    // Offers sent while the page was alone in the swarm reached nobody:
    // while no peer is connected it announces again now and then.
    setInterval(() => {
      if (torrent.wires.size === 0 && tracker.ws.readyState === WebSocket.OPEN) tracker.announce('').catch(fail);
    }, 10000);
  } catch (e) {
    fail(e && e.stack || e);
  }
})();
