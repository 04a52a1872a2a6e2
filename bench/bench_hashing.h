#pragma once
// Hashing and sealing measurements of the benchmark program: plain torrent
// creation against sha1sum, and encrypted seed building against this
// machine's own single-pass AES-256-GCM + SHA-1 over the same bytes. Called
// from the benchmark program's main thread; each call waits for its work.

#include <cstdint>
#include <string>

#include "cryptostorage/seed_torrent.h"
#include "utils/result.h"

namespace brindlemo::bench {

// Seconds `sha1sum <path>` takes (output discarded).
Result<double> TimeSha1sum(const std::string& path);

struct PlainHashing {
  double seconds = 0;
  int hashers = 0;
};
// Our plain torrent creation (piece hashes of the info dictionary) of `path`.
Result<PlainHashing> TimePlainHashing(const std::string& path, int64_t size);

// Writes a folder of many small files at `path`: `folders` folders of
// `per_folder` files of 1-8 KB each, plus one file of `large` bytes. Gives
// the folder's total size.
Result<int64_t> WriteManyFilesFolder(const std::string& path, int folders, int per_folder, int64_t large);

// libtorrent's own torrent creation of `path` (lt::create_torrent and
// lt::set_piece_hashes, version 1, the same piece size as ours): seconds.
Result<double> TimeCreateTorrent(const std::string& path);

struct SinglePass {
  double gcm_seconds = 0;   // AES-256-GCM sealing of every chunk
  double sha1_seconds = 0;  // SHA-1 of every sealed piece
  int64_t plain_bytes = 0;
};
// Reads `path` chunk by chunk as seed building lays it out (pieces of
// `piece_length`, each a chunk sealed behind the per-piece prefix) and times,
// on one thread with OpenSSL EVP, only the sealing and the hashing of each
// piece: the in-memory speed `openssl speed` reports, over the same bytes.
Result<SinglePass> TimeSinglePass(const std::string& path, int64_t piece_length);

// The same sealing and hashing on `workers` threads at once, over `bytes`
// of in-memory data: what the machine gives right now (other load on the
// machine shows here first). Seconds for the whole.
Result<double> TimeParallelPass(int64_t piece_length, int workers, int64_t bytes);

struct SeedBuild {
  double seconds = 0;
  cryptostorage::SeedTorrent torrent;
};
// Encrypted seed building of the file at `path` (workers 0: the builder's default).
Result<SeedBuild> TimeSeedBuild(const std::string& path, int64_t piece_length, int workers);

// The number of threads the seed builder runs for `workers` (0: its default).
int SeedBuildWorkers(int workers);

}  // namespace brindlemo::bench
