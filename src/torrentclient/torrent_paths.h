#pragma once
// Where a torrent's files go: the check that names and paths from a peer
// or a link stay plain path elements, and each file's path on disk. Pure
// functions, safe from any thread. Includes libtorrent; keep it out of
// headers that the rest of the program includes.

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace brindlemo::torrentclient {

// Refuses a torrent whose name or file paths are not made of plain path
// elements (empty, ".", "..", separators, NUL bytes, absolute paths).
Status CheckPlainPaths(const libtorrent::torrent_info& ti);

// The file's path below the storage's base folder: a torrent named "-" keeps
// no folder of its own; a `root` names the file or top folder on disk.
std::string FinalFilePath(const libtorrent::file_storage& fs, libtorrent::file_index_t i, const std::string& root);

// The first and last piece holding bytes of file `i`; last < first for an
// empty file.
std::pair<int, int> FilePieces(const libtorrent::file_storage& fs, libtorrent::file_index_t i);

// How many pieces of `range` (from FilePieces) `have` lacks; a piece past
// its end counts as lacking.
int MissingPieces(const std::vector<bool>& have, std::pair<int, int> range);

}  // namespace brindlemo::torrentclient
