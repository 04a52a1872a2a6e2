/*
 * Measures how fast this machine hashes and seals data, by timing a child process, the program's
 * own torrent code, libtorrent, and bare OpenSSL. Each timing function notes a start time, waits
 * until its work has ended, and gives seconds or an Error. The two OpenSSL passes share SealChunk
 * and one piece layout, so their rates can be set against the seed builder's. Nothing is kept
 * between calls apart from the files WriteManyFilesFolder leaves on disk for later measurements.
 */
#include "bench_hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <libtorrent/create_torrent.hpp>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "bench_support.h"
#include "e2ee/bre2.h"
#include "torrentclient/engine_settings.h"
#include "torrentclient/plain_seed.h"

// POSIX leaves this declaration to the program. TimeSha1sum passes it on so that the child runs
// with this process's environment.
extern char** environ;

namespace brindlemo::bench {

// The clock runs from just before the spawn until the child has been reaped, so process start-up
// is part of the time. posix_spawnp looks the program up in PATH.
Result<double> TimeSha1sum(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The child gets the usual signal mask back (this program leaves SIGINT
  // and SIGTERM to its clean-up thread).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string prog = "sha1sum";
  std::string arg = path;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  auto start = SteadyClock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sha1sum", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, and pid means nothing unless
  // rc is 0, so this check has to come before the wait.
  if (rc != 0) return Error::FromErrno("starting sha1sum", rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt waitpid while the child is still running; going round again avoids a
    // false failure and an unreaped child.
    if (errno != EINTR) return Error::FromErrno("waiting for sha1sum", errno);
  }
  double secs = SecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("sha1sum failed");
  return secs;
}

Result<PlainHashing> TimePlainHashing(const std::string& path, int64_t size) {
  PlainHashing r;
  // At least 1 is reported, even if the setting gives 0 or less.
  r.hashers = std::max(1, torrentclient::PieceHashersPerTorrent());
  auto start = SteadyClock::now();
  auto info = torrentclient::buildInfoFromFilePath(path, size, nullptr);
  r.seconds = SecondsSince(start);
  if (!info.ok()) return Wrap("plain torrent creation", info.error());
  return r;
}

// The generator's seed is fixed, so with the same standard library equal arguments give the same
// sizes and bytes on each run. 200 folders of 100 files are named d000/f000.bin to d199/f099.bin.
Result<int64_t> WriteManyFilesFolder(const std::string& path, int folders, int per_folder, int64_t large) {
  std::mt19937_64 rng(0x5DEECE66Dull);
  std::uniform_int_distribution<int> small_size(1000, 8000);
  std::vector<char> data(8000);
  int64_t total = 0;
  for (int d = 0; d < folders; ++d) {
    const std::string dir = fmt::format("{}/d{:03}", path, d);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir + ": " + ec.message());
    for (int f = 0; f < per_folder; ++f) {
      const auto n = static_cast<size_t>(small_size(rng));
      // Refilling the whole buffer, not just the first n bytes, moves the generator on by the same
      // 8000 draws per file whatever the file's size.
      for (auto& c : data) c = static_cast<char>(rng());
      const std::string file = fmt::format("{}/f{:03}.bin", dir, f);
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return Error::FromErrno("open " + file, errno);
      const bool whole = ::write(fd, data.data(), n) == static_cast<ssize_t>(n);
      ::close(fd);
      if (!whole) return Error("write " + file);
      total += static_cast<int64_t>(n);
    }
  }
  BR_TRY(WriteRandomFile(path + "/large.bin", large, 0x2545F4914F6CDD1Dull));
  return total + large;
}

Result<double> TimeCreateTorrent(const std::string& path) {
  namespace lt = libtorrent;
  auto start = SteadyClock::now();
  lt::file_storage files;
  lt::add_files(files, path);
  lt::create_torrent ct(files, static_cast<int>(torrentclient::kPlainPieceLength), lt::create_torrent::v1_only);
  lt::error_code ec;
  // The names in the file list begin with the folder's own name, so hashing needs its parent: for
  // /tmp/x/src/many that is /tmp/x/src. A trailing slash on path would make parent_path give the
  // folder itself.
  lt::set_piece_hashes(ct, std::filesystem::path(path).parent_path().string(), ec);
  if (ec) return Error("libtorrent hashing: " + ec.message());
  return SecondsSince(start);
}

namespace {

// Lets a unique_ptr free the context, early returns included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Writes len bytes of ciphertext and then a 16-byte tag, so out needs room for len + 16. The
// context must already hold the cipher and key: the null arguments keep them and change just the
// nonce, which spares a key set-up per chunk. The tag can be read only after EVP_EncryptFinal_ex.
Status SealChunk(EVP_CIPHER_CTX* ctx, const unsigned char* nonce, const unsigned char* in, int len,
                 unsigned char* out) {
  int n = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, out, &n, in, len) != 1 || EVP_EncryptFinal_ex(ctx, out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + n + fin) != 1) {
    return Error("AES-256-GCM sealing failed");
  }
  return {};
}

}  // namespace

Result<SinglePass> TimeSinglePass(const std::string& path, int64_t piece_length) {
  const int64_t prefix = e2ee::kOverhead - 16;  // the piece's bytes before the sealed chunk
  // For a full chunk, prefix + chunk + 16 tag bytes come to exactly piece_length.
  const int64_t chunk = piece_length - e2ee::kOverhead;
  if (chunk <= 0) return Error("piece length too small");

  unsigned char key[32];
  unsigned char nonce[12];
  if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(nonce, sizeof nonce) != 1) return Error("random bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1) {
    return Error("AES-256-GCM set-up failed");
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  std::vector<unsigned char> plain(static_cast<size_t>(chunk));
  // The prefix bytes stay zero: they are hashed with the piece, and sealing writes behind them.
  std::vector<unsigned char> piece(static_cast<size_t>(piece_length), 0);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SinglePass r;
  std::optional<Error> failure;
  for (uint32_t index = 0;; ++index) {
    size_t got = 0;
    // read may give fewer bytes than asked for, so the chunk is filled in a loop; a chunk that is
    // still short afterwards marks the end of the file.
    while (got < plain.size()) {
      ssize_t n = ::read(fd, plain.data() + got, plain.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = Error::FromErrno("read " + path, errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // When the file ends right on a chunk boundary, the next round reads nothing and stops here,
    // so no empty chunk is sealed.
    if (failure || got == 0) break;
    // A different nonce per chunk, as sealing does.
    std::copy_n(reinterpret_cast<const unsigned char*>(&index), 4, nonce + 8);
    auto t0 = SteadyClock::now();
    auto sealed = SealChunk(ctx.get(), nonce, plain.data(), static_cast<int>(got), piece.data() + prefix);
    auto t1 = SteadyClock::now();
    // A short last chunk is hashed over prefix + got + 16 bytes, which keeps what the previous
    // chunk left further along in the buffer out of the measurement.
    SHA1(piece.data(), static_cast<size_t>(prefix) + got + 16, digest);
    auto t2 = SteadyClock::now();
    if (!sealed.ok()) {
      failure = sealed.error();
      break;
    }
    r.gcm_seconds += std::chrono::duration<double>(t1 - t0).count();
    r.sha1_seconds += std::chrono::duration<double>(t2 - t1).count();
    r.plain_bytes += static_cast<int64_t>(got);
    if (got < plain.size()) break;
  }
  ::close(fd);
  if (failure) return *failure;
  return r;
}

// Workers draw chunk numbers from one counter, so a thread slowed by other load simply takes fewer
// chunks. They read the same random chunk, while the cipher context, nonce and output buffer
// belong to each thread. Thread start and cipher set-up count in the time.
Result<double> TimeParallelPass(int64_t piece_length, int workers, int64_t bytes) {
  const int64_t prefix = e2ee::kOverhead - 16;
  const int64_t chunk = piece_length - e2ee::kOverhead;
  if (chunk <= 0 || workers <= 0) return Error("piece length or workers too small");
  // Rounds up: 10 bytes in 4-byte chunks give (10 + 3) / 4 = 3 chunks, each sealed at full length.
  const int64_t chunks = (bytes + chunk - 1) / chunk;
  unsigned char key[32];
  std::vector<unsigned char> plain(static_cast<size_t>(chunk));
  if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(plain.data(), static_cast<int>(plain.size())) != 1) {
    return Error("random bytes");
  }
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
      if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1) {
        failed = true;
        return;
      }
      std::vector<unsigned char> piece(static_cast<size_t>(piece_length), 0);
      unsigned char nonce[12] = {};
      unsigned char digest[SHA_DIGEST_LENGTH];
      // The atomic increment hands each number to one thread; a thread that draws chunks or more
      // is done.
      for (int64_t i; (i = next++) < chunks;) {
        auto index = static_cast<uint32_t>(i);
        std::copy_n(reinterpret_cast<const unsigned char*>(&index), 4, nonce + 8);
        if (!SealChunk(ctx.get(), nonce, plain.data(), static_cast<int>(chunk), piece.data() + prefix).ok()) {
          failed = true;
          return;
        }
        SHA1(piece.data(), piece.size(), digest);
      }
    });
  }
  // The threads hold references to this function's locals, so they must be joined before it
  // returns, also when one of them failed.
  for (auto& t : threads) t.join();
  if (failed) return Error("AES-256-GCM sealing failed");
  return SecondsSince(start);
}

// Passes workers on unchanged, 0 included, and stops the clock before the result is checked or
// moved.
Result<SeedBuild> TimeSeedBuild(const std::string& path, int64_t piece_length, int workers) {
  auto start = SteadyClock::now();
  auto built = cryptostorage::BuildSeedTorrentWithKey(path, "payload.bin", "application/octet-stream", piece_length,
                                                      nullptr, std::nullopt,
                                                      cryptostorage::SeedBuildOptions{.workers = workers});
  double secs = SecondsSince(start);
  if (!built.ok()) return Wrap("encrypted seed building", built.error());
  return SeedBuild{secs, std::move(*built)};
}

// Turns the 0 for "default" into a real count, which main needs as a divisor.
int SeedBuildWorkers(int workers) { return workers > 0 ? workers : cryptostorage::DefaultSeedBuildWorkers(); }

}  // namespace brindlemo::bench
