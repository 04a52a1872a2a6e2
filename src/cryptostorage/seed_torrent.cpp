#include "cryptostorage/seed_torrent.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cryptostorage/file_store.h"
#include "e2ee/bre2.h"

namespace brindlemo::cryptostorage {
namespace {

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error("cryptostorage: secure random source failed");
  return out;
}

void AppendBytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void AppendBencodeString(Bytes& out, ByteView s) {
  AppendBytes(out, fmt::format("{}:", s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Shared state of one build's workers.
struct Build {
  Build(PlaintextStore& r, const e2ee::Gcm& g, ByteView n, ByteView s, std::int64_t sz, std::int64_t c,
        std::int64_t k)
      : reader(r), gcm(g), nonce(n), slot(s), size(sz), chunk(c), count(k) {}
  PlaintextStore& reader;
  const e2ee::Gcm& gcm;
  ByteView nonce;
  ByteView slot;
  std::int64_t size;
  std::int64_t chunk;
  std::int64_t count;

  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::array<std::uint8_t, 20>> hashes;
  Bytes tags;  // kTagSize per chunk
  std::vector<std::int64_t> read_len;  // plaintext bytes of each chunk

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::vector<bool> done;
  std::optional<std::pair<std::int64_t, Error>> failure;  // lowest failing chunk

  void Fail(std::int64_t i, Error e) {
    std::lock_guard lock(mu);
    if (!failure || i < failure->first) failure.emplace(i, std::move(e));
    stop = true;
    cv.notify_all();
  }

  void Run() {
    try {
      Work();
    } catch (const std::exception& e) {
      Fail(0, Error(std::string("cryptostorage: seed worker failed: ") + e.what()));
    }
  }

  void Work() {
    Bytes plain(static_cast<std::size_t>(chunk));
    // The piece as the engine sees it: prefix, then the sealed chunk.
    Bytes piece(e2ee::kSlotSize + static_cast<std::size_t>(chunk) + e2ee::kTagSize, 0);
    bool prefix_is_slot = false;
    for (;;) {
      if (stop) return;
      const std::int64_t i = next.fetch_add(1);
      if (i >= count) return;
      const std::int64_t off = i * chunk;
      const std::int64_t want = std::max<std::int64_t>(0, std::min(chunk, size - off));
      std::size_t got = 0;
      if (want > 0) {
        auto r = reader.ReadAt(std::span(plain.data(), static_cast<std::size_t>(want)), off);
        if (!r.ok()) return Fail(i, Wrap(fmt::format("cryptostorage: reading chunk {}", i), r.error()));
        got = *r;
        // A short chunk inside the plaintext means the source changed under us.
        if (got < static_cast<std::size_t>(want) && i != count - 1) {
          return Fail(i, Wrap(fmt::format("cryptostorage: reading chunk {}", i),
                              Error(fmt::format("unexpected EOF: read {} of {} bytes", got, want))));
        }
      }
      const bool want_slot = (i == 0);
      if (want_slot != prefix_is_slot) {
        if (want_slot) {
          std::copy(slot.begin(), slot.end(), piece.begin());
        } else {
          std::fill_n(piece.begin(), e2ee::kSlotSize, 0);
        }
        prefix_is_slot = want_slot;
      }
      auto sealed = e2ee::EncryptBRE2ChunkInto(gcm, nonce, static_cast<std::uint32_t>(i),
                                               ByteView(plain.data(), got), piece.data() + e2ee::kSlotSize);
      if (!sealed.ok()) return Fail(i, sealed.error());
      SHA1(piece.data(), e2ee::kSlotSize + got + e2ee::kTagSize, hashes[static_cast<std::size_t>(i)].data());
      const std::uint8_t* tag = piece.data() + e2ee::kSlotSize + got;
      std::copy(tag, tag + e2ee::kTagSize, tags.begin() + static_cast<std::ptrdiff_t>(i * e2ee::kTagSize));
      read_len[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(got);
      std::lock_guard lock(mu);
      done[static_cast<std::size_t>(i)] = true;
      cv.notify_all();
    }
  }
};

int WorkerCount(const SeedBuildOptions& options, std::int64_t chunks) {
  int n = options.workers > 0 ? options.workers : DefaultSeedBuildWorkers();
  return static_cast<int>(std::min<std::int64_t>(n, chunks));
}

}  // namespace

int DefaultSeedBuildWorkers() {
  // A container or `taskset` may allow fewer CPUs than the machine has.
  cpu_set_t allowed;
  int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                   : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 1, 8);
}

Result<Bytes> NewDEK() { return RandomBytes(e2ee::kKeySize); }

Bytes BencodeInfo(const std::string& name, std::int64_t piece_length, std::int64_t length, ByteView piece_hashes) {
  Bytes out;
  out.reserve(100 + name.size() + piece_hashes.size());
  AppendBytes(out, fmt::format("d6:lengthi{}e4:name", length));
  AppendBencodeString(out, e2ee::AsBytes(name));
  AppendBytes(out, fmt::format("12:piece lengthi{}e6:pieces", piece_length));
  AppendBencodeString(out, piece_hashes);
  out.push_back('e');
  return out;
}

namespace detail {

Result<SeedTorrent> buildSeed(PlaintextStore& reader, const std::string& name, std::int64_t size,
                              std::int64_t piece_length, const std::optional<Bytes>& key,
                              const SeedProgressFunc& progress, const HeaderSlotMaker& make_slot,
                              SeedBuildOptions options, ByteView fixed_base_nonce) {
  auto chunk = e2ee::BRE2ChunkSize(piece_length);
  if (!chunk.ok()) return chunk.error();
  Bytes dek;
  if (key) {
    dek = *key;
  } else {
    auto fresh = NewDEK();
    if (!fresh.ok()) return fresh.error();
    dek = std::move(*fresh);
  }
  if (dek.size() != e2ee::kKeySize) return Error(fmt::format("cryptostorage: DEK must be 32 bytes, got {}", dek.size()));
  Bytes nonce;
  if (!fixed_base_nonce.empty()) {
    nonce.assign(fixed_base_nonce.begin(), fixed_base_nonce.end());
  } else {
    auto fresh = RandomBytes(e2ee::kNonceSize);
    if (!fresh.ok()) return fresh.error();
    nonce = std::move(*fresh);
  }
  auto gcm = e2ee::newGCM(dek);
  if (!gcm.ok()) return gcm.error();
  auto slot = make_slot(dek, nonce, size);
  if (!slot.ok()) return slot.error();

  const std::int64_t count = e2ee::BRE2ChunkCount(size, *chunk);
  Build b(reader, **gcm, nonce, *slot, size, *chunk, count);
  b.hashes.resize(static_cast<std::size_t>(count));
  b.tags.resize(static_cast<std::size_t>(count) * e2ee::kTagSize);
  b.read_len.resize(static_cast<std::size_t>(count));
  b.done.assign(static_cast<std::size_t>(count), false);

  std::vector<std::thread> workers;
  const int n_workers = WorkerCount(options, count);
  workers.reserve(static_cast<std::size_t>(n_workers));
  for (int w = 0; w < n_workers; ++w) workers.emplace_back([&b] { b.Run(); });

  // Report progress here, in chunk order, as the finished prefix grows.
  std::int64_t reported = 0;
  std::optional<Error> failed;
  while (reported < count) {
    std::unique_lock lock(b.mu);
    b.cv.wait(lock, [&] { return b.failure.has_value() || b.done[static_cast<std::size_t>(reported)]; });
    if (b.failure) {
      failed = b.failure->second;
      break;
    }
    std::int64_t ready = reported;
    while (ready < count && b.done[static_cast<std::size_t>(ready)]) ++ready;
    lock.unlock();
    for (; reported < ready; ++reported) {
      if (progress) {
        const std::int64_t processed = std::min(reported * *chunk + b.read_len[static_cast<std::size_t>(reported)], size);
        progress(processed, size);
      }
    }
  }
  b.stop = true;
  for (auto& t : workers) t.join();
  if (failed) return *failed;

  Bytes hashes;
  hashes.reserve(static_cast<std::size_t>(count) * 20);
  std::int64_t cipher_len = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    hashes.insert(hashes.end(), b.hashes[static_cast<std::size_t>(i)].begin(), b.hashes[static_cast<std::size_t>(i)].end());
    cipher_len += static_cast<std::int64_t>(e2ee::kSlotSize + e2ee::kTagSize) + b.read_len[static_cast<std::size_t>(i)];
  }
  SeedTorrent st;
  st.Name = name;
  st.InfoBytes = BencodeInfo(name, piece_length, cipher_len, hashes);
  SHA1(st.InfoBytes.data(), st.InfoBytes.size(), st.InfoHash.data());
  st.Key = std::move(dek);
  st.BaseNonce = std::move(nonce);
  st.Piece0Slot = std::move(*slot);
  st.PieceTags = std::move(b.tags);
  st.CipherLen = cipher_len;
  st.PlainSize = size;
  st.NumPieces = count;
  return st;
}

}  // namespace detail

Result<SeedTorrent> BuildSeedTorrentWithKey(const std::string& path, const std::string& name,
                                            const std::string& mime_type, std::int64_t piece_length,
                                            const SeedProgressFunc& progress, const std::optional<Bytes>& key,
                                            SeedBuildOptions options) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) {
    return Error(fmt::format("cryptostorage: BuildSeedTorrent expects a single file, got a directory: {}", path));
  }
  auto file = OpenFileStoreReadOnly(path);
  if (!file.ok()) return file.error();
  if (piece_length <= 0) piece_length = e2ee::kDefaultPieceLength;
  const std::int64_t size = st.st_size;
  auto maker = [&](ByteView k, ByteView nonce, std::int64_t s) {
    return e2ee::BuildBRE2HeaderSlot(k, nonce, name, s, mime_type, piece_length);
  };
  auto result = detail::buildSeed(**file, name, size, piece_length, key, progress, maker, options);
  (void)(*file)->Close();  // read-only: nothing to lose on close
  return result;
}

Result<SeedTorrent> BuildSeedTorrentDirWithKey(PlaintextStore& reader, std::int64_t packed_size,
                                               const std::string& name, std::int64_t manifest_len,
                                               std::int64_t file_count, std::int64_t piece_length,
                                               const SeedProgressFunc& progress, const std::optional<Bytes>& key,
                                               SeedBuildOptions options) {
  if (piece_length <= 0) piece_length = e2ee::kDefaultPieceLength;
  auto maker = [&](ByteView k, ByteView nonce, std::int64_t s) {
    return e2ee::BuildBRE2DirHeaderSlot(k, nonce, name, s, piece_length, manifest_len, file_count);
  };
  return detail::buildSeed(reader, name, packed_size, piece_length, key, progress, maker, options);
}

}  // namespace brindlemo::cryptostorage
