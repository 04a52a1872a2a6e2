#pragma once
// Transfer measurements of the benchmark program: one file sent from a
// seeding engine to a downloading engine over TCP on 127.0.0.1 (DHT, LSD,
// UPnP and NAT-PMP off). Each call starts both engines in `work`, times from
// the first peer connection request until the downloader holds every byte
// on disk, and closes the engines; the caller removes `work`. Called from the benchmark
// program's main thread.

#include <cstdint>
#include <string>

#include "cryptostorage/seed_torrent.h"
#include "utils/result.h"

namespace brindlemo::bench {

// Plain share of `src` through the engine facade (our settings and storage).
Result<double> TimeFacadePlainTransfer(const std::string& work, const std::string& src, int64_t size);

// The same file with libtorrent used directly: default settings except the
// local-only ones and outgoing uTP (TCP, like the facade runs), the seed
// added in libtorrent's own seed mode, as the facade adds a new plain share.
Result<double> TimeDirectTransfer(const std::string& work, const std::string& src, int64_t size);

// Encrypted share of `src` (already built as `built`) through the facade and
// the encrypted storage on both sides.
Result<double> TimeFacadeEncryptedTransfer(const std::string& work, const std::string& src, int64_t size,
                                           const cryptostorage::SeedTorrent& built);

}  // namespace brindlemo::bench
