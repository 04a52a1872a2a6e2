#include "torrentclient/plain_seed.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "torrentclient/lt_client.h"
#include "utils/sync.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace brindlemo::torrentclient {
namespace {

struct FileItem {
  std::string full_path;
  std::vector<std::string> components;  // empty for a single-file share
  int64_t length = 0;
};

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty()) base = p;  // "/" stays "/"
  return base;
}

std::string ShareName(const std::string& path) {
  std::string base = BaseName(path);
  if (base == "." || base == ".." || base == "\\") return "-";
  return base;
}

// Every entry at or below `path` that is not a folder, in lexical order.
Result<std::vector<FileItem>> WalkFiles(const std::string& path) {
  std::error_code ec;
  fs::path root(path);
  auto st = fs::status(root, ec);
  if (ec) return Wrap("walking path " + Quote(path), Error::FromCode("stat " + path, ec));
  std::vector<FileItem> out;
  if (!fs::is_directory(st)) {
    auto size = fs::file_size(root, ec);
    if (ec) return Wrap("walking path " + Quote(path), Error::FromCode("stat " + path, ec));
    out.push_back(FileItem{path, {}, static_cast<int64_t>(size)});
    return out;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Wrap("walking path " + Quote(path), Error::FromCode("open " + path, ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Wrap("walking path " + Quote(path), Error::FromCode("read " + path, ec));
    const auto& entry = *it;
    std::error_code eec;
    if (entry.is_directory(eec)) continue;
    if (eec) return Wrap("walking path " + Quote(entry.path().string()), Error::FromCode("stat", eec));
    auto size = entry.file_size(eec);
    if (eec) return Wrap("walking path " + Quote(entry.path().string()), Error::FromCode("stat", eec));
    FileItem item;
    item.full_path = entry.path().string();
    auto rel = entry.path().lexically_relative(root);
    if (rel.empty()) return Error("error getting relative path: " + entry.path().string());
    for (const auto& part : rel) item.components.push_back(part.string());
    item.length = static_cast<int64_t>(size);
    out.push_back(std::move(item));
  }
  if (ec) return Wrap("walking path " + Quote(path), Error::FromCode("read " + path, ec));
  return out;
}

std::string JoinSlash(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

void BencodeString(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

void BencodeInt(std::string& out, int64_t v) {
  out += 'i';
  out += std::to_string(v);
  out += 'e';
}

struct PieceJob {
  int index = 0;
  std::unique_ptr<char[]> data;  // not zero-filled: every byte is read into
  size_t size = 0;
};

}  // namespace

Result<TotalLengthResult> totalLength(const std::string& path) {
  auto files = WalkFiles(path);
  if (!files.ok()) return Wrap("walking path", files.error());
  TotalLengthResult r;
  for (const auto& f : *files) {
    r.size += f.length;
    r.count++;
  }
  return r;
}

Result<PlainInfo> buildInfoFromFilePath(const std::string& path, int64_t total_size, const ProgressFunc& progress,
                                        int hashers) {
  auto walked = WalkFiles(path);
  if (!walked.ok()) return walked.error();
  std::vector<FileItem> files = std::move(*walked);
  bool single = files.size() == 1 && files[0].components.empty();
  std::stable_sort(files.begin(), files.end(),
                   [](const FileItem& a, const FileItem& b) { return JoinSlash(a.components) < JoinSlash(b.components); });

  int64_t length = 0;
  for (const auto& f : files) length += f.length;
  const int64_t piece_len = kPlainPieceLength;
  int num_pieces = static_cast<int>((length + piece_len - 1) / piece_len);
  std::vector<unsigned char> hashes(static_cast<size_t>(num_pieces) * 20);

  if (hashers <= 0) hashers = std::max(1, PieceHashersPerTorrent());
  Channel<PieceJob> jobs(static_cast<size_t>(hashers) * 2);
  std::vector<std::thread> workers;
  for (int i = 0; i < hashers; ++i) {
    workers.emplace_back([&] {
      while (auto job = jobs.Receive()) {
        SHA1(reinterpret_cast<const unsigned char*>(job->data.get()), job->size,
             hashes.data() + static_cast<size_t>(job->index) * 20);
      }
    });
  }

  std::optional<Error> failure;
  int64_t done = 0;
  // Bytes go straight from the file into the piece being filled.
  PieceJob current;
  size_t filled = 0;
  auto piece_size = [&](int index) {
    return static_cast<size_t>(std::min<int64_t>(piece_len, length - static_cast<int64_t>(index) * piece_len));
  };
  auto start_piece = [&](int index) {
    current = PieceJob{index, nullptr, 0};
    filled = 0;
    if (index < num_pieces) {
      current.size = piece_size(index);
      current.data = std::make_unique_for_overwrite<char[]>(current.size);
    }
  };
  start_piece(0);
  constexpr size_t kMaxRead = 1 << 20;
  for (const auto& f : files) {
    int fd = ::open(f.full_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = Error::FromErrno("open " + f.full_path, errno);
      break;
    }
    int64_t left = f.length;
    while (left > 0) {
      if (current.size == 0) {
        failure = Error("read " + f.full_path + ": file is longer than when it was listed");
        break;
      }
      size_t want = std::min({static_cast<size_t>(left), current.size - filled, kMaxRead});
      ssize_t n = ::read(fd, current.data.get() + filled, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = Error::FromErrno("read " + f.full_path, errno);
        break;
      }
      if (n == 0) {
        failure = Error("read " + f.full_path + ": file is shorter than when it was listed");
        break;
      }
      left -= n;
      done += n;
      filled += static_cast<size_t>(n);
      if (progress) progress(std::min(done, total_size), total_size);
      if (filled == current.size) {
        int next = current.index + 1;
        jobs.Send(std::move(current));
        start_piece(next);
      }
    }
    ::close(fd);
    if (failure) break;
  }
  if (!failure && filled > 0) jobs.Send(std::move(current));
  jobs.Close();
  for (auto& w : workers) w.join();
  if (failure) return Wrap("error generating pieces", *failure);

  PlainInfo info;
  info.total_size = length;
  info.num_files = static_cast<int>(files.size());
  std::string& out = info.bencoded;
  out = "d";
  if (single) {
    out += "6:length";
    BencodeInt(out, length);
  } else {
    out += "5:files";
    out += 'l';
    for (const auto& f : files) {
      out += "d6:length";
      BencodeInt(out, f.length);
      out += "4:pathl";
      for (const auto& c : f.components) BencodeString(out, c);
      out += "ee";
    }
    out += 'e';
  }
  out += "4:name";
  BencodeString(out, ShareName(path));
  out += "12:piece length";
  BencodeInt(out, piece_len);
  out += "6:pieces";
  BencodeString(out, std::string_view(reinterpret_cast<const char*>(hashes.data()), hashes.size()));
  out += 'e';
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char*>(out.data()), out.size(), digest);
  info.info_hash = InfoHash::FromBytes(std::string_view(reinterpret_cast<const char*>(digest), 20));
  return info;
}

Result<std::shared_ptr<Torrent>> SeedFileWithProgress(TorrentClientOwner& owner, const std::string& path,
                                                      const PreMagnetCallback& preMagnetCallback,
                                                      const ProgressFunc& progress) {
  auto log = owner.GetLogger();
  auto total = totalLength(path);
  if (!total.ok()) {
    log.Debugf("calculating total length of {}: {}", Quote(path), total.error().Text());
    return total.error();
  }
  if (preMagnetCallback) {
    auto refused = preMagnetCallback(total->size, total->count);
    if (!refused.ok()) {
      log.Debugf("preMagnetCallback: {}", refused.error().Text());
      return refused.error();
    }
  }
  log.Debugf("torrent total length of {} is {}. PieceLength: {}", Quote(path), total->size, kPlainPieceLength);
  auto info = buildInfoFromFilePath(path, total->size, progress);
  if (!info.ok()) {
    log.Debugf("Could not hash the files: {}", info.error().Text());
    return info.error();
  }
  std::string parent = fs::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  auto storage = owner.GetStorageForSeed(parent);
  if (!storage.ok()) {
    log.Debugf("getting storageClient: {}", storage.error().Text());
    return storage.error();
  }
  auto torrent = owner.GetTorrentClient().AddTorrent(info->bencoded, *storage);
  if (!torrent.ok()) return torrent.error();
  std::vector<std::string> tier;
  for (const auto& url : owner.GetTrackerUrls()) tier.push_back(url + "/announce");
  if (!tier.empty()) {
    auto st = (*torrent)->AddTrackers({tier});
    if (!st.ok()) {
      log.Errorf("setting trackers: {}", st.error().Text());
      return st.error();
    }
  }
  log.Info("Seeding file: " + path);
  log.Infof("Torrent infohash: {}", info->info_hash.Hex());
  log.Infof("{}: {}\n", (*torrent)->Name() + " " + info->info_hash.Hex(), (*torrent)->MagnetLink());
  (*torrent)->DownloadAll();
  return torrent;
}

}  // namespace brindlemo::torrentclient
