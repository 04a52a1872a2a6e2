/*
 * Compares a piece's bytes with text computed from their global offsets and prints the first block
 * that differs, staying silent on a match.
 */
#include "torrentclient/hash_debug.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "utils/text.h"

namespace brindlemo::torrentclient {

bool PredictableHashDebugEnabled() {
  const char* v = std::getenv("BRINDLEMO_PREDICTABLE_HASH_DEBUG");
  // A variable set to nothing counts as off, while "0" turns the check on.
  return v != nullptr && *v != '\0';
}

std::string ValidatePredictableBlocks(std::string_view piece, int64_t piece_start) {
  // A tail shorter than 16 bytes is not compared: of 40 bytes, the last 8 go unchecked.
  for (size_t i = 0; i + 16 <= piece.size(); i += 16) {
    int64_t global = piece_start + static_cast<int64_t>(i);
    std::string want = fmt::format("{:016x}", global);
    std::string_view got = piece.substr(i, 16);
    if (got != want) {
      return fmt::format("BAD first-bad-block pieceOffset={} global={} want {} got {}", i, global, Quote(want),
                         Quote(got));
    }
  }
  return "";
}

void CheckPredictablePiece(int piece, int64_t piece_length, std::string_view bytes, int expected_len,
                           const std::string& read_error) {
  // Piece 3 of 32768-byte pieces starts at 98304, so its first block must read "0000000000018000".
  std::string result = ValidatePredictableBlocks(bytes, static_cast<int64_t>(piece) * piece_length);
  if (result.empty()) return;
  std::string line = fmt::format("PIECEHASHDBG piece={} written={} expectedLen={} err={} {}\n", piece, bytes.size(),
                                 expected_len, read_error.empty() ? "<nil>" : read_error, result);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brindlemo::torrentclient
