/*
 * Turns a file or folder on disk into a bencoded version 1 info dictionary, then has the engine
 * seed it from where it lies. A walk lists the files and their sizes, a sort by joined path fixes
 * their order, and the sorted list is treated as one long run of bytes cut into pieces. Worker
 * threads read and hash the pieces into slots of one shared buffer, and the finished dictionary is
 * hashed to give the info hash. The sizes taken by the walk decide the piece layout, so a file
 * that shrinks before it is read makes the build fail.
 */
#include "torrentclient/plain_seed.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>

#include "utils/positional_io.h"
#include "torrentclient/engine_settings.h"
#include "utils/ordered_work.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace brindlemo::torrentclient {
namespace {

// `length` is the size seen during the walk; piece boundaries and read positions derive from it,
// and the file is not measured again.
struct FileItem {
  std::string full_path;
  std::vector<std::string> components;  // empty for a single-file share
  int64_t length = 0;
};

std::string BaseName(const std::string& path) {
  // Trailing slashes go first, or the text after the last slash would be empty: "/data/film/"
  // becomes "/data/film" and gives "film".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty()) base = p;  // "/" stays "/"
  return base;
}

// "." and ".." name a position in a tree rather than an entry, so they are replaced before they
// can become the torrent's name.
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
    // The empty component list is what later marks a single-file share.
    out.push_back(FileItem{path, {}, static_cast<int64_t>(size)});
    return out;
  }
  // Links to folders below the root are not descended into, and since is_directory follows links,
  // the loop skips them as folders: their contents stay out of the share. A link to a file is
  // listed with the size of its target, and a dangling link fails the whole walk.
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
    // For root "/s" and entry "/s/a/b.txt" this is "a/b.txt", stored as the components "a" and
    // "b.txt".
    auto rel = entry.path().lexically_relative(root);
    if (rel.empty()) return Error("error getting relative path: " + entry.path().string());
    for (const auto& part : rel) item.components.push_back(part.string());
    item.length = static_cast<int64_t>(size);
    out.push_back(std::move(item));
  }
  // A failed increment leaves the end iterator, which ends the loop before its own check runs.
  // Without this test a folder read halfway would pass for a complete listing.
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

// The prefix counts bytes, so "abc" becomes "3:abc" and the raw piece hashes, which may hold zero
// bytes, need no escaping.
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

// The files of a share laid end to end, as the pieces cover them.
struct FileSpan {
  // Held by reference: the list must outlive the span and keep its order, because `ends` matches
  // it index by index.
  const std::vector<FileItem>& files;
  std::vector<int64_t> ends;  // where each file ends in the concatenation
  int64_t length = 0;

  explicit FileSpan(const std::vector<FileItem>& f) : files(f) {
    ends.reserve(files.size());
    // Lengths 3, 0 and 5 give the ends 3, 3 and 8. An empty file repeats the end before it, so the
    // values never fall and can be searched by bisection.
    for (const auto& file : files) ends.push_back(length += file.length);
  }

  // Reads the bytes [offset, offset + buf.size()) straight from the files
  // they lie in, each opened for just this read: a piece of tiny files
  // costs an open, a read and a close per file and no more, and pieces read
  // this way on several threads at once need no shared descriptor.
  Status ReadAt(std::span<uint8_t> buf, int64_t offset) const {
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    // Finds the first file ending after `offset`. With ends 3, 3 and 8, offset 2 starts in file 0,
    // while offset 3 passes both the finished file and the empty one and starts in file 2.
    size_t i = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
    for (int64_t at = offset; i < files.size() && at < end; ++i) {
      const FileItem& f = files[i];
      if (f.length == 0) continue;  // holds no piece data
      // With the same ends, 4 bytes from offset 2 take min(6, 3) - 2 = 1 byte at position 2 of
      // file 0, then min(6, 8) - 3 = 3 bytes at position 0 of file 2.
      const int64_t n = std::min(end, ends[i]) - at;
      int fd = ::open(f.full_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Error::FromErrno("open " + f.full_path, errno);
      auto got = utils::PreadFull(fd, buf.subspan(static_cast<size_t>(at - offset), static_cast<size_t>(n)),
                                          at - (ends[i] - f.length), f.full_path);
      ::close(fd);
      // The descriptor is closed before either result check, so neither early return leaks it.
      if (!got.ok()) return got.error();
      // A short read would leave stale bytes in the buffer and produce a hash for data that is not
      // in the file, so it stops the build.
      if (*got < static_cast<size_t>(n)) {
        return Error("read " + f.full_path + ": file is shorter than when it was listed");
      }
      at += n;
    }
    return Ok();
  }
};

TotalLengthResult Totals(const std::vector<FileItem>& files) {
  TotalLengthResult r;
  for (const auto& f : files) {
    r.size += f.length;
    r.count++;
  }
  return r;
}

}  // namespace

// Works from file sizes alone; no file content is opened or read.
Result<TotalLengthResult> totalLength(const std::string& path) {
  auto files = WalkFiles(path);
  if (!files.ok()) return Wrap("walking path", files.error());
  return Totals(*files);
}

namespace {

// The info dictionary of the files walked at `path`, their pieces read and
// hashed on `hashers` threads. Progress goes out on the caller's thread, in
// piece order, so it only grows.
Result<PlainInfo> buildInfo(const std::string& path, std::vector<FileItem> files, int64_t total_size,
                            const ProgressFunc& progress, int hashers) {
  // A folder holding one file still has components, so it gets a "files" list and keeps its folder
  // name.
  bool single = files.size() == 1 && files[0].components.empty();
  // Each file's sort key is joined once, not at every comparison.
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) order.emplace_back(JoinSlash(files[i].components), i);
  // Compares whole joined paths byte by byte, slash included: "a.txt" sorts before "a/b" because
  // '.' is 0x2e and '/' is 0x2f. File order decides the piece contents and the info hash, so the
  // order in which the folder happens to be read must not show through.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileItem> sorted;
  sorted.reserve(files.size());
  for (const auto& [key, i] : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);

  // Built after the reordering, since it refers to `files` and computes its ends from that order.
  const FileSpan span(files);
  const int64_t length = span.length;
  const int64_t piece_len = kPlainPieceLength;
  // Rounds up, so 9 MiB gives 3 pieces, the last of them 9 - 8 = 1 MiB. A share without any bytes
  // has no pieces.
  const int64_t num_pieces = (length + piece_len - 1) / piece_len;
  auto piece_size = [&](int64_t index) { return std::min(piece_len, length - index * piece_len); };
  // Sized in full beforehand, 20 bytes of SHA-1 per piece. Workers fill separate slots of a buffer
  // that never moves, so they need no lock and may finish in any order.
  std::vector<unsigned char> hashes(static_cast<size_t>(num_pieces) * 20);

  if (hashers <= 0) hashers = std::max(1, PieceHashersPerTorrent());
  // More threads than CPUs only add switches and buffers.
  hashers = std::min(hashers, utils::UsableCpus());
  auto hashed = utils::RunOrdered(
      num_pieces, hashers,
      [&]() -> utils::ItemWork {
        // Bytes go from the files straight into this worker's piece buffer.
        return [&, buf = std::vector<uint8_t>()](int64_t index) mutable -> Status {
          // The buffer belongs to one worker and is reused between pieces; resizing matters for
          // the last piece, which may be shorter and must be hashed without leftover bytes.
          buf.resize(static_cast<size_t>(piece_size(index)));
          BR_TRY(span.ReadAt(buf, index * piece_len));
          SHA1(buf.data(), buf.size(), hashes.data() + static_cast<size_t>(index) * 20);
          return Ok();
        };
      },
      [&](int64_t index) {
        // For 9 MiB the calls report 4, 8 and 9 MiB. The cap keeps the count from passing the
        // caller's total, which may differ from the walked length.
        if (progress) progress(std::min(index * piece_len + piece_size(index), total_size), total_size);
      });
  if (!hashed.ok()) return Wrap("error generating pieces", hashed.error());

  PlainInfo info;
  info.total_size = length;
  info.num_files = static_cast<int>(files.size());
  std::string& out = info.bencoded;
  // Bencoded dictionary keys must be in sorted order: "files" or "length", then "name", "piece
  // length", "pieces". Moving one would change the info hash and break the format.
  out = "d";
  if (single) {
    out += "6:length";
    BencodeInt(out, length);
  } else {
    out += "5:files";
    out += 'l';
    for (const auto& f : files) {
      // A 3-byte "a.txt" is written as "d6:lengthi3e4:pathl5:a.txtee"; the final two letters close
      // the path list and the file's dictionary.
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
  // Taken over the finished bytes, closing 'e' included; a later change to `bencoded` would no
  // longer match this hash.
  SHA1(reinterpret_cast<const unsigned char*>(out.data()), out.size(), digest);
  info.info_hash = InfoHash::FromBytes(std::string_view(reinterpret_cast<const char*>(digest), 20));
  return info;
}

}  // namespace

// `total_size` affects progress reports alone; the dictionary uses the lengths found by the walk.
Result<PlainInfo> buildInfoFromFilePath(const std::string& path, int64_t total_size, const ProgressFunc& progress,
                                        int hashers) {
  auto walked = WalkFiles(path);
  if (!walked.ok()) return walked.error();
  return buildInfo(path, std::move(*walked), total_size, progress, hashers);
}

Result<std::shared_ptr<Torrent>> SeedFileWithProgress(TorrentClientOwner& owner, const std::string& path,
                                                      const PreMagnetCallback& preMagnetCallback,
                                                      const ProgressFunc& progress) {
  auto log = owner.GetLogger();
  // One walk serves the totals and the hashing: a folder of many files is
  // listed (and each file's size asked) once.
  auto walked = WalkFiles(path);
  if (!walked.ok()) {
    Error err = Wrap("walking path", walked.error());
    log.Debugf("calculating total length of {}: {}", Quote(path), err.Text());
    return err;
  }
  const TotalLengthResult total = Totals(*walked);
  // Asked before hashing, so a refused share costs one walk and no file reads.
  if (preMagnetCallback) {
    auto refused = preMagnetCallback(total.size, total.count);
    if (!refused.ok()) {
      log.Debugf("preMagnetCallback: {}", refused.error().Text());
      return refused.error();
    }
  }
  log.Debugf("torrent total length of {} is {}. PieceLength: {}", Quote(path), total.size, kPlainPieceLength);
  auto info = buildInfo(path, std::move(*walked), total.size, progress, 0);
  if (!info.ok()) {
    log.Debugf("Could not hash the files: {}", info.error().Text());
    return info.error();
  }
  // The storage root is the folder above the share, because the torrent's name supplies the last
  // part: "/data/film.mkv" is seeded from "/data". A bare "film.mkv" has no parent and uses the
  // current folder.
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
    // All tracker URLs go in as one tier, hence the list holding a single list. With no URLs
    // configured the call is skipped.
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
