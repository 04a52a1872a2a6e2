// Encrypted seed building of 1 GiB against this machine's own single-pass
// AES-256-GCM + SHA-1 speed, measured in the same run.
//
// Build and run (after building the library in ./build):
//   g++ -O2 -std=c++20 -Isrc bench/e2ee_seed_build.cpp build/libbrindlemo_lib.a \
//       -lfmt -lssl -lcrypto -lpthread -o build/e2ee_seed_build
//   ./build/e2ee_seed_build [size_MiB=1024] [workers=0 (cores, at most 8)]
//
// The plaintext file is written to the temporary folder first (so it is in
// the page cache, as a freshly chosen file usually is) and removed at the end.
// Target: build rate >= 0.5 x single-pass rate x workers.

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cryptostorage/seed_torrent.h"
#include "e2ee/bre2.h"

using namespace brindlemo;
using Clock = std::chrono::steady_clock;

static double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int workers = argc > 2 ? std::atoi(argv[2]) : 0;
  if (workers <= 0) workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
  const std::int64_t size = mib << 20;
  const std::int64_t piece = e2ee::SeedPieceLengthForSize(size);
  const std::int64_t chunk = piece - e2ee::kOverhead;

  // Plaintext: pseudo-random bytes (incompressible, like real media).
  std::string path = (std::filesystem::temp_directory_path() / "e2ee-bench-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return 1;
  {
    std::vector<std::uint8_t> block(8 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::int64_t done = 0; done < size;) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(block.size(), size - done));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) return 1;
      done += static_cast<std::int64_t>(n);
    }
    ::close(fd);
  }

  // Single pass on one thread, from memory: seal each chunk and hash the piece.
  auto gcm = *e2ee::newGCM(e2ee::Bytes(32, 1));
  e2ee::Bytes nonce(12, 2);
  e2ee::Bytes plain(static_cast<std::size_t>(chunk), 0x5A);
  e2ee::Bytes piece_buf(static_cast<std::size_t>(piece), 0);
  const std::int64_t chunks = (size + chunk - 1) / chunk;
  auto t0 = Clock::now();
  unsigned char md[20];
  for (std::int64_t i = 0; i < chunks; ++i) {
    (void)e2ee::EncryptBRE2ChunkInto(*gcm, nonce, static_cast<std::uint32_t>(i), plain, piece_buf.data() + 512);
    SHA1(piece_buf.data(), piece_buf.size(), md);
  }
  auto t1 = Clock::now();
  const double single = static_cast<double>(chunks * chunk) / Seconds(t0, t1);

  // The same in-memory work on `workers` threads: what the machine gives
  // right now (other load on the machine shows here first).
  auto p0 = Clock::now();
  {
    std::vector<std::thread> ts;
    std::atomic<std::int64_t> next{0};
    for (int w = 0; w < workers; ++w) {
      ts.emplace_back([&] {
        e2ee::Bytes pb(static_cast<std::size_t>(piece), 0);
        unsigned char m[20];
        for (std::int64_t i; (i = next++) < chunks;) {
          (void)e2ee::EncryptBRE2ChunkInto(*gcm, nonce, static_cast<std::uint32_t>(i), plain, pb.data() + 512);
          SHA1(pb.data(), pb.size(), m);
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  auto p1 = Clock::now();
  const double parallel = static_cast<double>(chunks * chunk) / Seconds(p0, p1);

  auto t2 = Clock::now();
  auto st = cryptostorage::BuildSeedTorrentWithKey(path, "bench.bin", "", piece, nullptr, std::nullopt,
                                                   cryptostorage::SeedBuildOptions{.workers = workers});
  auto t3 = Clock::now();
  std::filesystem::remove(path);
  if (!st.ok()) {
    std::fprintf(stderr, "build failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  const double build = static_cast<double>(size) / Seconds(t2, t3);
  const double ratio = build / (single * workers);
  std::printf("size %lld MiB, piece %lld, workers %d\n", static_cast<long long>(mib), static_cast<long long>(piece),
              workers);
  std::printf("single-pass AES-256-GCM+SHA-1: %.0f MB/s\n", single / 1e6);
  std::printf("in-memory seal+hash on %d threads: %.0f MB/s\n", workers, parallel / 1e6);
  std::printf("seed build: %.3f s, %.0f MB/s\n", Seconds(t2, t3), build / 1e6);
  std::printf("ratio build / (single x workers): %.2f (target >= 0.50)\n", ratio);
  return ratio >= 0.5 ? 0 : 2;
}
