/*
 * Vets a torrent's name and file paths, maps each file to its path on disk, and relates a file's
 * bytes to pieces. FinalFilePath does no vetting of its own, neither of the torrent's paths nor of
 * `root`. The range FilePieces returns is what MissingPieces counts over.
 */
#include "torrentclient/torrent_paths.h"

#include <cstdint>

#include "utils/text.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

namespace {

// Names and paths that come from peers must stay plain path elements.
bool PlainElement(const std::string& e) {
  return !e.empty() && e != "." && e != ".." && e.find('/') == std::string::npos &&
         e.find('\\') == std::string::npos && e.find('\0') == std::string::npos;
}

}  // namespace

Status CheckPlainPaths(const lt::torrent_info& ti) {
  const lt::file_storage& fs = ti.files();
  if (!PlainElement(fs.name())) return Error("torrent name " + Quote(fs.name()) + " is not a plain file name");
  for (lt::file_index_t i{0}; i < fs.end_file(); ++i) {
    std::string p = fs.file_path(i);
    if (p.empty() || p[0] == '/') return Error("torrent file path " + Quote(p) + " is not relative");
    size_t start = 0;
    // Splits at each slash, so "a//b" and "a/" are refused for their empty element.
    for (;;) {
      size_t slash = p.find('/', start);
      std::string e = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!PlainElement(e)) return Error("torrent file path " + Quote(p) + " has an element that is not plain");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return Ok();
}

std::string FinalFilePath(const lt::file_storage& fs, lt::file_index_t i, const std::string& root) {
  std::string p = fs.file_path(i);
  // A lone file inside a folder has a path that differs from the name, so it is treated like a
  // multi-file torrent.
  bool single = fs.num_files() == 1 && p == fs.name();
  // "-/a/b" becomes "a/b", and `root` is not used.
  if (!single && fs.name() == "-" && p.rfind("-/", 0) == 0) return p.substr(2);
  if (!root.empty() && root != fs.name()) {
    if (single) return root;
    // With name "old" and root "new", "old/a" becomes "new/a".
    if (p.rfind(fs.name() + "/", 0) == 0) return root + "/" + p.substr(fs.name().size() + 1);
  }
  return p;
}

std::pair<int, int> FilePieces(const lt::file_storage& fs, lt::file_index_t i) {
  const std::int64_t size = fs.file_size(i);
  if (size <= 0) return {0, -1};
  const std::int64_t start = fs.file_offset(i);
  const std::int64_t piece = fs.piece_length();
  // The -1 keeps a file that ends on a piece boundary out of the next piece: offset 100, size 100
  // and piece length 100 give {1, 1}.
  return {static_cast<int>(start / piece), static_cast<int>((start + size - 1) / piece)};
}

int MissingPieces(const std::vector<bool>& have, std::pair<int, int> range) {
  int missing = 0;
  // The {0, -1} of an empty file never enters the loop, so nothing is missing.
  for (int p = range.first; p <= range.second; ++p) {
    if (p < 0 || p >= static_cast<int>(have.size()) || !have[static_cast<std::size_t>(p)]) ++missing;
  }
  return missing;
}

}  // namespace brindlemo::torrentclient
