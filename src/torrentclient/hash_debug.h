#pragma once
// The piece-hash debug check: with BRINDLEMO_PREDICTABLE_HASH_DEBUG set,
// every hashed piece is also checked against a predictable test pattern
// (each 16-byte block holds its global offset as "%016x"), and a mismatch
// is reported on standard output. Verification itself never changes.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlemo::torrentclient {

// Whether the check is on (read at every call).
bool PredictableHashDebugEnabled();

// "" when every whole 16-byte block of `piece` matches the pattern for a
// piece starting at global offset `piece_start`; else the first mismatch.
std::string ValidatePredictableBlocks(std::string_view piece, int64_t piece_start);

// Checks one hashed piece and prints the "PIECEHASHDBG" line on a mismatch.
// `read_error` is empty when the bytes were read in full.
void CheckPredictablePiece(int piece, int64_t piece_length, std::string_view bytes, int expected_len,
                           const std::string& read_error);

}  // namespace brindlemo::torrentclient
