#!/usr/bin/env python3
"""Writes bre2_vectors.json: BRE2 pieces, header slots and folder manifests
encoded by a second, independent encoder (Python + cryptography's AESGCM),
so the C++ encoder and decoder are checked against something other than
themselves.

Run from this folder:  python3 make_vectors.py > bre2_vectors.json
Needs python3-cryptography. Every input is fixed, so the output is stable.
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OVERHEAD = 528
SLOT = 512
HEADER_INDEX = 0xFFFFFFFF


def go_bytes_runes(b):
    """Splits bytes into (valid_utf8_bytes | None) per rune; None marks one
    invalid byte, each of which becomes U+FFFD on its own."""
    i, out = 0, []
    while i < len(b):
        c = b[i]
        if c < 0x80:
            out.append(b[i:i + 1]); i += 1; continue
        if 0xC2 <= c <= 0xDF:
            n, lo = 2, 0x80
        elif 0xE0 <= c <= 0xEF:
            n = 3
        elif 0xF0 <= c <= 0xF4:
            n = 4
        else:
            out.append(None); i += 1; continue
        seq = b[i:i + n]
        try:
            ch = seq.decode('utf-8', errors='strict')
            ok = len(seq) == n and len(ch) == 1
        except UnicodeDecodeError:
            ok = False
        if ok:
            out.append(seq); i += n
        else:
            out.append(None); i += 1
    return out


def json_string(b, escape_html):
    res = bytearray(b'"')
    for r in go_bytes_runes(b):
        if r is None:
            res += '\ufffd'.encode()
            continue
        if len(r) == 1:
            c = r[0]
            short = {0x22: b'\\"', 0x5C: b'\\\\', 0x0A: b'\\n', 0x0D: b'\\r', 0x09: b'\\t'}
            if c in short:
                res += short[c]
            elif c < 0x20 or (escape_html and c in b'<>&'):
                res += b'\\u00' + ('%02x' % c).encode()
            else:
                res.append(c)
            continue
        if r == '\u2028'.encode():
            res += b'\\u2028'
        elif r == '\u2029'.encode():
            res += b'\\u2029'
        else:
            res += r
    res += b'"'
    return bytes(res)


def nonce_for(base, i):
    n = bytearray(base)
    for k, byte in enumerate(struct.pack('>I', i)):
        n[8 + k] ^= byte
    return bytes(n)


def ad_for(i):
    return b'\x02' + struct.pack('>I', i)


def seal(key, base, i, plain):
    return AESGCM(key).encrypt(nonce_for(base, i), plain, ad_for(i))


def header_json(kind, name, typ, size, chunk, total, plen, mlen, fcount):
    parts = []
    if kind:
        parts.append(b'"kind":' + json_string(kind.encode(), True))
    parts.append(b'"name":' + json_string(name, True))
    parts.append(b'"type":' + json_string(typ.encode(), True))
    parts.append(b'"size":%d' % size)
    parts.append(b'"chunkSize":%d' % chunk)
    parts.append(b'"totalChunks":%d' % total)
    parts.append(b'"pieceLength":%d' % plen)
    if mlen:
        parts.append(b'"manifestLen":%d' % mlen)
    if fcount:
        parts.append(b'"fileCount":%d' % fcount)
    return b'{' + b','.join(parts) + b'}'


def chunks_for(size, chunk):
    n = (size + chunk - 1) // chunk
    return max(n, 1)


def header_slot(key, base, hjson):
    sealed = seal(key, base, HEADER_INDEX, hjson)
    assert 21 + len(sealed) <= SLOT, len(sealed)
    slot = b'BRE2' + b'\x02' + base + struct.pack('>I', len(sealed)) + sealed
    return slot + b'\x00' * (SLOT - len(slot))


def pieces_for(key, base, slot, plain, plen):
    chunk = plen - OVERHEAD
    n = chunks_for(len(plain), chunk)
    out = []
    for i in range(n):
        part = plain[i * chunk:(i + 1) * chunk]
        prefix = slot if i == 0 else b'\x00' * SLOT
        out.append(prefix + seal(key, base, i, part))
    return out


def bencode_info(name, plen, length, hashes):
    def bstr(b):
        return b'%d:' % len(b) + b
    return (b'd' + bstr(b'length') + b'i%de' % length + bstr(b'name') + bstr(name) +
            bstr(b'piece length') + b'i%de' % plen + bstr(b'pieces') + bstr(hashes) + b'e')


def manifest(entries):
    def enc(ents):
        items = []
        for name, typ, off, length in ents:
            items.append(b'{"name":' + json_string(name, False) + b',"type":' + json_string(typ.encode(), False) +
                         b',"offset":%d,"length":%d}' % (off, length))
        return b'[' + b','.join(items) + b']'
    ents = [(n, t, 0, l) for n, t, l in entries]
    m = len(enc(ents))
    while True:
        off, placed = m, []
        for n, t, _, l in ents:
            placed.append((n, t, off, l))
            off += l
        data = enc(placed)
        if len(data) == m:
            return data, placed
        m = len(data)


def pattern(n, seed):
    return bytes((i * 31 + seed * 7 + (i >> 8)) & 0xFF for i in range(n))


def hx(b):
    return b.hex()


def main():
    key = bytes(range(32))
    key2 = bytes(255 - i for i in range(32))
    base = bytes.fromhex('a0a1a2a3a4a5a6a7a8a9aaab')
    base2 = bytes.fromhex('000102030405060708090a0b')

    headers = []
    file_cases = [
        ('plain name', b'a.txt', 10, '', 1048576),
        ('typed', b'movie clip.mp4', 5 * 1048048 + 3, 'video/mp4', 1048576),
        ('html and quotes', b'<b>&"x"\\y.html', 0, 'text/html; charset=utf-8', 4194304),
        ('controls and separators', 'tab\there\nnl\r\x01\x1f \u2028\u2029 \u00e9\u6f22\U0001F600'.encode(), 1, '', 600),
        ('invalid utf-8', b'bad\xff\xfe name \xe2\x82 end \xed\xa0\x80', 77, '', 1048576),
    ]
    for label, name, size, typ, plen in file_cases:
        chunk = plen - OVERHEAD
        hj = header_json('file', name, typ or 'application/octet-stream', size, chunk, chunks_for(size, chunk), plen, 0, 0)
        headers.append({'label': label, 'kind': 'file', 'key': hx(key), 'base_nonce': hx(base), 'name': hx(name),
                        'size': size, 'type': typ, 'piece_length': plen, 'manifest_len': 0, 'file_count': 0,
                        'json': hx(hj), 'slot': hx(header_slot(key, base, hj))})
    dir_cases = [
        ('folder', b'My Folder', 1234567, 1048576, 345, 12),
        ('folder html', b'a&b <c>', 3, 529, 120, 1),
    ]
    for label, name, size, plen, mlen, fcount in dir_cases:
        chunk = plen - OVERHEAD
        hj = header_json('dir', name, '', size, chunk, chunks_for(size, chunk), plen, mlen, fcount)
        headers.append({'label': label, 'kind': 'dir', 'key': hx(key2), 'base_nonce': hx(base2), 'name': hx(name),
                        'size': size, 'type': '', 'piece_length': plen, 'manifest_len': mlen, 'file_count': fcount,
                        'json': hx(hj), 'slot': hx(header_slot(key2, base2, hj))})
    # The longest name that still fits: header JSON of exactly 475 bytes.
    prefix = header_json('file', b'', 'application/octet-stream', 1, 1048048, 1, 1048576, 0, 0)
    fit = b'n' * (475 - len(prefix))
    hj = header_json('file', fit, 'application/octet-stream', 1, 1048048, 1, 1048576, 0, 0)
    assert len(hj) == 475
    headers.append({'label': 'exact fit', 'kind': 'file', 'key': hx(key), 'base_nonce': hx(base), 'name': hx(fit),
                    'size': 1, 'type': '', 'piece_length': 1048576, 'manifest_len': 0, 'file_count': 0,
                    'json': hx(hj), 'slot': hx(header_slot(key, base, hj))})

    chunks = []
    for label, idx, plain in [('empty chunk 0', 0, b''), ('index 1', 1, b'hello'),
                              ('index 0x01020304', 0x01020304, pattern(100, 3)),
                              ('header index', HEADER_INDEX, b'{}')]:
        chunks.append({'label': label, 'key': hx(key), 'base_nonce': hx(base), 'index': idx,
                       'plain': hx(plain), 'sealed': hx(seal(key, base, idx, plain)),
                       'nonce': hx(nonce_for(base, idx)), 'ad': hx(ad_for(idx))})

    torrents = []
    for label, name, size, plen in [('empty file', b'empty.bin', 0, 600),
                                    ('one full chunk', b'one.bin', 72, 600),
                                    ('three chunks and a bit', b'three.bin', 72 * 3 + 1, 600),
                                    ('default piece length', b'big.dat', 1048048 + 5, 1048576)]:
        plain = pattern(size, len(name))
        slot = header_slot(key, base, header_json('file', name, 'application/octet-stream', size, plen - OVERHEAD,
                                                  chunks_for(size, plen - OVERHEAD), plen, 0, 0))
        pieces = pieces_for(key, base, slot, plain, plen)
        hashes = b''.join(hashlib.sha1(p).digest() for p in pieces)
        length = sum(len(p) for p in pieces)
        info = bencode_info(name, plen, length, hashes)
        entry = {'label': label, 'key': hx(key), 'base_nonce': hx(base), 'name': hx(name), 'piece_length': plen,
                 'plain_size': size, 'plain_seed': len(name), 'slot': hx(slot),
                 'piece_sha1': [hashlib.sha1(p).hexdigest() for p in pieces],
                 'cipher_len': length, 'info': hx(info), 'info_hash': hashlib.sha1(info).hexdigest()}
        if size < 4096:
            entry['pieces'] = [hx(p) for p in pieces]
        torrents.append(entry)

    manifests = []
    for label, entries in [
        ('example', [(b'a/c.bin', 'application/octet-stream', 0), (b'b.txt', 'text/plain; charset=utf-8', 3)]),
        ('html stays raw', [(b'x & <y>.html', 'text/html; charset=utf-8', 12), (b'z\n"q"', '', 1)]),
        ('non-ascii and spaces', [('dossier \u00e9t\u00e9/\u6f22\u5b57 file.txt'.encode(), 'text/plain; charset=utf-8', 5),
                                  (b'sub dir/empty', 'application/octet-stream', 0)]),
        # Enough entries that the offsets' digits make the loop run more than twice.
        ('offsets gain digits', [(('f%03d' % i).encode(), 'application/octet-stream', 1000 + i) for i in range(120)]),
    ]:
        data, placed = manifest(entries)
        manifests.append({'label': label,
                          'entries': [{'name': hx(n), 'type': t, 'length': l} for n, t, l in entries],
                          'offsets': [o for _, _, o, _ in placed], 'manifest': hx(data)})

    json.dump({'headers': headers, 'chunks': chunks, 'torrents': torrents, 'manifests': manifests},
              sys.stdout, indent=1)
    sys.stdout.write('\n')


if __name__ == '__main__':
    main()
