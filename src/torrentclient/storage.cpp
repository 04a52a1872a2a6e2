/*
 * Converts info hashes between raw bytes and hexadecimal text, and derives a piece's length from a
 * torrent's geometry. Hex and FromHex both put the high nibble first, so a hash survives the round
 * trip.
 */
#include "torrentclient/storage.h"

#include <algorithm>
#include <cstring>

namespace brindlemo::torrentclient {

std::string InfoHash::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Result<InfoHash> InfoHash::FromHex(std::string_view hex) {
  if (hex.size() != 40) return Error("info hash must be 40 hexadecimal digits, got " + std::to_string(hex.size()));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  InfoHash ih;
  for (size_t i = 0; i < 20; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    // Checked before the shift, so nibble's -1 never reaches a byte.
    if (hi < 0 || lo < 0) return Error("info hash has a character that is not hexadecimal");
    ih.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return ih;
}

InfoHash InfoHash::FromBytes(std::string_view raw20) {
  InfoHash ih;
  // Shorter input leaves the remaining bytes zero; longer input is cut at 20.
  std::memcpy(ih.bytes.data(), raw20.data(), std::min<size_t>(raw20.size(), 20));
  return ih;
}

bool InfoHash::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

int TorrentGeometry::PieceSize(int piece) const {
  if (piece < 0 || piece >= num_pieces) return 0;
  if (piece < num_pieces - 1) return piece_length;
  // The last piece takes what remains: 2500 bytes in 3 pieces of 1000 leave 500. Widening before
  // multiplying keeps the product from overflowing int.
  return static_cast<int>(total_length - static_cast<int64_t>(piece_length) * (num_pieces - 1));
}

}  // namespace brindlemo::torrentclient
